// Test helpers.
#include "support/test_util.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core/log.hpp"
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

// This is the process environment, which AgentProcess copies into the child's environment.
extern char** environ;

namespace orvelan::test {

void finish_pool(asio::thread_pool& pool, std::chrono::milliseconds grace) {
  std::promise<void> joined;
  auto done = joined.get_future();
  // The pool is joined on a second thread so that the wait below can give up after grace.
  // Capturing by reference holds because joiner is joined before this function returns.
  std::thread joiner([&] {
    pool.join();
    joined.set_value();
  });
  if (done.wait_for(grace) != std::future_status::ready) {
    std::fprintf(stderr, "test pool still busy %lld ms after its task ended: stopped\n",
                 static_cast<long long>(grace.count()));
    // Stopping the pool makes the blocked join return, so joiner.join below can finish.
    pool.stop();
  }
  joiner.join();
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline. With a zero timeout the loop is skipped, but pred still
  // runs once.
  return pred();
}

// pred is taken by value because the coroutine frame can outlive the caller's argument.
asio::awaitable<bool> async_wait_until(std::function<bool()> pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) co_return true;
    co_await sleep_for(std::chrono::milliseconds(5));
  }
  co_return pred();
}

std::pair<int, std::string> in_child(const std::function<void()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return {-1, ""};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    // The child's log records go to the write end of the pipe, and the parent reads them from the
    // other end.
    log::set_output_fd(p[1]);
    // _exit skips atexit handlers and static destructors, so the child does not remove temporary
    // directories the parent still uses.
    fn();
    ::_exit(0);
  }
  ::close(p[1]);
  // The parent closed its write end, so the read loop below ends at end of file once the child's
  // copy closes when it exits.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child ended by a signal reports -1.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    // Random names are tried until create_directory makes a new directory; it returns false when
    // the name already exists.
    path_ = base / ("orvelan-test-" + std::to_string(rd()));
    if (std::filesystem::create_directory(path_)) break;
  }
}
TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}
void TempDir::write(const std::string& name, const std::string& content) const {
  auto p = path_ / name;
  // Parent directories are created first, so a name with a slash such as "a/b" works.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}
std::string TempDir::read(const std::string& name) const {
  std::ifstream in(path_ / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // The old value is read before the change so the destructor can restore it. A null pointer means
  // the variable was unset.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}
ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedCwd::ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}
ScopedCwd::~ScopedCwd() { std::filesystem::current_path(old_); }

std::optional<RealEngine> real_engine() {
  const char* flag = std::getenv("ORVELAN_TEST_ENGINE");
  // Only the exact value "1" turns the engine tests on.
  if (flag == nullptr || std::string_view(flag) != "1") return std::nullopt;
  const char* host = std::getenv("DOCKER_HOST");
  const char* registry = std::getenv("ORVELAN_TEST_REGISTRY");
  if (host == nullptr || !std::string_view(host).starts_with("unix://"))
    throw std::runtime_error("ORVELAN_TEST_ENGINE=1 needs DOCKER_HOST=unix://... of the test engine");
  if (registry == nullptr || *registry == '\0')
    throw std::runtime_error("ORVELAN_TEST_ENGINE=1 needs ORVELAN_TEST_REGISTRY=127.0.0.1:PORT of the test registry");
  return RealEngine{host, std::string(registry) + "/"};
}

std::string AgentProcess::binary() {
  const char* b = std::getenv("ORVELAN_AGENT_BINARY");
  return b ? b : "orvelan-agent";
}

AgentProcess::AgentProcess(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                           const std::map<std::string, std::string>& env) {
  int err_pipe[2], out_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the child except through the dup2 actions, whose copies
  // on 1 and 2 do not carry the flag.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::map<std::string, std::string> full;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) full[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Entries from env override inherited ones of the same name; the map keeps one value per name.
  for (const auto& [k, v] : env) full[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : full) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and argv point into env_strings and argv_strings, which stay alive until posix_spawn
  // returns.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{binary()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(err_pipe[1]);
  ::close(out_pipe[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + argv_strings[0]);
  // The parent keeps only the read ends, and having closed the write ends, it sees end of file
  // once the child exits.
  err_fd_ = err_pipe[0];
  out_fd_ = out_pipe[0];
  ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
}

AgentProcess::~AgentProcess() {
  if (!status_) {
    // A process that has not been reaped yet is killed and waited for, so it does not outlive the
    // test.
    kill(9);
    wait(std::chrono::seconds(5));
  }
  if (err_fd_ >= 0) ::close(err_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
}

void AgentProcess::drain() {
  char buf[65536];
  for (int* fd : {&err_fd_, &out_fd_}) {
    if (*fd < 0) continue;
    for (;;) {
      ssize_t n = ::read(*fd, buf, sizeof buf);
      // The loop stops on end of file (0) or on -1, which includes EAGAIN on the non-blocking pipe
      // when it is empty.
      if (n <= 0) break;
      (fd == &err_fd_ ? err_ : out_).append(buf, static_cast<size_t>(n));
    }
  }
}

std::optional<int> AgentProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Draining on every poll keeps a child that writes a lot from blocking on a full pipe before
    // it can exit.
    drain();
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A short pause, then one last drain, picks up output still left in the pipes.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      drain();
      // A signal is reported as 128 plus its number, so SIGKILL, which is 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string AgentProcess::stderr_text() {
  drain();
  return err_;
}
std::string AgentProcess::stdout_text() {
  drain();
  return out_;
}

bool AgentProcess::wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout) {
  return wait_until([&] { return stderr_text().find(needle) != std::string::npos; }, timeout);
}

void AgentProcess::close_stderr() {
  drain();
  if (err_fd_ >= 0) ::close(err_fd_);
  err_fd_ = -1;
}

void AgentProcess::kill(int sig) {
  // No signal is sent once the status is recorded, since that pid has been reaped and may belong
  // to another process.
  if (!status_ && pid_ > 0) ::kill(pid_, sig);
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the kernel choose a port, which getsockname reads back. The socket is
  // then closed so the test can use that port.
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // TCP_NODELAY sends small writes at once instead of holding them back to combine them.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace orvelan::test
