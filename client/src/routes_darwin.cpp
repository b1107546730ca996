/*
 * Implements the route backend with the macOS route and networksetup commands, as one shared
 * instance. Commands that change state run with their exit status discarded. The two queries
 * capture output, decode it lossily as UTF-8 and pass it to the shared parsers, returning an empty
 * result when the tool cannot run.
 */
#include "routes.hpp"
#include "sys/utf8.hpp"

namespace halvoren {
namespace {

const char* verb(RouteChange change) {
  return change == RouteChange::add ? "add" : "delete";
}

void run(const std::vector<std::string>& argv, ToolOutput output) {
  (void)run_tool(argv, output);
}

class DarwinRouteBackend final : public RouteBackend {
 public:
  DefaultRoute default_route() override {
    auto run = run_tool({"route", "get", "default"}, ToolOutput::capture);
    if (!run) return {};
    return parse_route_get(utf8::decode_lossy(run->output));
  }

  void subnet_route(RouteChange change, const std::string& subnet,
                    const std::string& interface) override {
    run({"route", verb(change), "-net", subnet, "-interface", interface}, ToolOutput::inherit);
  }

  void half_default_route(RouteChange change, Half half, const std::string& interface,
                          ToolOutput output) override {
    run({"route", verb(change), "-net", half == Half::lower ? "0.0.0.0" : "128.0.0.0", "-netmask",
         "128.0.0.0", "-interface", interface},
        output);
  }

  void pin_host(const std::string& host, const std::string& gateway) override {
    // The host text is passed as given, name or address.
    run({"route", "add", "-host", host, gateway}, ToolOutput::inherit);
  }

  void unpin_host(const std::string& host, ToolOutput output) override {
    run({"route", "delete", "-host", host}, output);
  }

  std::optional<std::string> wifi_service() override {
    auto run = run_tool({"networksetup", "-listallnetworkservices"}, ToolOutput::capture);
    if (!run) return std::nullopt;
    return parse_network_services(utf8::decode_lossy(run->output));
  }

  void set_ipv6(const std::string& service, bool enabled, ToolOutput output) override {
    // Enabling sets IPv6 to automatic, not back to whatever setting the service had before.
    run({"networksetup", enabled ? "-setv6automatic" : "-setv6off", service}, output);
  }

  void delete_ipv6_half_default(Half half, ToolOutput output) override {
    run({"route", "delete", "-inet6", "-net", half == Half::lower ? "::" : "8000::", "-prefixlen",
         "1"},
        output);
  }
};

}  // namespace

RouteBackend& darwin_route_backend() {
  static DarwinRouteBackend backend;
  return backend;
}

RouteBackend& darwin_commands_route_backend() {
  // Returns the same single instance as darwin_route_backend.
  return darwin_route_backend();
}

}  // namespace halvoren
