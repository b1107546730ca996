#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_records.hpp"
#include "sys/process.hpp"

namespace halvoren {

// The session's server address while a session runs: set by the session, read by the
// interrupt cleanup to know which server host route may be in place.
struct PinnedServer {
  std::mutex mutex;
  std::optional<std::string> address;

  void set(std::string value) {
    std::lock_guard lock(mutex);
    address = std::move(value);
  }
  void clear() {
    std::lock_guard lock(mutex);
    address.reset();
  }
};

struct DefaultRoute {
  std::optional<std::string> gateway;
  std::optional<std::string> interface;
};

enum class RouteChange { add, remove };
// The two halves of the address space: 0.0.0.0/1 and 128.0.0.0/1 (::/1 and 8000::/1 for IPv6).
enum class Half { lower, upper };

// The route and IPv6 commands of one OS. Each call runs its tools and ignores their failures.
class RouteBackend {
 public:
  virtual ~RouteBackend() = default;
  // The IPv4 default route; both parts absent when the tool cannot run.
  virtual DefaultRoute default_route() = 0;
  virtual void subnet_route(RouteChange change, const std::string& subnet,
                            const std::string& interface) = 0;
  virtual void half_default_route(RouteChange change, Half half, const std::string& interface,
                                  ToolOutput output) = 0;
  // Host route through the old gateway, so the peer stays reachable outside the tunnel.
  virtual void pin_host(const std::string& host, const std::string& gateway) = 0;
  virtual void unpin_host(const std::string& host, ToolOutput output) = 0;
  virtual std::optional<std::string> wifi_service() = 0;
  virtual void set_ipv6(const std::string& service, bool enabled, ToolOutput output) = 0;
  virtual void delete_ipv6_half_default(Half half, ToolOutput output) = 0;
};

// macOS: route and networksetup.
RouteBackend& darwin_route_backend();
// The macOS commands, for builds that run them on Linux against fake tools.
RouteBackend& darwin_commands_route_backend();
// Linux: ip, /sys/class/net and /proc/sys/net/ipv6/conf.
RouteBackend& linux_route_backend();
// The Linux backend over other sysfs and procfs directories (tests).
std::unique_ptr<RouteBackend> make_linux_route_backend(std::filesystem::path class_net,
                                                       std::filesystem::path ipv6_conf);

// The backend in use: the build host's, unless a test chose another (nullptr: back to it).
RouteBackend& route_backend();
void use_route_backend(RouteBackend* backend);

std::optional<std::string> get_default_gateway();
// Gateway and interface of the default route, from one lookup.
DefaultRoute get_default_route();

void apply_routes(const std::string& interface, const DeviceConfig& config,
                  const std::optional<std::string>& server);
void remove_routes(const std::string& interface, const DeviceConfig& config,
                   const std::optional<std::string>& server);
// Start-up clean-up of what an earlier run may have left: IPv6 half-defaults and IPv6 off.
void restore_ipv6();

std::optional<std::string> find_wifi_service();
// The relay address's host part: RELAY_ADDR (or the built-in relay address) up to its first ':'.
std::string relay_host();

// `lanSubnet` split at ',', pieces trimmed of Unicode white space, empty ones dropped.
std::vector<std::string> subnet_list(std::string_view lan_subnet);

// Output parsers of the command backends.
DefaultRoute parse_route_get(std::string_view output);         // macOS `route get default`
DefaultRoute parse_ip_route_default(std::string_view output);  // Linux `ip -4 route show default`
std::optional<std::string> parse_network_services(std::string_view output);  // networksetup
// Tool output as lines: split at "\n", a "\r" before it dropped.
std::vector<std::string> output_lines(std::string_view output);
std::string_view trim_unicode_space(std::string_view text);

}  // namespace halvoren
