#pragma once
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace halvoren::testbed {

// What the server answers on one path: a status and a raw body, or no answer at all.
struct ScriptedReply {
  int status = 200;
  std::string body;
  bool hang = false;  // hold the request open until the server stops
};

struct LoggedRequest {
  std::string method;
  std::string path;
  std::string authorization;
};

// A control-plane API stand-in over HTTPS: the three paths under a base, each answering what
// the test scripted, and a log of every request.
class ApiServer {
 public:
  ApiServer(const std::string& cert_file, const std::string& key_file, std::string base = "/api");
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Starts serving on host:port (0 picks a free port) and returns the port.
  int start(const std::string& host = "127.0.0.1", int port = 0);
  void stop();

  // `path` is relative to the base: "/token", "/device/home-ip", "/device/config".
  void script(const std::string& path, ScriptedReply reply);
  std::vector<LoggedRequest> requests() const;

 private:
  ScriptedReply reply_for(const std::string& path) const;

  std::string base_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::map<std::string, ScriptedReply> replies_;
  std::vector<LoggedRequest> log_;
};

}  // namespace halvoren::testbed
