/*
 * Serves scripted JSON replies over HTTPS. One handler for every GET and POST logs the request,
 * strips the base from the path and answers from the reply table, which starts with three defaults
 * and can be changed through script(). start() runs the listen loop on a thread; stop(), also run
 * by the destructor, wakes held requests and joins that thread.
 */
#include "api_server.hpp"

#include <httplib.h>

namespace halvoren::testbed {

ApiServer::ApiServer(const std::string& cert_file, const std::string& key_file, std::string base)
    : base_(std::move(base)),
      server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())) {
  replies_["/token"] = {200, R"({"token":"testbed-token"})"};
  replies_["/device/home-ip"] = {200, R"({"status":"online"})"};
  replies_["/device/config"] = {200, "{}"};

  auto handle = [this](const httplib::Request& request, httplib::Response& response) {
    {
      std::lock_guard lock(mutex_);
      log_.push_back({request.method, request.path, request.get_header_value("Authorization")});
    }
    ScriptedReply reply = reply_for(request.path);
    if (reply.hang) {
      std::unique_lock lock(mutex_);
      stopping_cv_.wait(lock, [this] { return stopping_; });
      response.status = 503;
      return;
    }
    response.status = reply.status;
    response.set_content(reply.body, "application/json");
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
}

ApiServer::~ApiServer() { stop(); }

int ApiServer::start(const std::string& host, int port) {
  if (!server_->is_valid()) return -1;
  int bound = port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
  if (bound < 0) return -1;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return bound;
}

void ApiServer::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so a waiting handler cannot miss the change.
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void ApiServer::script(const std::string& path, ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

std::vector<LoggedRequest> ApiServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

ScriptedReply ApiServer::reply_for(const std::string& path) const {
  std::lock_guard lock(mutex_);
  // With base /api, /api/token looks up /token. A path outside the base, or one with no entry,
  // gets 404.
  if (path.starts_with(base_)) {
    auto it = replies_.find(path.substr(base_.size()));
    if (it != replies_.end()) return it->second;
  }
  return {404, "no such path"};
}

}  // namespace halvoren::testbed
