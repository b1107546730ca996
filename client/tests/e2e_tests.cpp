// The real client end to end: three network namespaces (laptop, home server, home-LAN host),
// the testbed control-plane API, home server and relay in the home namespace, and real pings
// through the tunnel. Needs root; nothing outside the namespaces is touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "sys/process.hpp"
#include "test_support.hpp"

namespace halvoren {
namespace {

using namespace std::chrono_literals;
using testbed::ChildProcess;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The token the API hands out and the peers are started with, so the client's authentication
// matches. A peer given another token refuses it.
constexpr const char* kToken = "e2e-session-token";

// The fields must arrive already escaped for embedding in a JSON string, as the callers' \"
// sequences show.
std::string home_ip_answer(const std::string& fields) {
  return R"({"status": 200, "body": ")" + fields + R"("})";
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skipped test leaves tag_ empty, so TearDown does not run lab down.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    // The tag prefixes the namespace names (tag-c, tag-h, tag-l) so concurrent runs do not clash;
    // for example, pid 1234567 gives "e34567".
    tag_ = "e" + std::to_string(::getpid() % 100000);
    ASSERT_TRUE(lab("up"));
    // The certificate names cover the relay hostname and the home address, so the client can
    // verify both the direct peer and the relay.
    ASSERT_TRUE(testbed::make_test_certs(dir_.path(), {"localhost", "relay.test", "10.99.0.1"}));
    write_script(
        R"({\"ip\":\"10.99.0.1\",\"port\":4433,\"status\":\"online\"})",
        R"({"status": 200, "body": "{\"tunnelMode\":\"split\",\"lanSubnet\":\"192.168.77.0/24\"}"})");
    api_ =
        start_in("h", {bin("testbed/halvoren-testbed-api"), "--listen", "10.99.0.1:8443", "--cert",
                       dir_.file("server.pem"), "--key", dir_.file("server-key.pem"), "--script",
                       dir_.file("script.json"), "--log", dir_.file("requests.log")});
    ASSERT_TRUE(api_->wait_for_line("listening on", 10s)) << api_->transcript();
    // The home peer listens on 4433 with a tun device; the relay listens on 4434, matching the
    // client's RELAY_ADDR.
    home_ = start_peer(4433, "home", {"--tun", "hvhome0"});
    relay_ = start_peer(4434, "relay", {});
    // Snapshot of the laptop namespace's routes before any client runs; the shutdown tests compare
    // against it.
    routes_before_ = routes();
  }

  void TearDown() override {
    // Processes are dropped client first, then peers and API, all before the namespaces are torn
    // down.
    client_.reset();
    home_.reset();
    relay_.reset();
    extra_peer_.reset();
    api_.reset();
    if (!tag_.empty()) lab("down");
  }

  bool lab(const std::string& action) {
    auto ran =
        run_tool({testbed::source_dir() + "/testbed/lab.sh", action, tag_}, ToolOutput::inherit);
    return ran && ran->exit_status == 0;
  }

  static std::string bin(const std::string& path) { return (testbed::build_dir() / path).string(); }

  // Tests that call this after SetUp expect the already running API to answer from the new
  // contents.
  void write_script(const std::string& home_ip_fields, const std::string& config_answer) {
    std::ofstream(dir_.file("script.json"))
        << R"({"/token": {"status": 200, "body": "{\"token\":\")" << kToken << R"(\"}"},)"
        << R"("/device/home-ip": )" << home_ip_answer(home_ip_fields) << ","
        << R"("/device/config": )" << config_answer << "}";
  }

  // ns is the short suffix; the child runs in namespace tag-ns. stdin_pipe keeps a pipe to the
  // child's stdin for the lifeline test.
  std::unique_ptr<ChildProcess> start_in(const std::string& ns, std::vector<std::string> argv,
                                         std::vector<std::string> env = {},
                                         bool stdin_pipe = false) {
    env.push_back(std::string("PATH=") + std::getenv("PATH"));
    auto child =
        ChildProcess::start({std::move(argv), std::move(env), tag_ + "-" + ns, stdin_pipe});
    EXPECT_TRUE(child) << (child ? "" : child.error().text);
    return child ? std::move(*child) : nullptr;
  }

  std::unique_ptr<ChildProcess> start_peer(int port, const std::string& mode,
                                           std::vector<std::string> flags) {
    std::vector<std::string> argv{bin("testbed/halvoren-testbed-home"),
                                  "--listen",
                                  "10.99.0.1:" + std::to_string(port),
                                  "--cert",
                                  dir_.file("server.pem"),
                                  "--key",
                                  dir_.file("server-key.pem"),
                                  "--token",
                                  kToken,
                                  "--mode",
                                  mode};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto peer = start_in("h", argv);
    // Waiting for the listening line keeps the client from racing the peer's bind.
    EXPECT_TRUE(peer->wait_for_line("listening on", 10s)) << peer->transcript();
    return peer;
  }

  void start_client(std::vector<std::string> args = {}, bool lifeline = false) {
    std::vector<std::string> argv{bin("client/halvoren-client")};
    argv.insert(argv.end(), args.begin(), args.end());
    // Points the client at the testbed API, at the relay on 4434 under the certificate's name
    // relay.test, and at the test CA.
    std::vector<std::string> env{"DEVICE_API_KEY=e2e-device-key",
                                 "AUTH_URL=https://10.99.0.1:8443/api", "RELAY_ADDR=10.99.0.1:4434",
                                 "RELAY_HOSTNAME=relay.test",
                                 "HALVOREN_CA_FILE=" + dir_.file("ca.pem")};
    // With the lifeline set, closing the client's stdin pipe makes it clean up and exit (see
    // LifelineClosedCleansUpLikeCtrlC).
    if (lifeline) env.push_back("HALVOREN_LIFELINE=1");
    client_ = start_in("c", argv, env, lifeline);
  }

  void expect_line(const std::string& text, std::chrono::milliseconds limit = 20s) {
    EXPECT_TRUE(client_->wait_for_line(text, limit)) << "no line with \"" << text << "\" in:\n"
                                                     << client_->transcript();
  }

  std::string routes() { return output_in("c", {"ip", "route", "show"}); }

  std::string output_in(const std::string& ns, const std::vector<std::string>& argv) {
    std::vector<std::string> full{"ip", "netns", "exec", tag_ + "-" + ns};
    full.insert(full.end(), argv.begin(), argv.end());
    auto ran = run_tool(full, ToolOutput::capture);
    return ran ? ran->output : "";
  }

  // TCP both ways between the laptop and the LAN host, through the tunnel.
  bool tcp_both_ways() {
    auto server = start_in("l", {"/usr/bin/iperf3", "-s", "-1", "-B", "192.168.77.10"});
    std::this_thread::sleep_for(300ms);
    auto there =
        run_tool({"ip", "netns", "exec", tag_ + "-c", "iperf3", "-c", "192.168.77.10", "-n", "2M"},
                 ToolOutput::discard);
    auto back_server = start_in("l", {"/usr/bin/iperf3", "-s", "-1", "-B", "192.168.77.10"});
    std::this_thread::sleep_for(300ms);
    auto back = run_tool(
        {"ip", "netns", "exec", tag_ + "-c", "iperf3", "-c", "192.168.77.10", "-R", "-n", "2M"},
        ToolOutput::discard);
    return there && there->exit_status == 0 && back && back->exit_status == 0;
  }

  int attempts() const {
    int n = 0;
    // Counts lines equal to the attempt banner, so 2 means one retry has started.
    for (const auto& line : client_->out_lines()) n += line == "🔄 Starting connection attempt...";
    return n;
  }

  // Counts request-log lines containing the path between spaces, e.g. " /api/token ".
  int requests_for(const std::string& path) {
    std::ifstream log(dir_.file("requests.log"));
    int n = 0;
    for (std::string line; std::getline(log, line);)
      n += line.find(" " + path + " ") != std::string::npos;
    return n;
  }

  bool ping_lan_host() {
    // Two pings 0.2s apart, each waiting up to 2s for a reply.
    auto ran = run_tool({"ip", "netns", "exec", tag_ + "-c", "ping", "-c", "2", "-i", "0.2", "-W",
                         "2", "192.168.77.10"},
                        ToolOutput::discard);
    return ran && ran->exit_status == 0;
  }

  // Ctrl+C leaves the laptop's routing table exactly as it was, after both lines, status 0.
  void interrupt_and_expect_clean_exit() {
    client_->signal(SIGINT);
    EXPECT_EQ(client_->wait_exit(15s), 0) << client_->transcript();
    EXPECT_THAT(client_->err_lines(), Contains("🗑️  Routes removed."));
    EXPECT_EQ(routes(), routes_before_);
  }

  std::string tag_;
  testbed::TempDir dir_;
  std::unique_ptr<ChildProcess> api_, home_, relay_, extra_peer_, client_;
  std::string routes_before_;
};

// The split tunnel routes only the LAN subnet via utun0. The home peer must report direct-form
// auth with an empty ALPN.
TEST_F(EndToEnd, SplitTunnelCarriesPingsToTheLanAndCtrlCRestoresTheRoutes) {
  start_client();
  expect_line("🏠 Discovered home server: 10.99.0.1:4433 (status: online)");
  expect_line("✅ Direct connection established!");
  expect_line("🔐 Authentication sent successfully");
  expect_line("⚙️  Tunnel mode: split, LAN subnet: 192.168.77.0/24");
  expect_line("🔀 Split-tunnel routes:");
  EXPECT_THAT(routes(), HasSubstr("192.168.77.0/24 dev utun0"));
  EXPECT_TRUE(ping_lan_host()) << client_->transcript();
  EXPECT_TRUE(tcp_both_ways()) << client_->transcript();
  EXPECT_TRUE(home_->wait_for_line("auth ok (direct form)", 5s)) << home_->transcript();
  EXPECT_TRUE(home_->wait_for_line("alpn \"\"", 1s)) << home_->transcript();
  interrupt_and_expect_clean_exit();
}

TEST_F(EndToEnd, FullTunnelCarriesPingsAndPinsTheServerOutsideTheTunnel) {
  write_script(R"({\"ip\":\"10.99.0.1\",\"port\":4433,\"status\":\"online\"})",
               R"({"status": 200, "body": "{\"tunnelMode\":\"full\",\"lanSubnet\":\"\"}"})");
  start_client();
  expect_line("🌐 Full-tunnel: 0/1 + 128/1 via utun0");
  const auto installed = routes();
  EXPECT_THAT(installed, HasSubstr("0.0.0.0/1 dev utun0"));
  EXPECT_THAT(installed, HasSubstr("128.0.0.0/1 dev utun0"));
  EXPECT_THAT(installed, HasSubstr("10.99.0.1 via 10.99.0.1"));
  EXPECT_TRUE(ping_lan_host()) << client_->transcript();
  interrupt_and_expect_clean_exit();
}

TEST_F(EndToEnd, LifelineClosedCleansUpLikeCtrlC) {
  start_client({}, /*lifeline=*/true);
  expect_line("🔀 Split-tunnel routes:");
  client_->close_stdin();
  EXPECT_EQ(client_->wait_exit(15s), 0) << client_->transcript();
  EXPECT_THAT(client_->err_lines(), Contains("🗑️  Routes removed."));
  EXPECT_EQ(routes(), routes_before_);
}

// The relay must see the relay ALPN and relay-form auth. The 404 for config exercises the
// default-config path.
TEST_F(EndToEnd, ApiSuggestingTheRelayConnectsThereWithTheRelayForm) {
  write_script(
      R"({\"useRelay\":true,\"relayHost\":\"10.99.0.1\",\"relayPort\":4434,\"status\":\"online\"})",
      R"({"status": 404, "body": "no"})");
  start_client();
  expect_line("🔗 API suggests using relay: 10.99.0.1:4434");
  expect_line("✅ Connected to relay server!");
  expect_line("🔐 Authentication sent successfully");
  expect_line("⚠️  /api/device/config returned 404 Not Found, using defaults");
  expect_line("⚙️  Tunnel mode: split, LAN subnet: 192.168.0.0/24");
  EXPECT_TRUE(relay_->wait_for_line("alpn \"halvoren-relay\"", 5s)) << relay_->transcript();
  EXPECT_TRUE(relay_->wait_for_line("auth ok (relay form)", 5s)) << relay_->transcript();
}

// The direct attempt to the silent port must time out within the 15s limit. The fallback then uses
// RELAY_ADDR (4434) and not the 4498 in the answer.
TEST_F(EndToEnd, SilentHomeServerTimesOutAndFallsBackToTheConfiguredRelay) {
  // Nothing answers on 4499; the answer's relay fields must not be used for the fallback.
  write_script(
      R"({\"ip\":\"10.99.0.1\",\"port\":4499,\"relayHost\":\"10.99.0.1\",\"relayPort\":4498,\"status\":\"online\"})",
      R"({"status": 200, "body": "{}"})");
  start_client();
  expect_line("🔌 Attempting direct connection to 10.99.0.1:4499...");
  expect_line("❌ Direct connection failed: deadline has elapsed. Trying relay...", 15s);
  expect_line("✅ Connected to relay server!");
  EXPECT_TRUE(relay_->wait_for_line("auth ok (relay form)", 5s)) << relay_->transcript();
}

// An unbracketed IPv6 address is treated as invalid, so the client goes straight to the relay.
TEST_F(EndToEnd, HomeAddressWithoutBracketsFallsBackToTheRelay) {
  write_script(R"({\"ip\":\"fd00::1\",\"port\":4433,\"status\":\"online\"})",
               R"({"status": 200, "body": "{}"})");
  start_client();
  expect_line("⚠️  Invalid home IP format, falling back to relay");
  expect_line("🔌 Connecting to relay at 10.99.0.1:4434...");
  expect_line("✅ Connected to relay server!");
}

// The token request fails with 500 and the retry must come at least about 10s later, allowing 1s
// slack. The token count rising to 2 shows the retry sends a new request. The loop polls for up to
// 15s.
TEST_F(EndToEnd, TokenFailureRetriesTenSecondsLaterWithANewRequest) {
  std::ofstream(dir_.file("script.json"))
      << R"({"/token": {"status": 500, "body": "down"}, "/device/home-ip": {"status": 500, "body": ""}})";
  start_client();
  expect_line("❌ Failed to get JWT token: ");
  const auto failed_at = std::chrono::steady_clock::now();
  EXPECT_THAT(client_->err_lines(), Contains(HasSubstr(". Retrying in 10s...")));
  EXPECT_EQ(requests_for("/api/token"), 1);
  for (int i = 0; i < 150 && attempts() < 2; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(attempts(), 2) << client_->transcript();
  EXPECT_GE(std::chrono::steady_clock::now() - failed_at, 9s);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(requests_for("/api/token"), 2);
}

// The peer closes right after auth. The second attempt must start at least 4s after the reconnect
// line, which allows slack on the fixed 5s wait; the loop polls for up to 10s.
TEST_F(EndToEnd, PeerClosingRightAfterAuthenticationEndsTheSessionAndReconnects) {
  extra_peer_ = start_peer(4435, "home", {"--close-after-auth"});
  start_client({"10.99.0.1:4435"});
  expect_line("📍 Using manual server address: 10.99.0.1:4435");
  expect_line("🔐 Authentication sent successfully");
  // The close may arrive before or after the opening frame is written: a clean end or a
  // session error, either way followed by a new attempt.
  expect_line("Reconnecting in 5s...");
  const auto ended_at = std::chrono::steady_clock::now();
  // The second attempt starts after the fixed 5-second wait.
  for (int i = 0; i < 100 && attempts() < 2; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(attempts(), 2) << client_->transcript();
  EXPECT_GE(std::chrono::steady_clock::now() - ended_at, 4s);
}

// An oversize frame from the peer must end the session as a clean completion, never as a tunnel
// error.
TEST_F(EndToEnd, OversizeFrameEndsTheSessionCleanly) {
  extra_peer_ = start_peer(4436, "home", {"--send-oversize-frame"});
  start_client({"10.99.0.1:4436"});
  expect_line("🔁 Tunnel tasks completed cleanly.");
  expect_line("🔁 Tunnel session ended. Reconnecting in 5s...");
  EXPECT_THAT(client_->err_lines(), Not(Contains(HasSubstr("Tunnel error"))));
}

TEST_F(EndToEnd, GatewayChangeClosesTheConnectionAndReconnects) {
  start_client();
  expect_line("🔀 Split-tunnel routes:");
  output_in("c", {"ip", "route", "replace", "default", "via", "10.99.0.3"});
  expect_line("📡 Network changed (10.99.0.1 → 10.99.0.3), reconnecting...", 10s);
  expect_line("🔁 Tunnel tasks completed cleanly.");
  expect_line("🔁 Tunnel session ended. Reconnecting in 5s...");
}

// This peer has the wrong token and no --mode flag. The client still logs the auth as sent, so
// that line does not mean acceptance; the refusal shows up only at the peer, and the client then
// reconnects.
TEST_F(EndToEnd, RefusedTokenEndsTheSessionAtThePeer) {
  auto refusing = start_in("h", {bin("testbed/halvoren-testbed-home"), "--listen", "10.99.0.1:4437",
                                 "--cert", dir_.file("server.pem"), "--key",
                                 dir_.file("server-key.pem"), "--token", "another-token"});
  ASSERT_TRUE(refusing->wait_for_line("listening on", 10s));
  start_client({"10.99.0.1:4437"});
  expect_line("🔐 Authentication sent successfully");
  EXPECT_TRUE(refusing->wait_for_line("auth refused", 10s)) << refusing->transcript();
  expect_line("Reconnecting in 5s...");
}

}  // namespace
}  // namespace halvoren
