/*
 * Unit tests for the route manager that touch no real system state. They cover the parsers for
 * `route get`, `ip route` and `networksetup` output, the subnet splitter and relay_host. They also
 * drive the macOS backend through FakeTools, which records each command line and returns outputs
 * and exit statuses set per command. DarwinRoutes installs darwin_route_backend and fixes
 * RELAY_ADDR, so every expected command line is known in advance. EnvScope restores environment
 * variables after each change.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_tools.hpp"
#include "halvoren/deployment.hpp"
#include "interrupt.hpp"
#include "routes.hpp"

namespace halvoren {
namespace {

using testbed::FakeTools;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

// A key counts only at line start after spaces ("x gateway" is ignored), and the first match wins.
// A trailing CR is dropped, and an empty value gives "" rather than nullopt. The value stops at
// the next colon, so a scoped IPv6 gateway yields "fe80".
TEST(RouteParsing, RouteGetDefault) {
  struct Case {
    const char* output;
    std::optional<std::string> gateway, interface;
  } cases[] = {
      {"   route to: default\ndestination: default\n       mask: default\n    gateway: "
       "192.168.1.1\n  interface: en0\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n",
       "192.168.1.1", "en0"},
      {"    gateway: 192.168.1.1\r\n", "192.168.1.1", std::nullopt},
      {"  interface: en0\n", std::nullopt, "en0"},
      {"route: writing to routing socket: not in table\n", std::nullopt, std::nullopt},
      {"gateway:\n", "", std::nullopt},
      {"gateway: 10.0.0.1\ngateway: 10.0.0.2\n", "10.0.0.1", std::nullopt},
      {"gateway: fe80::1%en0\n", "fe80", std::nullopt},
      {"x gateway: 10.0.0.1\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    DefaultRoute route = parse_route_get(c.output);
    EXPECT_EQ(route.gateway, c.gateway) << c.output;
    EXPECT_EQ(route.interface, c.interface) << c.output;
  }
}

// Takes the first default line. "via" is optional: without it gateway stays empty while "dev"
// still gives the interface.
TEST(RouteParsing, IpRouteShowDefault) {
  struct Case {
    const char* output;
    std::optional<std::string> gateway, interface;
  } cases[] = {
      {"default via 10.200.0.1 dev hv0 proto dhcp metric 100\n", "10.200.0.1", "hv0"},
      {"default via 10.0.0.1 dev a\ndefault via 10.0.0.2 dev b\n", "10.0.0.1", "a"},
      {"default dev wg0 scope link\n", std::nullopt, "wg0"},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    DefaultRoute route = parse_ip_route_default(c.output);
    EXPECT_EQ(route.gateway, c.gateway) << c.output;
    EXPECT_EQ(route.interface, c.interface) << c.output;
  }
}

// Returns the first line containing "Wi-Fi" or "WiFi", matched case-sensitively and kept as
// listed, so "Office WiFi 2" beats a later "Wi-Fi" and a disabled service keeps its asterisk.
TEST(RouteParsing, WifiServiceIsTheFirstMatchingLineAsListed) {
  struct Case {
    const char* output;
    std::optional<std::string> service;
  } cases[] = {
      {"An asterisk (*) denotes that a network service is disabled.\nUSB 10/100/1000 LAN\n"
       "Wi-Fi\nThunderbolt Bridge\n",
       "Wi-Fi"},
      {"Ethernet\n*Wi-Fi\r\n", "*Wi-Fi"},
      {"Ethernet\nOffice WiFi 2\nWi-Fi\n", "Office WiFi 2"},
      {"Ethernet\nwi-fi\nWIFI\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_network_services(c.output), c.service) << c.output;
}

// Splits only on commas and trims whitespace, including Unicode no-break, ideographic and em
// spaces. A space inside a piece does not split it, as the last case shows.
TEST(RouteParsing, SubnetListTrimsAndDropsEmptyPieces) {
  EXPECT_THAT(subnet_list(" 10.0.0.0/8 , ,192.168.1.0/24"),
              ElementsAre("10.0.0.0/8", "192.168.1.0/24"));
  EXPECT_THAT(subnet_list(""), IsEmpty());
  EXPECT_THAT(subnet_list(" , ,"), IsEmpty());
  EXPECT_THAT(subnet_list("\t10.1.0.0/16\u00a0,\u300010.2.0.0/16\u2003\n"),
              ElementsAre("10.1.0.0/16", "10.2.0.0/16"));
  EXPECT_THAT(subnet_list("10.1.0.0/16 10.2.0.0/16"), ElementsAre("10.1.0.0/16 10.2.0.0/16"));
}

// Sets or unsets an environment variable for one test.
class EnvScope {
 public:
  // Saves any old value before overwriting. A null value means unset.
  EnvScope(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // Puts the saved value back, or unsets when there was none, so a variable that was unset stays
  // unset.
  ~EnvScope() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Held as a pointer, not copied: callers pass string literals that outlive the scope.
  const char* name_;
  std::optional<std::string> old_;
};

// relay_host returns RELAY_ADDR up to its first colon, or the whole value when there is none.
// Unset falls back to the host in deployment::kRelayAddr. An empty value gives an empty host, the
// bracketed IPv6 value is cut at its first colon, and the last value falls back like the unset
// case.
TEST(RelayHost, HostPartOfTheRelayAddress) {
  std::string built_in = deployment::kRelayAddr;
  struct Case {
    const char* relay_addr;
    std::string host;
  } cases[] = {
      {nullptr, built_in.substr(0, built_in.find(':'))},
      {"198.51.100.7:443", "198.51.100.7"},
      {"relay.test:8443", "relay.test"},
      {"relay.test", "relay.test"},
      {"", ""},
      {"[2001:db8::1]:443", "[2001"},
      {"\xff\xfe:443", built_in.substr(0, built_in.find(':'))},
  };
  for (const auto& c : cases) {
    // EnvScope lasts one iteration, so each case starts from the restored earlier value.
    EnvScope env("RELAY_ADDR", c.relay_addr);
    EXPECT_EQ(relay_host(), c.host) << (c.relay_addr ? c.relay_addr : "(unset)");
  }
}

// The route manager with the macOS commands, run against recording fakes.
class DarwinRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    use_route_backend(&darwin_route_backend());
    tools.set_output("route get default",
                     "   route to: default\n    gateway: 192.168.1.1\n  interface: en0\n");
    tools.set_output("networksetup -listallnetworkservices",
                     "An asterisk (*) denotes that a network service is disabled.\nEthernet\n"
                     "Wi-Fi\nBluetooth PAN\n");
  }
  void TearDown() override { use_route_backend(nullptr); }

  // Runs fn and returns what it wrote to standard output (tools included).
  template <class F>
  std::string printed_by(F fn) {
    // Tool output written to stdout is captured along with the route manager's own lines.
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
  }

  FakeTools tools;
  // Members are built before SetUp and destroyed after TearDown, so RELAY_ADDR holds for the whole
  // test.
  EnvScope relay{"RELAY_ADDR", "198.51.100.7:443"};
};

// Only the exact string "full" selects full tunnel. Other case, an empty mode or a trailing space
// all give split routes.
TEST_F(DarwinRoutes, SplitTunnelForEveryModeButExactlyFull) {
  for (const char* mode : {"split", "Full", "FULL", "", "full "}) {
    tools.clear_calls();
    DeviceConfig config{mode, " 10.0.0.0/8 , ,192.168.1.0/24"};
    std::string out = printed_by([&] { apply_routes("utun4", config, "203.0.113.9"); });
    EXPECT_THAT(tools.calls(), ElementsAre("route add -net 10.0.0.0/8 -interface utun4",
                                           "route add -net 192.168.1.0/24 -interface utun4"))
        << mode;
    EXPECT_EQ(out, "🔀 Split-tunnel routes:  10.0.0.0/8 , ,192.168.1.0/24 -> utun4\n") << mode;

    tools.clear_calls();
    out = printed_by([&] { remove_routes("utun4", config, "203.0.113.9"); });
    EXPECT_THAT(tools.calls(), ElementsAre("route delete -net 10.0.0.0/8 -interface utun4",
                                           "route delete -net 192.168.1.0/24 -interface utun4"));
    EXPECT_EQ(out, "🗑️  Split-tunnel routes removed:  10.0.0.0/8 , ,192.168.1.0/24\n");
  }
}

// With no subnets the report line still prints, showing an empty list.
TEST_F(DarwinRoutes, EmptySubnetListRunsNothingButStillReports) {
  DeviceConfig config{"split", ""};
  EXPECT_EQ(printed_by([&] { apply_routes("utun4", config, std::nullopt); }),
            "🔀 Split-tunnel routes:  -> utun4\n");
  EXPECT_EQ(printed_by([&] { remove_routes("utun4", config, std::nullopt); }),
            "🗑️  Split-tunnel routes removed: \n");
  EXPECT_THAT(tools.calls(), IsEmpty());
}

// A piece starting with '-' would read as an option to route, so it is skipped with a warning on
// stderr. Only the valid subnet is added, and the report still shows the raw string.
TEST_F(DarwinRoutes, SubnetsThatReadAsOptionsAreRefused) {
  DeviceConfig config{"split", "-inet6,10.0.0.0/8"};
  testing::internal::CaptureStderr();
  std::string out = printed_by([&] { apply_routes("utun4", config, std::nullopt); });
  std::string warned = testing::internal::GetCapturedStderr();
  EXPECT_THAT(tools.calls(), ElementsAre("route add -net 10.0.0.0/8 -interface utun4"));
  EXPECT_EQ(out, "🔀 Split-tunnel routes: -inet6,10.0.0.0/8 -> utun4\n");
  EXPECT_EQ(warned, "⚠️  Ignoring LAN subnet \"-inet6\": not an address\n");
}

// Order: look up the gateway once, pin relay and server as host routes through it, add both /1
// halves, then find the Wi-Fi service and switch its IPv6 off. The subnet list is ignored in full
// mode.
TEST_F(DarwinRoutes, FullTunnelPinsPeersAndSwitchesIpv6Off) {
  tools.set_output("route add -net 0.0.0.0 -netmask 128.0.0.0 -interface utun4",
                   "add net 0.0.0.0: gateway utun4\n");
  DeviceConfig config{"full", "ignored"};
  std::string out = printed_by([&] { apply_routes("utun4", config, "203.0.113.9"); });
  EXPECT_THAT(tools.calls(),
              ElementsAre("route get default", "route add -host 198.51.100.7 192.168.1.1",
                          "route add -host 203.0.113.9 192.168.1.1",
                          "route add -net 0.0.0.0 -netmask 128.0.0.0 -interface utun4",
                          "route add -net 128.0.0.0 -netmask 128.0.0.0 -interface utun4",
                          "networksetup -listallnetworkservices", "networksetup -setv6off Wi-Fi"));
  // The tool's own output passes through between our lines.
  EXPECT_EQ(out,
            "🔒 Relay 198.51.100.7 pinned via 192.168.1.1 (en0)\n"
            "🔒 Server 203.0.113.9 pinned via 192.168.1.1 (direct)\n"
            "add net 0.0.0.0: gateway utun4\n"
            "🚫 IPv6 disabled on Wi-Fi (restored on disconnect)\n"
            "🌐 Full-tunnel: 0/1 + 128/1 via utun4\n");
}

// A gateway without an interface prints "(?)". With no server given, only the relay is pinned.
TEST_F(DarwinRoutes, FullTunnelWithoutGatewayOrInterfaceOrWifi) {
  DeviceConfig config{"full", ""};
  tools.set_output("route get default", "    gateway: 10.0.0.1\n");
  EXPECT_EQ(printed_by([&] { apply_routes("utun4", config, std::nullopt); }),
            "🔒 Relay 198.51.100.7 pinned via 10.0.0.1 (?)\n"
            "🚫 IPv6 disabled on Wi-Fi (restored on disconnect)\n"
            "🌐 Full-tunnel: 0/1 + 128/1 via utun4\n");

  // No default route (status 1, no gateway) means nothing is pinned, and no Wi-Fi service means no
  // setv6off and no IPv6 message; the halves are still added.
  tools.clear_calls();
  tools.set_output("route get default", "route: writing to routing socket: not in table\n");
  tools.set_status("route get default", 1);
  tools.set_output("networksetup -listallnetworkservices", "Ethernet\nThunderbolt Bridge\n");
  EXPECT_EQ(printed_by([&] { apply_routes("utun4", config, "203.0.113.9"); }),
            "🌐 Full-tunnel: 0/1 + 128/1 via utun4\n");
  EXPECT_THAT(
      tools.calls(),
      ElementsAre("route get default", "route add -net 0.0.0.0 -netmask 128.0.0.0 -interface utun4",
                  "route add -net 128.0.0.0 -netmask 128.0.0.0 -interface utun4",
                  "networksetup -listallnetworkservices"));
}

// A server equal to the relay gets one host route on apply and one delete on remove.
TEST_F(DarwinRoutes, ServerThatIsTheRelayIsPinnedOnce) {
  DeviceConfig config{"full", ""};
  std::string out = printed_by([&] { apply_routes("utun4", config, "198.51.100.7"); });
  EXPECT_THAT(out, Not(testing::HasSubstr("🔒 Server")));
  auto calls = tools.calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.starts_with("route add -host"); }),
            1);

  tools.clear_calls();
  printed_by([&] { remove_routes("utun4", config, "198.51.100.7"); });
  calls = tools.calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.starts_with("route delete -host"); }),
            1);
}

// Removal runs no `route get`, so a failing lookup does not matter. It deletes the halves, sets
// IPv6 back to automatic on the service as listed (asterisk kept), then deletes the relay and
// server host routes.
TEST_F(DarwinRoutes, FullTunnelRemovalNeedsNoGateway) {
  tools.set_status("route get default", 1);
  tools.set_output("networksetup -listallnetworkservices", "Ethernet\n*Wi-Fi\n");
  DeviceConfig config{"full", ""};
  EXPECT_EQ(printed_by([&] { remove_routes("utun4", config, "203.0.113.9"); }),
            "🗑️  Full-tunnel routes removed\n");
  EXPECT_THAT(
      tools.calls(),
      ElementsAre("route delete -net 0.0.0.0 -netmask 128.0.0.0 -interface utun4",
                  "route delete -net 128.0.0.0 -netmask 128.0.0.0 -interface utun4",
                  "networksetup -listallnetworkservices", "networksetup -setv6automatic *Wi-Fi",
                  "route delete -host 198.51.100.7", "route delete -host 203.0.113.9"));
}

// restore_ipv6 prints nothing of the tools' output. A service name with a space is passed in
// single quotes.
TEST_F(DarwinRoutes, RestoreIpv6DropsToolOutput) {
  tools.set_output("route", "route: writing to routing socket: not in table\n");
  tools.set_output("networksetup -listallnetworkservices", "Ethernet\nWi-Fi 2\n");
  EXPECT_EQ(printed_by([] { restore_ipv6(); }), "");
  EXPECT_THAT(tools.calls(), ElementsAre("route delete -inet6 -net :: -prefixlen 1",
                                         "route delete -inet6 -net 8000:: -prefixlen 1",
                                         "networksetup -listallnetworkservices",
                                         "networksetup -setv6automatic 'Wi-Fi 2'"));
}

// Returns nullopt when the output has no gateway line.
TEST_F(DarwinRoutes, GatewayLookup) {
  EXPECT_EQ(get_default_gateway(), "192.168.1.1");
  tools.set_output("route get default", "route: writing to routing socket: not in table\n");
  EXPECT_EQ(get_default_gateway(), std::nullopt);
}

// Interrupt cleanup prints nothing on stdout and only its two messages on stderr. The deletes run
// in a fixed order: halves, relay, the pinned server if set and different from the relay, then
// IPv6 back on Wi-Fi.
TEST_F(DarwinRoutes, InterruptCleanupRemovesFullTunnelRoutesQuietly) {
  tools.set_output("route", "route: writing to routing socket: not in table\n");
  tools.set_output("networksetup -setv6automatic Wi-Fi", "noise\n");
  std::vector<std::string> common = {
      "route delete -net 0.0.0.0 -netmask 128.0.0.0 -interface utun4",
      "route delete -net 128.0.0.0 -netmask 128.0.0.0 -interface utun4",
      "route delete -host 198.51.100.7"};
  std::vector<std::string> wifi = {"networksetup -listallnetworkservices",
                                   "networksetup -setv6automatic Wi-Fi"};
  struct Case {
    std::optional<std::string> pinned;
    std::vector<std::string> extra;
  } cases[] = {
      {std::nullopt, {}},
      {"203.0.113.9", {"route delete -host 203.0.113.9"}},
      {"198.51.100.7", {}},
  };
  for (const auto& c : cases) {
    tools.clear_calls();
    // address is set per case; nullopt means no server host route to delete.
    PinnedServer pinned;
    pinned.address = c.pinned;
    testing::internal::CaptureStderr();
    std::string out = printed_by([&] { remove_routes_on_interrupt("utun4", pinned); });
    std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> expected = common;
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    expected.insert(expected.end(), wifi.begin(), wifi.end());
    EXPECT_THAT(tools.calls(), ElementsAreArray(expected)) << c.pinned.value_or("(empty)");
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "\n🗑️  Ctrl+C — removing routes...\n🗑️  Routes removed.\n");
  }
}

}  // namespace
}  // namespace halvoren
