// The network-change watcher against scripted gateway readings and a real loopback connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "loopback.hpp"
#include "network_watcher.hpp"
#include "quic_link.hpp"

namespace halvoren {
namespace {

using namespace std::chrono_literals;
using Reading = std::optional<std::string>;

// Hands out the readings in order, then repeats the last one.
class ScriptedGateway {
 public:
  // Needs at least one reading, since operator() indexes size() - 1.
  explicit ScriptedGateway(std::vector<Reading> readings) : readings_(std::move(readings)) {}
  Reading operator()() {
    std::lock_guard lock(mutex_);
    // With 3 readings, calls 0, 1 and 2 return them in turn and every later call returns index 2.
    // next_ keeps counting, so reads() reports the total number of calls.
    const std::size_t i = std::min(next_++, readings_.size() - 1);
    return readings_[i];
  }
  std::size_t reads() {
    std::lock_guard lock(mutex_);
    return next_;
  }

 private:
  std::mutex mutex_;
  std::vector<Reading> readings_;
  std::size_t next_ = 0;
};

struct Case {
  const char* name;
  std::vector<Reading> readings;
  std::string line;  // empty: the watcher must not fire
  // Prints only the case name in gtest output.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class Watcher : public ::testing::TestWithParam<Case> {
 protected:
  // Certificates are made once and shared by every case; the raw pointer is freed in
  // TearDownTestSuite.
  static void SetUpTestSuite() {
    certs_ = new testbed::TempDir();
    ASSERT_TRUE(testbed::make_test_certs(certs_->path(), {"localhost"}));
  }
  static void TearDownTestSuite() { delete certs_; }
  static testbed::TempDir* certs_;
};
testbed::TempDir* Watcher::certs_ = nullptr;

TEST_P(Watcher, ComparesEveryReadingWithTheFirst) {
  const Case& c = GetParam();
  auto gateway = std::make_shared<ScriptedGateway>(c.readings);
  std::string server_saw;
  ::testing::internal::CaptureStdout();
  bool finished = testbed::run_coroutine(
      [&](asio::any_io_executor io) -> asio::awaitable<void> {
        auto link = co_await testbed::make_quic_link(io, *certs_);
        if (!link) {
          ADD_FAILURE() << "no loopback link";
          co_return;
        }
        {
          // Polls the gateway every 10ms. The inner scope destroys the watcher before the test
          // waits on the server's close reason.
          NetworkWatcher watcher(
              io, link->client, [gateway] { return (*gateway)(); }, 10ms);
          // Long enough for every scripted reading and a few repeats of the last.
          const std::function<bool()> enough = [&] {
            // Stops once every reading plus three repeats has been taken, or once the watcher has
            // closed the client; wait_until checks every 10ms, up to 200 times (about 2s).
            return gateway->reads() >= c.readings.size() + 3 || link->client->is_closed();
          };
          co_await testbed::wait_until(enough, 10ms, 200);
        }
        if (!c.line.empty()) {
          // Only when a change is expected: the server side must see a close whose reason mentions
          // "network changed".
          Error seen = co_await link->server->closed();
          server_saw = seen.text;
        }
      },
      20s);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // False if the coroutine did not finish within 20s.
  EXPECT_TRUE(finished);
  if (c.line.empty()) {
    EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("Network changed")));
  } else {
    EXPECT_THAT(out, ::testing::HasSubstr(c.line + "\n"));
    EXPECT_THAT(server_saw, ::testing::HasSubstr("network changed"));
  }
}

// Single-reading cases repeat the same value, so no reading ever differs from the first.
// GatewayAppears shows that going from none to an address counts as a change.
INSTANTIATE_TEST_SUITE_P(
    Readings, Watcher,
    ::testing::Values(Case{"GatewayGone",
                           {"192.168.1.1", "192.168.1.1", std::nullopt},
                           "📡 Network changed (192.168.1.1 → none), reconnecting..."},
                      Case{"GatewayAppears",
                           {std::nullopt, std::nullopt, "10.0.0.1"},
                           "📡 Network changed (none → 10.0.0.1), reconnecting..."},
                      Case{"GatewaySwitched",
                           {"192.168.1.1", "10.0.0.1"},
                           "📡 Network changed (192.168.1.1 → 10.0.0.1), reconnecting..."},
                      Case{"Unchanged", {"192.168.1.1"}, ""},
                      Case{"BothAbsent", {std::nullopt}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvoren
