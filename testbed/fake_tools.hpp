#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::testbed {

// Recording stand-ins for system tools, first on PATH while this object lives. Each call is
// logged as one line: the tool's name and its arguments separated by spaces, an argument that
// is empty or holds a space in single quotes ("networksetup -setv6off 'Wi-Fi 2'").
// Canned output and exit status are given per call ("route get default") or per tool ("route").
// The same script (testbed/fake-tools/fake-tool) can serve other processes: it reads the log
// path from HALVOREN_FAKE_LOG and the canned files from HALVOREN_FAKE_DIR.
class FakeTools {
 public:
  explicit FakeTools(std::vector<std::string> names = {"ifconfig", "route", "networksetup"});
  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  void set_output(const std::string& call, std::string_view text);
  void set_status(const std::string& call, int status);

  std::vector<std::string> calls() const;
  void clear_calls();

  const std::filesystem::path& bin_dir() const { return bin_; }

  // Path of the fake script in the source tree.
  static std::filesystem::path script();

 private:
  std::filesystem::path root_, bin_, canned_, log_;
  std::optional<std::string> old_path_, old_log_, old_dir_;
};

}  // namespace halvoren::testbed
