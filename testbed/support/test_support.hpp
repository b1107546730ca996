#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace halvoren::testbed {

// A fresh directory under /tmp, removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A throw-away CA and a server certificate for `names` (DNS names or IP addresses), made in
// `dir`: ca.pem, server.pem, server-key.pem. Returns false when certtool failed.
bool make_test_certs(const std::filesystem::path& dir, const std::vector<std::string>& names);

// Where the built programs are (the build tree's root).
std::filesystem::path build_dir();
// The source tree's root.
std::string source_dir();

}  // namespace halvoren::testbed

namespace halvoren::testbed {

struct ProgramRun {
  int exit_status = -1;  // -1 when it ended by a signal or was killed at the time limit
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs a program with exactly the environment `env` ("NAME=value" entries), collects both
// streams and kills it when it outlives `limit_ms`.
ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       int limit_ms = 10000);

}  // namespace halvoren::testbed
