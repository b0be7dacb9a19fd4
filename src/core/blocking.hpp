// Blocking work (durable file writes with their fsyncs, directory walks) runs on a small pool of
// its own, so that a slow flash card never holds up the run time's workers: pings,
// acknowledgements and reports go on while a save waits for the disk.
#pragma once
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

#include "core/async.hpp"

namespace orvelan::blocking {

// The process's blocking pool (two threads, created on first use).
asio::thread_pool& pool();

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result (or
// the exception `fn` threw). Work handed over always runs to its end, and the caller waits for it
// even when it is cancelled meanwhile (the cancellation takes effect at its next wait): a save
// under way completes, and `fn` may safely refer to the caller's locals. Forwarding the
// cancellation into the pool instead could reach the work before it starts, where Asio cannot
// deliver it.
//
// `fn` is taken by reference and moved into the pool's task: callers pass a lambda written in the
// co_await expression itself, and GCC 12 destroys such a temporary twice when a coroutine takes it
// by value (a lambda capturing a shared_ptr by value then frees its object early). The temporary
// lives until the co_await expression ends, which is after the work has run.
template <typename F>
Task<std::invoke_result_t<std::decay_t<F>&>> run(F&& fn) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  co_return co_await asio::co_spawn(
      pool().get_executor(), [f = std::decay_t<F>(std::forward<F>(fn))]() mutable -> Task<R> { co_return f(); },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// Waits until the work handed over so far has finished; the pool takes no work afterwards. For
// the orderly stop.
void drain();

}  // namespace orvelan::blocking
