/*
 * Starts a program with posix_spawn, its stdout and stderr each on a pipe, and collects their
 * bytes and lines on a reader thread. `start` builds the argv, wires the pipes and launches
 * `read_output`, which appends under `mutex_` and notifies `changed_`. The waiting and query
 * methods read that shared state under the same mutex. `wait_exit` reaps the child and caches its
 * status. `signal` and the destructor use that cached status to decide whether the pid may still
 * be signalled.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace halvoren::testbed {
namespace {

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps these pipe ends out of any program spawned later; the dup2 actions below give
  // the child its own copies without the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(Options options) {
  auto out = make_pipe();
  auto err = make_pipe();
  auto in = make_pipe();
  if (!out || !err || !in) return fail("cannot make pipes");

  std::vector<std::string> argv;
  // Through `ip netns exec` the program name becomes "ip", which needs a PATH search, hence
  // posix_spawnp below; without a namespace, argv[0] is used as a path as given.
  if (options.netns) argv = {"ip", "netns", "exec", *options.netns};
  argv.insert(argv.end(), options.argv.begin(), options.argv.end());
  std::vector<char*> args, envp;
  // The char pointers point into `argv` and `options.env`, which must outlive the spawn call; both
  // live until this function returns.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : options.env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_pipe) {
    posix_spawn_file_actions_adddup2(&actions, in->read.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with no blocked signals and every signal at its default action, so ignores or
  // masks in the test process do not carry over to the program.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t all_defaults;
  sigfillset(&all_defaults);
  posix_spawnattr_setsigdefault(&attributes, &all_defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int spawned =
      options.netns ? ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data())
                    : ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return fail(Error::from_errno(spawned));

  // The parent's copies of the pipe write ends (and the stdin read end) are closed when `out`,
  // `err` and `in` go out of scope on return, so the reader sees end-of-file once the child side
  // closes.
  auto child = std::unique_ptr<ChildProcess>(new ChildProcess());
  child->pid_ = pid;
  if (options.stdin_pipe) child->stdin_ = std::move(in->write);
  child->reader_ = std::thread(&ChildProcess::read_output, child.get(), std::move(out->read),
                               std::move(err->read));
  return child;
}

ChildProcess::~ChildProcess() {
  // Only a child that has not been reaped is killed, and it is reaped here so it leaves no zombie.
  if (!exit_status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The join comes after the kill because the reader thread ends only when both streams have
  // closed.
  if (reader_.joinable()) reader_.join();
}

void ChildProcess::read_output(UniqueFd out, UniqueFd err) {
  std::array<pollfd, 2> fds{{{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}}};
  std::array<std::string, 2> partial;
  int open_streams = 2;
  while (open_streams > 0) {
    // The 200 ms timeout only bounds each wait; on a timeout no revents are set and the loop polls
    // again.
    if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // End-of-file or a read error marks the stream closed; a negative fd makes poll skip it from
      // then on.
      if (n <= 0) {
        fds[i].fd = -1;
        --open_streams;
        continue;
      }
      partial[i].append(buffer, static_cast<std::size_t>(n));
      std::lock_guard lock(mutex_);
      (i == 0 ? raw_out_ : raw_err_).append(buffer, static_cast<std::size_t>(n));
      // Complete lines are moved out without their newline, e.g. a chunk "a\nb" yields the line
      // "a" and leaves "b" waiting for the rest.
      for (auto end = partial[i].find('\n'); end != std::string::npos;
           end = partial[i].find('\n')) {
        std::string line = partial[i].substr(0, end);
        partial[i].erase(0, end + 1);
        (i == 0 ? out_ : err_).push_back(line);
        all_.push_back(std::move(line));
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  // A last line without a trailing newline is still recorded once both streams are closed.
  for (std::size_t i = 0; i < partial.size(); ++i) {
    if (partial[i].empty()) continue;
    (i == 0 ? out_ : err_).push_back(partial[i]);
    all_.push_back(partial[i]);
  }
  output_closed_ = true;
  changed_.notify_all();
}

bool ChildProcess::wait_for_line(std::string_view text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // `seen` makes each line get scanned only once across wake-ups.
  std::size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (; seen < all_.size(); ++seen) {
      if (all_[seen].find(text) != std::string::npos) return true;
    }
    if (output_closed_) return false;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // Lines that arrived just before the deadline are still scanned before giving up.
      for (; seen < all_.size(); ++seen) {
        if (all_[seen].find(text) != std::string::npos) return true;
      }
      return false;
    }
  }
}

std::vector<std::string> ChildProcess::out_lines() const {
  std::lock_guard lock(mutex_);
  return out_;
}
std::vector<std::string> ChildProcess::err_lines() const {
  std::lock_guard lock(mutex_);
  return err_;
}
std::vector<std::string> ChildProcess::lines() const {
  std::lock_guard lock(mutex_);
  return all_;
}

std::string ChildProcess::transcript() const {
  std::string text;
  // Every line, the last one included, ends with a newline in the transcript.
  for (const auto& line : lines()) text += line + "\n";
  return text;
}

std::string ChildProcess::raw_out() const {
  std::lock_guard lock(mutex_);
  return raw_out_;
}
std::string ChildProcess::raw_err() const {
  std::lock_guard lock(mutex_);
  return raw_err_;
}

bool ChildProcess::wait_output_closed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return output_closed_; });
}

void ChildProcess::signal(int signal_number) {
  // Once reaped the pid may belong to another process, so a child with a cached status is never
  // signalled.
  if (!exit_status_ && pid_ > 0) ::kill(pid_, signal_number);
}

void ChildProcess::close_stdin() {
  // Closing the write end gives the child end-of-file on its standard input.
  stdin_.reset();
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  if (exit_status_) return exit_status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // WNOHANG with a 20 ms sleep between tries polls until the deadline; a limit of zero checks
    // exactly once.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace halvoren::testbed
