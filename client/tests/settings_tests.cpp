/*
 * Tests load_client_settings. It reads DEVICE_API_KEY, AUTH_URL, RELAY_ADDR and RELAY_HOSTNAME and
 * falls back to built-in defaults. It takes an optional first argument as a manual server address,
 * and resolves RELAY_ADDR only when it is not a literal socket address. The fixture runs the load
 * on a one-thread Runtime through block_on, with a resolver that records each lookup and returns
 * answer_. The last two tests run the built client binary to check the fatal messages end to end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "api_server.hpp"
#include "settings.hpp"
#include "sys/runtime.hpp"
#include "test_support.hpp"

namespace halvoren {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  // Clears every variable the loader reads so defaults apply, then sets a device key because a
  // missing one is fatal.
  void SetUp() override {
    for (const char* name : {"DEVICE_API_KEY", "AUTH_URL", "RELAY_ADDR", "RELAY_HOSTNAME"}) {
      ::unsetenv(name);
    }
    ::setenv("DEVICE_API_KEY", "key", 1);
  }
  Result<ClientSettings> load(std::optional<std::string> argument = std::nullopt) {
    return runtime_.block_on(load_client_settings(runtime_.blocking(), argument, counting_));
  }

  Runtime runtime_{1};
  std::vector<std::string> lookups_;
  std::vector<SocketAddress> answer_ = {*parse_socket_address("198.51.100.4:7000"),
                                        *parse_socket_address("[2001:db8::4]:7000")};
  // Captures this, so it must not outlive the fixture. It returns answer_ as it is at call time,
  // which lets a test empty it.
  HostResolver counting_ = [this](const std::string& text) -> Result<std::vector<SocketAddress>> {
    lookups_.push_back(text);
    return answer_;
  };
};

TEST_F(SettingsTest, EnvironmentTableAndDefaults) {
  ::setenv("DEVICE_API_KEY", "", 1);  // empty counts as set
  auto s = load();
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->device_key, "");
  EXPECT_EQ(s->api_base, "https://halvoren.example/api");
  EXPECT_EQ(format_socket_address(s->relay_addr), "192.0.2.1:443");
  EXPECT_EQ(s->relay_hostname, "relay.halvoren.example");
  EXPECT_EQ(s->interface_address, "10.254.254.252");
  // The literal default relay needs no lookup.
  EXPECT_TRUE(lookups_.empty());

  ::setenv("AUTH_URL", "https://api.test/", 1);
  ::setenv("RELAY_HOSTNAME", "relay.test", 1);
  s = load();
  EXPECT_EQ(s->api_base, "https://api.test/");
  EXPECT_EQ(s->relay_hostname, "relay.test");
}

TEST_F(SettingsTest, DeviceKeyMissingOrNotUtf8IsFatal) {
  // Unset and the second value both fail with the same text, before any relay lookup.
  for (const char* value : {static_cast<const char*>(nullptr), "bad\xff"}) {
    if (value) {
      ::setenv("DEVICE_API_KEY", value, 1);
    } else {
      ::unsetenv("DEVICE_API_KEY");
    }
    auto s = load();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "DEVICE_API_KEY environment variable required");
    EXPECT_TRUE(lookups_.empty());
  }
}

TEST_F(SettingsTest, RelayAddressLiteralOrResolvedOnce) {
  ::setenv("RELAY_ADDR", "[::1]:443", 1);
  auto s = load();
  ASSERT_TRUE(s);
  EXPECT_EQ(format_socket_address(s->relay_addr), "[::1]:443");
  EXPECT_TRUE(lookups_.empty());

  ::setenv("RELAY_ADDR", "relay.test:7000", 1);
  s = load();
  ASSERT_TRUE(s);
  // The first resolved address is used, the IPv4 one here.
  EXPECT_EQ(format_socket_address(s->relay_addr), "198.51.100.4:7000");
  EXPECT_EQ(lookups_, std::vector<std::string>{"relay.test:7000"});

  answer_.clear();
  s = load();
  ASSERT_FALSE(s);
  // A lookup that succeeds but yields no addresses is its own error.
  EXPECT_EQ(s.error().text, "No addresses for RELAY_ADDR");
}

TEST_F(SettingsTest, RelayAddressWithoutPortFailsToResolve) {
  for (const char* text : {"192.0.2.10", "relay.test", "relay.test:http", "relay.test:70000"}) {
    ::setenv("RELAY_ADDR", text, 1);
    // No resolver is passed, so the system one is used. All four texts fail: no port, a named
    // port, or a port above 65535.
    auto s = runtime_.block_on(load_client_settings(runtime_.blocking(), std::nullopt));
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().text, "Failed to resolve RELAY_ADDR") << text;
  }
}

TEST_F(SettingsTest, SystemResolverResolvesHostAndPort) {
  auto r = resolve_with_system("localhost:4433");
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_FALSE(r->empty());
  EXPECT_TRUE(r->front().address().is_loopback());
  EXPECT_EQ(r->front().port(), 4433);
}

// Only a literal address with a port counts. A bare IP or a host name leaves manual_server empty.
TEST_F(SettingsTest, FirstArgumentIsAManualAddressOnlyWhenLiteral) {
  struct Case {
    std::optional<std::string> argument;
    std::optional<std::string> manual;
  } cases[] = {
      {"192.0.2.10:4433", "192.0.2.10:4433"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"192.0.2.10", std::nullopt},
      {"home.test:443", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = load(c.argument);
    ASSERT_TRUE(s);
    if (c.manual) {
      ASSERT_TRUE(s->manual_server) << *c.argument;
      EXPECT_EQ(format_socket_address(*s->manual_server), *c.manual);
    } else {
      EXPECT_FALSE(s->manual_server);
    }
  }
}

// The real program without DEVICE_API_KEY: the exact text, a failure status, and neither a
// tool run nor a request made.
TEST(ClientProgram, MissingDeviceKeyStopsBeforeAnythingElse) {
  testbed::TempDir dir;
  ASSERT_TRUE(testbed::make_test_certs(dir.path(), {"localhost", "127.0.0.1"}));
  testbed::ApiServer api(dir.file("server.pem"), dir.file("server-key.pem"));
  int port = api.start();
  ASSERT_GT(port, 0);

  std::string tool_log = dir.file("tools.log");
  // Each fake tool on PATH appends its command line to a log, so the log existing would mean a
  // tool ran.
  for (const char* tool : {"route", "networksetup", "ifconfig", "ip"}) {
    std::string path = dir.file(tool);
    std::ofstream(path) << "#!/bin/sh\necho \"$0 $*\" >> " << tool_log << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  auto run = testbed::run_program(
      {(testbed::build_dir() / "client/halvoren-client").string()},
      {"PATH=" + dir.path().string() + ":/usr/bin:/bin",
       "AUTH_URL=https://localhost:" + std::to_string(port) + "/api",
       "HALVOREN_CA_FILE=" + dir.file("ca.pem"), "RELAY_ADDR=127.0.0.1:9"});
  EXPECT_EQ(run.err, "DEVICE_API_KEY environment variable required\n");
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.exit_status, 0);
  EXPECT_FALSE(run.timed_out);
  EXPECT_FALSE(std::filesystem::exists(tool_log));
  EXPECT_TRUE(api.requests().empty());
}

TEST(ClientProgram, UnresolvableRelayAddressIsFatal) {
  auto run = testbed::run_program({(testbed::build_dir() / "client/halvoren-client").string()},
                                  {"DEVICE_API_KEY=k", "RELAY_ADDR=192.0.2.10"});
  EXPECT_EQ(run.err, "Failed to resolve RELAY_ADDR\n");
  EXPECT_NE(run.exit_status, 0);
}

}  // namespace
}  // namespace halvoren
