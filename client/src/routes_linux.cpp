/*
 * Implements the route backend on Linux. Routes go through the ip command, the Wi-Fi interface is
 * found in a net class directory, and IPv6 is switched through each interface's disable_ipv6 file.
 * Both directories are fields, so the shared instance uses the system paths while
 * make_linux_route_backend can point a backend at others. Host pins are /32 routes on an IPv4
 * address resolved from the host text.
 */
#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <fstream>

#include "routes.hpp"
#include "sys/utf8.hpp"

namespace halvoren {
namespace {

const char* verb(RouteChange change) {
  return change == RouteChange::add ? "add" : "del";
}

void run(const std::vector<std::string>& argv, ToolOutput output) {
  (void)run_tool(argv, output);
}

// `ip` needs an address where macOS `route` resolves names itself: the first IPv4 address of a
// name, or the text unchanged when it is an address or does not resolve.
std::string resolve_host(const std::string& host) {
  in_addr literal;
  // A dotted IPv4 literal is returned as it is, without a lookup.
  if (::inet_pton(AF_INET, host.c_str(), &literal) == 1) return host;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // Only IPv4 results are requested; a failed lookup returns the name unchanged.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return host;
  char text[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  std::string resolved = host;
  // The first result is used; if it cannot be formatted, the name is kept.
  if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) resolved = text;
  ::freeaddrinfo(found);
  return resolved;
}

class LinuxRouteBackend final : public RouteBackend {
 public:
  LinuxRouteBackend(std::filesystem::path class_net, std::filesystem::path ipv6_conf)
      : class_net_(std::move(class_net)), ipv6_conf_(std::move(ipv6_conf)) {}

  DefaultRoute default_route() override {
    auto run = run_tool({"ip", "-4", "route", "show", "default"}, ToolOutput::capture);
    if (!run) return {};
    return parse_ip_route_default(utf8::decode_lossy(run->output));
  }

  void subnet_route(RouteChange change, const std::string& subnet,
                    const std::string& interface) override {
    run({"ip", "route", verb(change), subnet, "dev", interface}, ToolOutput::inherit);
  }

  void half_default_route(RouteChange change, Half half, const std::string& interface,
                          ToolOutput output) override {
    run({"ip", "route", verb(change), half == Half::lower ? "0.0.0.0/1" : "128.0.0.0/1", "dev",
         interface},
        output);
  }

  void pin_host(const std::string& host, const std::string& gateway) override {
    run({"ip", "route", "add", resolve_host(host) + "/32", "via", gateway}, ToolOutput::inherit);
  }

  void unpin_host(const std::string& host, ToolOutput output) override {
    run({"ip", "route", "del", resolve_host(host) + "/32"}, output);
  }

  std::optional<std::string> wifi_service() override {
    std::error_code error;
    std::vector<std::string> names;
    // A directory that cannot be read sets `error` and yields no entries, giving nullopt. Names
    // are sorted so the first interface with a wireless entry is picked the same way on every
    // call.
    for (const auto& entry : std::filesystem::directory_iterator(class_net_, error)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (std::filesystem::exists(class_net_ / name / "wireless", error)) return name;
    }
    return std::nullopt;
  }

  // Writes "1" to turn IPv6 off and "0" to turn it on. No tool runs here, and a file that cannot
  // be opened receives nothing.
  void set_ipv6(const std::string& service, bool enabled, ToolOutput) override {
    std::ofstream setting(ipv6_conf_ / service / "disable_ipv6");
    setting << (enabled ? "0" : "1");
  }

  void delete_ipv6_half_default(Half half, ToolOutput output) override {
    run({"ip", "-6", "route", "del", half == Half::lower ? "::/1" : "8000::/1"}, output);
  }

 private:
  std::filesystem::path class_net_, ipv6_conf_;
};

}  // namespace

std::unique_ptr<RouteBackend> make_linux_route_backend(std::filesystem::path class_net,
                                                       std::filesystem::path ipv6_conf) {
  return std::make_unique<LinuxRouteBackend>(std::move(class_net), std::move(ipv6_conf));
}

RouteBackend& linux_route_backend() {
  // The system directories; the instance is built on first call.
  static LinuxRouteBackend backend("/sys/class/net", "/proc/sys/net/ipv6/conf");
  return backend;
}

}  // namespace halvoren
