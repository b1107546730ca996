/*
 * Runs the Linux route backend against a real network namespace. Each test builds the namespace
 * with a veth default route and a TUN device, and points the backend at a temporary directory laid
 * out like the net and conf trees. It then compares `ip route show` before and after apply_routes
 * and remove_routes. The Child helper spawns processes inside the namespace through `ip netns
 * exec`, so SIGINT cleanup is checked end to end, first with a probe program and then with the
 * real client. Every helper uses ns and root, so SetUp must have succeeded first.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "netns.hpp"
#include "routes.hpp"
#include "sys/unique_fd.hpp"

// Child passes this to posix_spawnp, so a spawned process inherits the variables a test sets just
// before spawning.
extern char** environ;

// The Linux route manager for real, inside a namespace whose default route goes out through a
// veth pair to 10.200.0.1, with a TUN interface utun0.
namespace halvoren {
namespace {

namespace fs = std::filesystem;
using testbed::NetNamespace;
using ::testing::HasSubstr;
using ::testing::Not;

// Reads only the first line, which is enough for the single digit in disable_ipv6. A missing file
// gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream file(path);
  std::string text;
  std::getline(file, text);
  return text;
}

// Fixture shared by the namespace tests. ns, root and backend are filled in by SetUp, and the
// backend is detached again in TearDown.
class LinuxRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = NetNamespace::create("rt");
    ASSERT_TRUE(created) << created.error().text;
    // The namespace is held in an optional so the fixture can exist before SetUp creates it.
    ns.emplace(std::move(*created));
    for (std::vector<std::string> command : {
             std::vector<std::string>{"ip", "link", "add", "hv0", "type", "veth", "peer", "name",
                                      "hv1"},
             {"ip", "addr", "add", "10.200.0.2/24", "dev", "hv0"},
             {"ip", "link", "set", "hv0", "up"},
             {"ip", "link", "set", "hv1", "up"},
             {"ip", "route", "add", "default", "via", "10.200.0.1"},
             {"ip", "tuntap", "add", "dev", "utun0", "mode", "tun"},
             {"ip", "link", "set", "utun0", "up"},
         }) {
      auto ran = ns->exec(command, ToolOutput::discard);
      // On failure, names the ip subcommand, for example "link add", that did not exit zero.
      ASSERT_TRUE(ran && ran->exit_status == 0) << command[1] << " " << command[2];
    }

    // A stand-in sysfs and procfs with one wireless interface.
    std::string pattern = (fs::temp_directory_path() / "halvoren-routes-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX suffix in place, so pattern holds the real directory name
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    fs::create_directories(root / "net" / "eth0");
    // Two interfaces have a wireless directory but only wlan1 has a conf entry, and the
    // full-tunnel test expects only wlan1 in its IPv6 message.
    fs::create_directories(root / "net" / "wlp2s0" / "wireless");
    fs::create_directories(root / "net" / "wlan1" / "wireless");
    fs::create_directories(root / "conf" / "wlan1");
    // Starts at 0 so a test can see the backend write 1 and later restore 0.
    std::ofstream(root / "conf" / "wlan1" / "disable_ipv6") << "0";
    // The backend reads interfaces from root/net and IPv6 switches from root/conf instead of the
    // system paths.
    backend = make_linux_route_backend(root / "net", root / "conf");
    // Installs the backend for all route calls. TearDown resets it to nullptr, and that happens
    // before the backend member is destroyed.
    use_route_backend(backend.get());
    ::setenv("RELAY_ADDR", "198.51.100.7:443", 1);
  }

  void TearDown() override {
    use_route_backend(nullptr);
    ::unsetenv("RELAY_ADDR");
    std::error_code ignored;
    // root stays empty if SetUp stopped before mkdtemp, so nothing is removed then; removal errors
    // are ignored.
    if (!root.empty()) fs::remove_all(root, ignored);
  }

  // Runs ip inside the namespace, so comparisons see the namespace table, not the host's.
  std::string routes() { return ns->output_of({"ip", "route", "show"}); }
  std::string ipv6_disabled() { return read_file(root / "conf" / "wlan1" / "disable_ipv6"); }

  // Runs fn inside the namespace and returns what it printed.
  template <class F>
  std::string printed_inside(F fn) {
    // Capture starts before ns->run and ends after it, so everything fn prints in between is
    // returned.
    testing::internal::CaptureStdout();
    auto ran = ns->run(fn);
    std::string out = testing::internal::GetCapturedStdout();
    // A failed run is reported but does not stop the test, and the captured text is still
    // returned.
    EXPECT_TRUE(ran) << ran.error().text;
    return out;
  }

  std::optional<NetNamespace> ns;
  fs::path root;
  std::unique_ptr<RouteBackend> backend;
};

TEST_F(LinuxRoutes, DefaultRouteFromIp) {
  // get_default_route has to run inside the namespace to see the veth route from SetUp.
  auto route = ns->run([] { return get_default_route(); });
  ASSERT_TRUE(route);
  EXPECT_EQ(route->gateway, "10.200.0.1");
  EXPECT_EQ(route->interface, "hv0");
}

TEST_F(LinuxRoutes, SplitTunnelRoutesComeAndGo) {
  std::string before = routes();
  // The subnet string has padding and an empty piece. The report echoes it raw, while only the two
  // real subnets become routes.
  DeviceConfig config{"split", " 10.0.0.0/8 , ,192.168.1.0/24"};
  EXPECT_EQ(printed_inside([&] { apply_routes("utun0", config, "203.0.113.9"); }),
            "🔀 Split-tunnel routes:  10.0.0.0/8 , ,192.168.1.0/24 -> utun0\n");
  std::string during = routes();
  EXPECT_THAT(during, HasSubstr("10.0.0.0/8 dev utun0"));
  EXPECT_THAT(during, HasSubstr("192.168.1.0/24 dev utun0"));
  // Split mode pins no server route, so the server address never appears.
  EXPECT_THAT(during, Not(HasSubstr("203.0.113.9")));
  printed_inside([&] { remove_routes("utun0", config, "203.0.113.9"); });
  // Exact equality with the earlier table shows removal left nothing behind.
  EXPECT_EQ(routes(), before);
}

TEST_F(LinuxRoutes, FullTunnelPinsPeersThroughTheOldGateway) {
  std::string before = routes();
  DeviceConfig config{"full", ""};
  // Order: relay pinned via the old gateway, then the server, then IPv6 off, then the two /1
  // halves. The halves are more specific than the default route and so take over all IPv4 traffic,
  // while the host routes keep the peers on hv0.
  EXPECT_EQ(printed_inside([&] { apply_routes("utun0", config, "203.0.113.9"); }),
            "🔒 Relay 198.51.100.7 pinned via 10.200.0.1 (hv0)\n"
            "🔒 Server 203.0.113.9 pinned via 10.200.0.1 (direct)\n"
            "🚫 IPv6 disabled on wlan1 (restored on disconnect)\n"
            "🌐 Full-tunnel: 0/1 + 128/1 via utun0\n");
  std::string during = routes();
  for (const char* route :
       {"0.0.0.0/1 dev utun0", "128.0.0.0/1 dev utun0", "198.51.100.7 via 10.200.0.1 dev hv0",
        "203.0.113.9 via 10.200.0.1 dev hv0"}) {
    EXPECT_THAT(during, HasSubstr(route));
  }
  // The backend wrote 1 into wlan1's conf file.
  EXPECT_EQ(ipv6_disabled(), "1");

  EXPECT_EQ(printed_inside([&] { remove_routes("utun0", config, "203.0.113.9"); }),
            "🗑️  Full-tunnel routes removed\n");
  EXPECT_EQ(routes(), before);
  // Removal writes the original 0 back.
  EXPECT_EQ(ipv6_disabled(), "0");
}

TEST_F(LinuxRoutes, RelayNameIsResolvedBeforePinning) {
  ::setenv("RELAY_ADDR", "localhost:443", 1);
  std::string before = routes();
  DeviceConfig config{"full", ""};
  // std::nullopt means there is no server to pin, so only the relay is pinned.
  printed_inside([&] { apply_routes("utun0", config, std::nullopt); });
  EXPECT_THAT(routes(), HasSubstr("127.0.0.1 via 10.200.0.1 dev hv0"));
  printed_inside([&] { remove_routes("utun0", config, std::nullopt); });
  EXPECT_EQ(routes(), before);
}

TEST_F(LinuxRoutes, RestoreIpv6RemovesHalfDefaultsAndSwitchesIpv6On) {
  // Adds both IPv6 half defaults on utun0 by hand so restore_ipv6 has routes to delete.
  for (const char* half : {"::/1", "8000::/1"}) {
    auto added = ns->exec({"ip", "-6", "route", "add", half, "dev", "utun0"}, ToolOutput::discard);
    ASSERT_TRUE(added && added->exit_status == 0) << half;
  }
  std::ofstream(root / "conf" / "wlan1" / "disable_ipv6") << "1";
  // restore_ipv6 prints nothing, even while deleting routes and rewriting disable_ipv6.
  EXPECT_EQ(printed_inside([] { restore_ipv6(); }), "");
  std::string v6 = ns->output_of({"ip", "-6", "route", "show"});
  EXPECT_THAT(v6, Not(HasSubstr("::/1")));
  EXPECT_THAT(v6, Not(HasSubstr("8000::/1")));
  EXPECT_EQ(ipv6_disabled(), "0");
  // Nothing left to delete: still quiet.
  EXPECT_EQ(printed_inside([] { restore_ipv6(); }), "");
}

// A child process with its output on pipes, killed if it outlives the test.
class Child {
 public:
  // If a pipe cannot be made, pid_ stays -1, which the tests catch through pid(). Both pipes are
  // close-on-exec; the dup2 actions give the child its own stdout and stderr. out_write and
  // err_write close the parent's write ends at scope exit, so reads see end of file once the child
  // exits.
  Child(const std::vector<std::string>& argv) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    out_.reset(out[0]);
    err_.reset(err[0]);
    UniqueFd out_write(out[1]), err_write(err[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    std::vector<char*> args;
    // posix_spawnp takes non-const char*. The strings outlive the call, and the list must end with
    // nullptr.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawnp searches PATH for args[0]. On failure pid_ is reset to -1 so neither wait() nor
    // the destructor act on it.
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Kills and reaps a child the test did not wait for. wait() sets pid_ to -1, so a child already
  // reaped is not signalled.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // Standard output until `text` shows up or 10 seconds pass.
  std::string read_out_until(const std::string& text) {
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls in 200 ms steps so the deadline is checked even when the child prints nothing. A poll
    // timeout or error just retries.
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{out_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 200) != 1) continue;
      char buffer[512];
      ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
      // A read of zero or less means the pipe closed or failed, which ends the loop before the
      // deadline.
      if (n <= 0) break;
      seen.append(buffer, static_cast<size_t>(n));
    }
    return seen;
  }

  // Exit status, or -1 when it did not exit normally within 10 seconds.
  int wait() {
    // 200 tries of 50 ms make the 10 seconds. WNOHANG keeps each check from blocking.
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // A child ended by a signal gives -1, the same as a timeout.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  // Reads until end of file, so it only returns once every holder of the pipe's write end has
  // closed it. The tests call it after wait().
  std::string all_err() {
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(err_.get(), buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  // -1 means there is no child to kill or wait for.
  pid_t pid_ = -1;
  UniqueFd out_, err_;
};

// Routes are applied from the test process, then a separate probe program removes them on SIGINT,
// given only the interface and server address.
TEST_F(LinuxRoutes, InterruptRemovesFullTunnelRoutesAndExitsZero) {
  std::string before = routes();
  printed_inside([] { apply_routes("utun0", DeviceConfig{"full", ""}, "203.0.113.9"); });
  ASSERT_THAT(routes(), HasSubstr("0.0.0.0/1 dev utun0"));

  // HALVOREN_INTERRUPT_PROBE is a macro for the probe's path. `ip netns exec` runs it inside the
  // namespace.
  Child probe(
      {"ip", "netns", "exec", ns->name(), HALVOREN_INTERRUPT_PROBE, "utun0", "203.0.113.9"});
  ASSERT_GT(probe.pid(), 0);
  // SIGINT is sent only after the probe has printed "ready".
  ASSERT_THAT(probe.read_out_until("ready\n"), HasSubstr("ready\n"));
  ::kill(probe.pid(), SIGINT);
  EXPECT_EQ(probe.wait(), 0);
  // The cleanup messages go to stderr and start with a newline.
  EXPECT_EQ(probe.all_err(),
            "\n🗑️  Ctrl+C — removing routes...\n🗑️  Routes removed.\n");
  EXPECT_EQ(routes(), before);
}

// The real client, waiting in its first token request on a server that never answers.
TEST_F(LinuxRoutes, InterruptedClientRestoresTheRoutingTable) {
  // A loopback listener inside the namespace that never answers. Binding port 0 lets the kernel
  // choose, and getsockname reads the port back. Any failure returns port 0, which the assert
  // below catches.
  auto listener = ns->run([] {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(socket.get(), 4) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return std::pair(UniqueFd(), 0);
    }
    // The socket is returned so it stays open while the client waits on it.
    return std::pair(std::move(socket), int(ntohs(address.sin_port)));
  });
  ASSERT_TRUE(listener && listener->second != 0);

  // AUTH_URL points the client at the silent listener, so it blocks in its first token request.
  std::string auth_url = "http://127.0.0.1:" + std::to_string(listener->second) + "/api";
  ::setenv("DEVICE_API_KEY", "test-key", 1);
  ::setenv("AUTH_URL", auth_url.c_str(), 1);
  ::setenv("RELAY_HOSTNAME", "relay.test", 1);
  ::unsetenv("HALVOREN_TOKEN");
  ::unsetenv("HALVOREN_JWT");
  // posix_spawnp copies the environment at spawn time, so the variables can be unset right after
  // without reaching the client.
  Child client({"ip", "netns", "exec", ns->name(), HALVOREN_CLIENT});
  ::unsetenv("DEVICE_API_KEY");
  ::unsetenv("AUTH_URL");
  ::unsetenv("RELAY_HOSTNAME");
  ASSERT_GT(client.pid(), 0);
  // Waiting for this line puts the client inside its connection attempt before routes are added
  // and SIGINT is sent.
  ASSERT_THAT(client.read_out_until("🔄 Starting connection attempt...\n"),
              HasSubstr("🔄 Starting connection attempt...\n"));

  // utun0 exists, so the client chose utun1; its routes go there.
  auto added = ns->exec({"ip", "tuntap", "add", "dev", "utun1", "mode", "tun"});
  ASSERT_TRUE(added && added->exit_status == 0);
  ASSERT_TRUE(ns->exec({"ip", "link", "set", "utun1", "up"}));
  std::string before = routes();
  // Routes are applied by the test, not the client, with the relay pin taken from SetUp's
  // RELAY_ADDR. The client's interrupt cleanup must still remove them.
  printed_inside([] { apply_routes("utun1", DeviceConfig{"full", ""}, std::nullopt); });
  ASSERT_THAT(routes(), HasSubstr("128.0.0.0/1 dev utun1"));
  ASSERT_THAT(routes(), HasSubstr("198.51.100.7 via 10.200.0.1"));

  ::kill(client.pid(), SIGINT);
  EXPECT_EQ(client.wait(), 0);
  EXPECT_EQ(client.all_err(),
            "\n🗑️  Ctrl+C — removing routes...\n🗑️  Routes removed.\n");
  EXPECT_EQ(routes(), before);
}

}  // namespace
}  // namespace halvoren
