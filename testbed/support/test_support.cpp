/*
 * Filesystem and process helpers for tests. `TempDir` owns a fresh temporary directory.
 * `make_test_certs` runs a shell script from the source tree. The build and source directories
 * come from compile-time macros. `run_program` runs a program to completion or time-out through
 * ChildProcess.
 */
#include "test_support.hpp"

#include <csignal>
#include <cstdlib>

#include "child_process.hpp"
#include "sys/process.hpp"

namespace halvoren::testbed {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "halvoren-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place and creates the directory, so `pattern` holds the final
  // path afterwards; failure throws because a constructor has no error value.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Errors are ignored so that a destructor never throws.
  std::filesystem::remove_all(path_, ignored);
}

bool make_test_certs(const std::filesystem::path& dir, const std::vector<std::string>& names) {
  std::vector<std::string> argv = {HALVOREN_SOURCE_DIR "/testbed/make-test-certs.sh", dir.string()};
  // The names follow the output directory as extra script arguments.
  argv.insert(argv.end(), names.begin(), names.end());
  auto run = run_tool(argv, ToolOutput::discard);
  return run && run->exit_status == 0;
}

std::filesystem::path build_dir() {
  return HALVOREN_BINARY_DIR;
}

std::string source_dir() {
  return HALVOREN_SOURCE_DIR;
}

ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       int limit_ms) {
  ProgramRun result;
  auto child = ChildProcess::start({argv, env, std::nullopt, false});
  // When the program cannot be started, the defaults are returned: status -1, not timed out, no
  // output.
  if (!child) return result;
  auto status = (*child)->wait_exit(std::chrono::milliseconds(limit_ms));
  if (!status) {
    result.timed_out = true;
    (*child)->signal(SIGKILL);
    (*child)->wait_exit(std::chrono::seconds(5));
  } else {
    result.exit_status = *status;
  }
  // Output ends once the program and anything holding its pipes are gone.
  (*child)->wait_output_closed(std::chrono::seconds(5));
  result.out = (*child)->raw_out();
  result.err = (*child)->raw_err();
  return result;
}

}  // namespace halvoren::testbed
