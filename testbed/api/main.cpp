// halvoren-testbed-api: the control-plane API stand-in as a program, for the demo and for tests
// that run the real client in network namespaces.
//
//   halvoren-testbed-api --listen HOST:PORT --cert FILE --key FILE [--base /api]
//                        [--script FILE] [--log FILE]
//
// The script file is JSON, read again before every request so a test can change it live:
//   {"/token": {"status": 200, "body": "{\"token\":\"t\"}"}, "/device/home-ip": {"hang": true}}
// Every request is appended to the log file as one line: METHOD PATH AUTHORIZATION.
#include <httplib.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string cert, key, base = "/api", script, log;
};

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--listen") {
      auto colon = value.rfind(':');
      if (colon == std::string::npos) return false;
      o.host = value.substr(0, colon);
      o.port = std::stoi(value.substr(colon + 1));
    } else if (flag == "--cert") {
      o.cert = value;
    } else if (flag == "--key") {
      o.key = value;
    } else if (flag == "--base") {
      o.base = value;
    } else if (flag == "--script") {
      o.script = value;
    } else if (flag == "--log") {
      o.log = value;
    } else {
      return false;
    }
  }
  return !o.cert.empty() && !o.key.empty();
}

nlohmann::json read_script(const std::string& file) {
  std::ifstream in(file);
  if (!in) return nlohmann::json::object();
  auto script = nlohmann::json::parse(in, nullptr, false);
  return script.is_object() ? script : nlohmann::json::object();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::cerr << "usage: halvoren-testbed-api --listen HOST:PORT --cert FILE --key FILE "
                 "[--base /api] [--script FILE] [--log FILE]\n";
    return 2;
  }
  httplib::SSLServer server(options.cert.c_str(), options.key.c_str());
  if (!server.is_valid()) {
    std::cerr << "cannot load certificate or key\n";
    return 1;
  }
  std::mutex log_mutex;
  auto handle = [&](const httplib::Request& request, httplib::Response& response) {
    if (!options.log.empty()) {
      std::lock_guard lock(log_mutex);
      std::ofstream(options.log, std::ios::app)
          << request.method << ' ' << request.path << ' '
          << request.get_header_value("Authorization") << '\n';
    }
    std::map<std::string, nlohmann::json> defaults = {
        {"/token", {{"status", 200}, {"body", R"({"token":"testbed-token"})"}}},
        {"/device/home-ip", {{"status", 200}, {"body", R"({"status":"online"})"}}},
        {"/device/config", {{"status", 200}, {"body", "{}"}}},
    };
    auto script = read_script(options.script);
    if (!request.path.starts_with(options.base)) {
      response.status = 404;
      return;
    }
    std::string path = request.path.substr(options.base.size());
    nlohmann::json reply = script.contains(path) ? script[path]
                           : defaults.contains(path) ? defaults[path]
                                                     : nlohmann::json{{"status", 404}};
    if (reply.value("hang", false)) {
      // Never answer: sleep until the process is stopped.
      for (;;) pause();
    }
    response.status = reply.value("status", 200);
    response.set_content(reply.value("body", std::string()), "application/json");
  };
  server.Get(".*", handle);
  server.Post(".*", handle);

  int port = options.port == 0 ? server.bind_to_any_port(options.host)
                                : (server.bind_to_port(options.host, options.port) ? options.port : -1);
  if (port < 0) {
    std::cerr << "cannot listen on " << options.host << ":" << options.port << "\n";
    return 1;
  }
  std::printf("listening on %s:%d\n", options.host.c_str(), port);
  std::fflush(stdout);
  // A request may be held open on purpose, so stopping does not wait for handlers.
  std::signal(SIGTERM, [](int) { _exit(0); });
  std::signal(SIGINT, [](int) { _exit(0); });
  server.listen_after_bind();
  return 0;
}
