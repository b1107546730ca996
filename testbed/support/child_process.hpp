#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sys/error.hpp"
#include "sys/unique_fd.hpp"

namespace halvoren::testbed {

// A program started for a test, optionally inside a network namespace, whose output lines are
// collected as they come. Killed and reaped when the object goes away.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::vector<std::string> env;      // the whole environment, "NAME=value"
    std::optional<std::string> netns;  // run through `ip netns exec NAME`
    bool stdin_pipe = false;           // keep a pipe to its standard input (else /dev/null)
  };
  static Result<std::unique_ptr<ChildProcess>> start(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // True once a line containing `text` arrived (on either stream) within `limit`.
  bool wait_for_line(std::string_view text, std::chrono::milliseconds limit);
  // Lines of standard output, of standard error, and of both in arrival order.
  std::vector<std::string> out_lines() const;
  std::vector<std::string> err_lines() const;
  std::vector<std::string> lines() const;
  std::string transcript() const;
  // Everything each stream carried, byte for byte.
  std::string raw_out() const;
  std::string raw_err() const;
  // True once both output streams were closed within `limit`.
  bool wait_output_closed(std::chrono::milliseconds limit);

  void signal(int signal_number);
  void close_stdin();
  // The exit status once it ended within `limit` (-1 for a signal); nothing on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);

 private:
  ChildProcess() = default;
  void read_output(UniqueFd out, UniqueFd err);

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  UniqueFd stdin_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> out_, err_, all_;
  std::string raw_out_, raw_err_;
  bool output_closed_ = false;
};

}  // namespace halvoren::testbed
