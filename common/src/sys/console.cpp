#include "console.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace halvoren::console {
namespace {

std::mutex& console_lock() {
  static std::mutex lock;
  return lock;
}

// Writes all bytes; a reader that went away (EPIPE) or any other error drops the rest quietly,
// since there is nobody left to tell.
void write_all(int fd, std::string_view text) {
  std::lock_guard guard(console_lock());
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void write_line(int fd, std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  write_all(fd, whole);
}

}  // namespace

void out(std::string_view line) { write_line(STDOUT_FILENO, line); }
void err(std::string_view line) { write_line(STDERR_FILENO, line); }
void err_raw(std::string_view text) { write_all(STDERR_FILENO, text); }

}  // namespace halvoren::console
