/*
 * Builds a throwaway tool sandbox: a temporary directory holding bin/ with one executable copy of
 * the fake script per tool name, canned/ for scripted output and status files, and calls.log. The
 * constructor prepends bin/ to PATH and exports the log and canned paths. The destructor restores
 * all three variables as they were and deletes the directory. set_output and set_status write
 * files named after the call, and calls() reads the log back line by line.
 */
#include "fake_tools.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace halvoren::testbed {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

fs::path FakeTools::script() {
  return HALVOREN_FAKE_TOOL_SCRIPT;
}

FakeTools::FakeTools(std::vector<std::string> names) {
  std::string pattern = (fs::temp_directory_path() / "halvoren-fake-tools-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in place, so root_ is taken from the rewritten pattern.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  bin_ = root_ / "bin";
  canned_ = root_ / "canned";
  log_ = root_ / "calls.log";
  fs::create_directories(bin_);
  fs::create_directories(canned_);
  for (const auto& name : names) {
    fs::copy_file(script(), bin_ / name);
    fs::permissions(bin_ / name, fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  }
  write_file(log_, "");

  // Earlier values are saved, and absent ones as nullopt, so the destructor can unset a variable
  // instead of leaving it blank.
  old_path_ = get_env("PATH");
  old_log_ = get_env("HALVOREN_FAKE_LOG");
  old_dir_ = get_env("HALVOREN_FAKE_DIR");
  std::string path = bin_.string() + (old_path_ ? ":" + *old_path_ : "");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("HALVOREN_FAKE_LOG", log_.c_str(), 1);
  ::setenv("HALVOREN_FAKE_DIR", canned_.c_str(), 1);
}

FakeTools::~FakeTools() {
  restore_env("PATH", old_path_);
  restore_env("HALVOREN_FAKE_LOG", old_log_);
  restore_env("HALVOREN_FAKE_DIR", old_dir_);
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void FakeTools::set_output(const std::string& call, std::string_view text) {
  write_file(canned_ / call, text);
}

void FakeTools::set_status(const std::string& call, int status) {
  // A status for "ifconfig utun3" goes to canned/ifconfig utun3.status, holding the number as
  // text.
  write_file(canned_ / (call + ".status"), std::to_string(status));
}

std::vector<std::string> FakeTools::calls() const {
  std::ifstream file(log_);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

void FakeTools::clear_calls() {
  write_file(log_, "");
}

}  // namespace halvoren::testbed
