// Keep-alive and idle time-out with the real client settings (15 s / 30 s): slow.
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "loopback.hpp"
#include "relay.hpp"
#include "transport_peer.hpp"

namespace halvoren {
namespace {

using namespace std::chrono_literals;
using testing_peer::PeerTest;

using KeepAliveTest = PeerTest;

// Both servers use a 0 ms keep-alive, which set_keep_alive treats as off, so they never probe on
// their own; their 30 s idle time-out must then be met by the client's traffic alone.
TEST_F(KeepAliveTest, IdleConnectionLivesOnAndSilentPeerEndsItAfterThirtySeconds) {
  const quic::TransportSettings peer_settings{0ms, 30000ms};
  EXPECT_TRUE(testbed::run_coroutine(
      [&](asio::any_io_executor io) -> asio::awaitable<void> {
        auto idle_server = server(io, {"halvoren-relay"}, peer_settings);
        auto idle = co_await try_connect_relay(io, idle_server->local_address(), "relay.test", 5);
        CO_ASSERT(idle);
        auto at_idle = co_await idle_server->accept();
        CO_ASSERT(at_idle);

        auto silent_server = server(io, {"halvoren-relay"}, peer_settings);
        // The forwarder sits between client and server, so the path can be cut later without
        // either side closing anything.
        testbed::UdpForwarder forwarder(io, silent_server->local_address());
        auto silent = co_await try_connect_relay(io, forwarder.address(), "relay.test", 5);
        CO_ASSERT(silent);
        // From here every datagram is dropped, so only an idle time-out can end this connection;
        // the 29–36 s window allows for timer slack around 30 s.
        forwarder.set_dropping(true);
        const auto started = std::chrono::steady_clock::now();

        auto ended = co_await silent->connection->closed();
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(ended.text, "connection idle time-out");
        EXPECT_GE(took, 29s);
        EXPECT_LT(took, 36s);

        // 45 s after the cut, half again the idle time-out, the untouched pair must still be open
        // on both ends.
        asio::steady_timer until(io, started + 45s);
        co_await until.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(idle->connection->is_closed()) << idle->connection->error_text();
        EXPECT_FALSE((*at_idle)->is_closed()) << (*at_idle)->error_text();
      },
      70s));
}

}  // namespace
}  // namespace halvoren
