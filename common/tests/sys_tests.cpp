/*
 * Unit tests for the system helpers: literal socket-address parsing and formatting, UTF-8
 * validation and lossy decoding, running external tools without a shell, and whole-line console
 * output from several threads. Each test checks only observable results: formatted strings,
 * captured output, exit status or the bytes that reach a pipe.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>

#include "sys/console.hpp"
#include "sys/process.hpp"
#include "sys/socket_address.hpp"
#include "sys/utf8.hpp"

namespace halvoren {
namespace {

TEST(SocketAddress, ParsesOnlyLiteralForms) {
  struct Case {
    const char* text;
    // Cases with a formatted string must parse and format back to exactly that text; the rest must
    // be rejected, which covers missing or out-of-range ports, host names, unbracketed IPv6, a
    // leading zero in an octet and the empty string.
    const char* formatted;  // nullptr: not a socket address
  } cases[] = {
      {"192.0.2.10:4433", "192.0.2.10:4433"},
      {"[::1]:443", "[::1]:443"},
      {"[2001:db8::7]:8443", "[2001:db8::7]:8443"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"192.0.2.10", nullptr},
      {"192.0.2.10:", nullptr},
      {"192.0.2.10:65536", nullptr},
      {"192.0.2.10:+44", nullptr},
      {"localhost:443", nullptr},
      {"::1:443", nullptr},
      {"2001:db8::7", nullptr},
      {"[::1]", nullptr},
      {"[::1]443", nullptr},
      {"01.2.3.4:443", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_socket_address(c.text);
    if (c.formatted == nullptr) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(format_socket_address(*parsed), c.formatted);
    }
  }
}

TEST(SocketAddress, MappedIpv4IsWrittenPlain) {
  EXPECT_EQ(format_ip(asio::ip::make_address("::ffff:192.0.2.7")), "192.0.2.7");
  EXPECT_EQ(format_ip(asio::ip::make_address("2001:db8::1")), "2001:db8::1");
  EXPECT_EQ(format_ip(asio::ip::make_address("192.0.2.7")), "192.0.2.7");
}

TEST(Utf8, ValidatesAndReplacesInvalidSequences) {
  EXPECT_TRUE(utf8::is_valid("plain — ✅ 🔄"));
  EXPECT_TRUE(utf8::is_valid(""));
  for (const char* bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(utf8::is_valid(bad)) << bad;
  }
  EXPECT_EQ(utf8::decode_lossy("a\xffz"), "a\xEF\xBF\xBDz");
  // A truncated three-byte sequence becomes one replacement character, not two.
  EXPECT_EQ(utf8::decode_lossy("a\xe2\x82z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(utf8::decode_lossy("ok ✅"), "ok ✅");
}

TEST(RunTool, CapturesOutputAndStatus) {
  // Only standard output is captured, so the text sent to stderr must not appear in output, and
  // the shell's exit code 3 comes back as exit_status.
  auto run = run_tool({"sh", "-c", "echo hello; echo noise >&2; exit 3"}, ToolOutput::capture);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->output, "hello\n");
  EXPECT_EQ(run->exit_status, 3);
}

TEST(RunTool, ArgumentsAreNotInterpretedByAShell) {
  // Each element reaches printf as one argument, so the space, the command substitution and the
  // semicolon come back literally, one per format repetition.
  auto run = run_tool({"printf", "%s|", "a b", "$(x)", ";"}, ToolOutput::capture);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->output, "a b|$(x)|;|");
}

TEST(RunTool, MissingProgramIsAStartFailure) {
  auto run = run_tool({"halvoren-no-such-tool"}, ToolOutput::discard);
  ASSERT_FALSE(run);
  EXPECT_FALSE(run.error().text.empty());
}

// Lines written from several threads reach a pipe whole and unmixed.
TEST(Console, LinesFromThreadsNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The child redirects its stdout into the pipe and writes; the parent reads until end of file,
  // which comes once the child exits and the parent has closed its own write end.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([t] {
        std::string line = "🔄 thread " + std::to_string(t) + " " + std::string(3000, 'a' + t);
        for (int i = 0; i < 50; ++i) console::out(line);
      });
    }
    for (auto& w : writers) w.join();
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);

  std::istringstream lines(all);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // Four threads times 50 lines gives the 200 expected; the prefix has the same byte length for
    // every single-digit thread number, so each line must be exactly the prefix plus 3000 bytes.
    ASSERT_EQ(line.size(), std::string("🔄 thread 0 ").size() + 3000);
    char fill = line.back();
    // The last 3000 bytes must all equal the final byte, so no fill from another thread can be
    // mixed in.
    EXPECT_EQ(line.find_first_not_of(fill, line.size() - 3000), std::string::npos);
  }
  EXPECT_EQ(count, 200);
}

}  // namespace
}  // namespace halvoren
