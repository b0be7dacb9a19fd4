// The blocking pool.
#include "core/blocking.hpp"

namespace orvelan::blocking {

asio::thread_pool& pool() {
  static asio::thread_pool p(2);
  return p;
}

void drain() { pool().join(); }

}  // namespace orvelan::blocking
