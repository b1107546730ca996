// Client transport over loopback: configuration, relay connection, authentication message.
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <variant>

#include "auth.hpp"
#include "loopback.hpp"
#include "quic_config.hpp"
#include "relay.hpp"
#include "transport_peer.hpp"

namespace halvoren {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::experimental::as_tuple;
using testbed::run_coroutine;
using testbed::sleep_for;
using testing_peer::PeerTest;

using TransportTest = PeerTest;

// Both the no-ALPN case and a single protocol must come back unchanged, each with the client's
// fixed 15 s keep-alive and 30 s idle time-out.
TEST_F(TransportTest, ConfigureClientOffersAtMostOneProtocol) {
  for (std::optional<std::string> alpn :
       {std::optional<std::string>{}, std::optional<std::string>{"halvoren-relay"}}) {
    auto config = configure_client(alpn);
    ASSERT_TRUE(config) << config.error().text;
    EXPECT_EQ(config->alpn(), alpn);
    EXPECT_EQ(config->transport().keep_alive, 15s);
    EXPECT_EQ(config->transport().idle_timeout, std::chrono::milliseconds(30000));
  }
  auto first = configure_client(std::nullopt);
  auto second = configure_client(std::nullopt);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->policy(), second->policy());  // built fresh per attempt
}

// The CA variable is restored before anything is asserted, so a failing assertion cannot leave the
// later tests without the test CA.
TEST_F(TransportTest, ConfigureClientFailsOnAnUnreadableCaFile) {
  ::setenv("HALVOREN_CA_FILE", "/nonexistent/ca.pem", 1);
  auto config = configure_client("halvoren-relay");
  ::setenv("HALVOREN_CA_FILE", certs_->file("ca.pem").c_str(), 1);
  ASSERT_FALSE(config);
  EXPECT_NE(config.error().text.find("/nonexistent/ca.pem"), std::string::npos)
      << config.error().text;
}

TEST_F(TransportTest, RelayOffersExactlyItsProtocolAndDirectOffersNone) {
  EXPECT_TRUE(run_coroutine([&](asio::any_io_executor io) -> asio::awaitable<void> {
    auto relay = server(io, {"halvoren-relay"});
    auto relay_conn = co_await try_connect_relay(io, relay->local_address(), "relay.test", 5);
    CO_ASSERT(relay_conn);
    auto at_relay = co_await relay->accept();
    CO_ASSERT(at_relay);
    EXPECT_EQ((*at_relay)->negotiated_alpn(), "halvoren-relay");
    EXPECT_EQ((*at_relay)->server_name(), "relay.test");
    EXPECT_TRUE(relay_conn->endpoint->local_address().address().is_v6());  // dual-stack [::]:0

    // A server with no ALPN list and a client configured without one still complete the handshake,
    // and the negotiated protocol is the empty string.
    auto home = server(io, {});
    auto config = configure_client(std::nullopt);
    CO_ASSERT(config);
    auto endpoint = quic::Endpoint::bind_client(io);
    CO_ASSERT(endpoint);
    (*endpoint)->set_default_client_config(std::move(*config));
    // "localhost" is one of the names in the test certificate, so verification passes on this
    // direct path.
    auto direct = (*endpoint)->connect(home->local_address(), "localhost");
    CO_ASSERT(direct);
    auto hs = co_await (*direct)->handshake();
    CO_ASSERT(hs);
    auto at_home = co_await home->accept();
    CO_ASSERT(at_home);
    EXPECT_EQ((*at_home)->negotiated_alpn(), "");
  }));
}

TEST_F(TransportTest, RelayConnectionFailures) {
  // Each case holds a label for the trace, the name sent as SNI, whether to aim at a bound UDP
  // socket that never answers, the deadline in seconds handed to try_connect_relay, and a
  // substring the error must contain.
  struct Case {
    const char* what;
    std::string server_name;
    bool silent_peer;
    unsigned seconds;
    std::string error_part;
  } cases[] = {
      {"certificate for another name", "other.test", false, 5, "certificate verification failed"},
      {"peer never answers", "relay.test", true, 1, "deadline has elapsed"},
      {"invalid server name", "bad name", true, 5, "invalid server name: bad name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(run_coroutine([&](asio::any_io_executor io) -> asio::awaitable<void> {
      // The silent socket is bound in every case, but it is the target only when silent_peer is
      // set; the relay server is always started too.
      asio::ip::udp::socket silent(io, SocketAddress(asio::ip::make_address("127.0.0.1"), 0));
      auto relay = server(io, {"halvoren-relay"});
      auto target = c.silent_peer ? silent.local_endpoint() : relay->local_address();
      const auto started = std::chrono::steady_clock::now();
      auto result = co_await try_connect_relay(io, target, c.server_name, c.seconds);
      const auto took = std::chrono::steady_clock::now() - started;
      CO_ASSERT(!result);
      EXPECT_NE(result.error().text.find(c.error_part), std::string::npos) << result.error().text;
      // In the time-out case the whole text must match, the 1 s deadline must fire between 1 s and
      // 3 s, and at least one client datagram must have reached the silent socket.
      if (c.error_part == "deadline has elapsed") {
        EXPECT_EQ(result.error().text, "deadline has elapsed");
        EXPECT_GE(took, 1s);
        EXPECT_LT(took, 3s);
        EXPECT_GT(silent.available(), 0u);
      }
      // An invalid server name must be refused before any packet goes out; the 200 ms wait gives
      // any stray datagram time to arrive.
      if (c.server_name == "bad name") {
        co_await sleep_for(200ms);
        EXPECT_EQ(silent.available(), 0u);  // nothing was sent
      }
    }));
  }
}

enum class Form { relay, direct };

// Reads the client's first unidirectional stream to its end.
asio::awaitable<Result<std::vector<uint8_t>>> read_auth(quic::Connection& peer) {
  auto stream = co_await peer.accept_uni();
  if (!stream) co_return fail(stream.error());
  std::vector<uint8_t> all;
  std::vector<std::byte> buf(4096);
  // Capping the loop at 10000 reads of at most 4096 bytes turns a stream that keeps delivering
  // data into a "too many reads" failure instead of an unbounded loop.
  for (int i = 0; i < 10000; ++i) {
    auto n = co_await stream->read_some(buf);
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return all;
    for (std::size_t k = 0; k < *n; ++k) all.push_back(std::to_integer<uint8_t>(buf[k]));
  }
  co_return fail("too many reads");
}

// Turns both send paths into one Status; the direct form's error carries a kind and an inner
// error, and only the inner error is kept here.
asio::awaitable<Status> send_form(Form form, quic::Connection& conn, std::string_view token) {
  if (form == Form::relay) co_return co_await send_auth(conn, token);
  auto sent = co_await send_direct_auth(conn, token);
  if (!sent) co_return fail(sent.error().error);
  co_return Status{};
}

// The server endpoint is moved in next to both connection ends, so it stays alive as long as the
// Connected value does.
struct Connected {
  std::unique_ptr<quic::Endpoint> server_ep;
  RelayConnection client;
  std::shared_ptr<quic::Connection> peer;
};

// Connects a relay client to server_ep and then waits for the server to accept it; a client-side
// failure is reported with its text, while a failed accept just yields nullopt and the caller's
// CO_ASSERT fails.
asio::awaitable<std::optional<Connected>> connect(asio::any_io_executor io,
                                                  std::unique_ptr<quic::Endpoint> server_ep) {
  auto client = co_await try_connect_relay(io, server_ep->local_address(), "relay.test", 5);
  if (!client) {
    ADD_FAILURE() << client.error().text;
    co_return std::nullopt;
  }
  auto peer = co_await server_ep->accept();
  if (!peer) co_return std::nullopt;
  co_return Connected{std::move(server_ep), std::move(*client), std::move(*peer)};
}

// Lets character and numeric bytes mix in one list; each int is truncated to its low 8 bits.
std::vector<uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> v;
  for (int x : values) v.push_back(static_cast<uint8_t>(x));
  return v;
}

// The relay form is "HTUN1", the byte 0x43, a two-byte big-endian token length, then the token;
// the direct form is the same without 0x43. For "abc" the relay form is 5 + 1 + 2 + 3 = 11 bytes,
// and for a 65535-byte token the length bytes are FF FF and the total is 65543.
TEST_F(TransportTest, AuthenticationMessageLayouts) {
  const std::string long_token(65535, 'x');
  const std::string accented = "t\xC3\xA9st\xE2\x9C\x93";  // "tést✓": 5 characters, 8 bytes
  struct Case {
    const char* what;
    Form form;
    std::string token;
    std::vector<uint8_t> head;  // the message up to the token
    std::size_t total;
  } cases[] = {
      {"relay, 3 bytes", Form::relay, "abc", bytes({'H', 'T', 'U', 'N', '1', 0x43, 0, 3}), 11},
      {"direct, 3 bytes", Form::direct, "abc", bytes({'H', 'T', 'U', 'N', '1', 0, 3}), 10},
      {"relay, empty", Form::relay, "", bytes({'H', 'T', 'U', 'N', '1', 0x43, 0, 0}), 8},
      {"direct, empty", Form::direct, "", bytes({'H', 'T', 'U', 'N', '1', 0, 0}), 7},
      {"relay, non-ASCII", Form::relay, accented, bytes({'H', 'T', 'U', 'N', '1', 0x43, 0, 8}), 16},
      {"direct, non-ASCII", Form::direct, accented, bytes({'H', 'T', 'U', 'N', '1', 0, 8}), 15},
      {"relay, 65535 bytes", Form::relay, long_token,
       bytes({'H', 'T', 'U', 'N', '1', 0x43, 0xFF, 0xFF}), 65543},
      {"direct, 65535 bytes", Form::direct, long_token,
       bytes({'H', 'T', 'U', 'N', '1', 0xFF, 0xFF}), 65542},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(run_coroutine([&](asio::any_io_executor io) -> asio::awaitable<void> {
      auto pair = co_await connect(io, relay_server(io));
      CO_ASSERT(pair);
      auto sent = co_await send_form(c.form, *pair->client.connection, c.token);
      EXPECT_TRUE(sent) << sent.error().text;
      auto got = co_await read_auth(*pair->peer);
      CO_ASSERT(got);
      EXPECT_EQ(got->size(), c.total);
      // The expected message is the case's head followed by the raw token bytes.
      std::vector<uint8_t> expected = c.head;
      expected.insert(expected.end(), c.token.begin(), c.token.end());
      EXPECT_EQ(*got, expected);
    }));
  }
}

// 65536 is one past the largest length the two-byte field can hold, so both forms must refuse the
// token with "Token too long".
TEST_F(TransportTest, OverlongTokenIsRefusedBeforeAnyStream) {
  const std::string token(65536, 'x');
  for (Form form : {Form::relay, Form::direct}) {
    EXPECT_TRUE(run_coroutine([&](asio::any_io_executor io) -> asio::awaitable<void> {
      auto pair = co_await connect(io, relay_server(io));
      CO_ASSERT(pair);
      auto& conn = *pair->client.connection;
      if (form == Form::relay) {
        auto sent = co_await send_auth(conn, token);
        CO_ASSERT(!sent);
        EXPECT_EQ(sent.error().text, "Token too long");
      } else {
        auto sent = co_await send_direct_auth(conn, token);
        CO_ASSERT(!sent);
        // The direct form reports the kind other rather than stream_open, because it fails before
        // any stream is opened.
        EXPECT_EQ(sent.error().kind, DirectAuthError::Kind::other);
        EXPECT_EQ(sent.error().error.text, "Token too long");
      }
      // The first client-initiated unidirectional stream is still unused.
      auto next = co_await conn.open_uni();
      CO_ASSERT(next);
      // Client-initiated unidirectional stream ids run 2, 6, 10 and so on, so getting 2 back means
      // the refused send consumed no id.
      EXPECT_EQ(next->id(), 2);
    }));
  }
}

// Once the peer closes with code 5, both send forms must fail with exactly the connection's close
// text, and the direct form must blame the stream opening.
TEST_F(TransportTest, AuthOnAClosedConnection) {
  EXPECT_TRUE(run_coroutine([&](asio::any_io_executor io) -> asio::awaitable<void> {
    auto pair = co_await connect(io, relay_server(io));
    CO_ASSERT(pair);
    pair->peer->close(5, "go away");
    auto ended = co_await pair->client.connection->closed();
    EXPECT_EQ(ended.text, "closed by peer: code 5: go away");
    auto direct = co_await send_direct_auth(*pair->client.connection, "abc");
    CO_ASSERT(!direct);
    EXPECT_EQ(direct.error().kind, DirectAuthError::Kind::stream_open);
    EXPECT_EQ(direct.error().error.text, ended.text);
    auto relay = co_await send_auth(*pair->client.connection, "abc");
    CO_ASSERT(!relay);
    EXPECT_EQ(relay.error().text, ended.text);
  }));
}

// The peer reads the whole message and closes at once; awaiting both sides together with && checks
// that send_auth still reports success when the close follows the read.
TEST_F(TransportTest, PeerClosingRightAfterReadingStillCountsAsSent) {
  EXPECT_TRUE(run_coroutine([&](asio::any_io_executor io) -> asio::awaitable<void> {
    auto pair = co_await connect(io, relay_server(io));
    CO_ASSERT(pair);
    auto peer_side = [&]() -> asio::awaitable<Result<std::vector<uint8_t>>> {
      auto got = co_await read_auth(*pair->peer);
      pair->peer->close(1, "bad token");
      co_return got;
    };
    auto reading = peer_side();
    auto sending = send_auth(*pair->client.connection, "secret");
    auto [got, sent] = co_await (std::move(reading) && std::move(sending));
    EXPECT_TRUE(sent);
    CO_ASSERT(got);
    // "secret" in the relay form is 8 header bytes plus 6 token bytes, 14 in all.
    EXPECT_EQ(got->size(), 14u);
    auto ended = co_await pair->client.connection->closed();
    EXPECT_EQ(ended.text, "closed by peer: code 1: bad token");
  }));
}

}  // namespace
}  // namespace halvoren
