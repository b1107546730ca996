// QUIC adapter over loopback: handshakes, certificate checks, streams, closing, timers.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>
#include <variant>

#include "loopback.hpp"
#include "quic/quic.hpp"
#include "quic/tls_priority.hpp"
#include "test_support.hpp"
#include "tls/server_cert_policy.hpp"

namespace halvoren::quic {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using asio::experimental::as_tuple;
using testbed::run_coroutine;
using testbed::sleep_for;

// Awaits an operation returning Status/Result and stops the test coroutine on failure.
#define CO_ASSERT_OK(op)                                    \
  {                                                         \
    auto result_ = co_await op;                             \
    if (!result_) {                                         \
      ADD_FAILURE() << #op << ": " << result_.error().text; \
      co_return;                                            \
    }                                                       \
  }

// Stops the test coroutine with co_return, because ASSERT_* cannot be used in a coroutine.
#define CO_ASSERT(cond)                             \
  if (!(cond)) {                                    \
    ADD_FAILURE() << "assertion failed: " << #cond; \
    co_return;                                      \
  }

// Builds deterministic pseudo-random bytes from the top byte of a linear congruential state. The
// same size and seed always give the same bytes, so each end can rebuild the expected data.
std::vector<std::byte> pattern(std::size_t n, unsigned seed) {
  std::vector<std::byte> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = std::byte(x >> 24);
  }
  return v;
}

class QuicTest : public ::testing::Test {
 protected:
  // certs_ holds the normal certificates with two server names. other_ca_ holds a second set whose
  // ca.pem is used as the only anchor in the untrusted-CA case.
  static void SetUpTestSuite() {
    certs_ = new testbed::TempDir();
    other_ca_ = new testbed::TempDir();
    ASSERT_TRUE(testbed::make_test_certs(certs_->path(), {"localhost", "relay.test"}));
    ASSERT_TRUE(testbed::make_test_certs(other_ca_->path(), {"localhost"}));
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete other_ca_;
  }

  static ServerConfig server_config(std::vector<std::string> alpn = {}, TransportSettings t = {}) {
    return ServerConfig{certs_->file("server.pem"), certs_->file("server-key.pem"), std::move(alpn),
                        t};
  }
  static std::unique_ptr<Endpoint> server(asio::any_io_executor io,
                                          std::vector<std::string> alpn = {},
                                          TransportSettings t = {}) {
    // Port 0 lets the system pick a free port; tests read it back with local_address. On failure,
    // the function records it and returns nullptr.
    auto ep = Endpoint::bind_server(io, SocketAddress(asio::ip::make_address("127.0.0.1"), 0),
                                    server_config(std::move(alpn), t));
    EXPECT_TRUE(ep) << ep.error().text;
    return ep ? std::move(*ep) : nullptr;
  }
  static std::unique_ptr<Endpoint> client(asio::any_io_executor io,
                                          std::optional<std::string> alpn = {},
                                          TransportSettings t = {},
                                          const testbed::TempDir* ca = nullptr) {
    // The client trusts only the ca.pem of the chosen directory, which is certs_ unless ca is
    // given.
    auto policy = tls::ServerCertPolicy::with_anchors({(ca ? ca : certs_)->file("ca.pem")}, false);
    EXPECT_TRUE(policy);
    auto config = ClientConfig::create(std::move(alpn), *policy, t);
    EXPECT_TRUE(config);
    auto ep = Endpoint::bind_client(io);
    EXPECT_TRUE(ep);
    (*ep)->set_default_client_config(std::move(*config));
    return std::move(*ep);
  }

  static testbed::TempDir* certs_;
  static testbed::TempDir* other_ca_;
};
testbed::TempDir* QuicTest::certs_ = nullptr;
testbed::TempDir* QuicTest::other_ca_ = nullptr;

// Client and server connected over loopback, both handshakes done.
struct Pair {
  // Keeps the endpoints alive with the connections, because dropping an endpoint ends its
  // connections.
  std::unique_ptr<Endpoint> server_ep, client_ep;
  std::shared_ptr<Connection> client, server;
};

TEST(InitialCipherSuite, NeedsAes128Gcm) {
  struct Case {
    std::string priority;
    bool ok;
  } cases[] = {
      {std::string(kTlsPriority), true},
      {"NORMAL", true},
      {"NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM:+CHACHA20-POLY1305", false},
      {"not a priority string", false},
  };
  for (const auto& c : cases) {
    auto result = check_initial_cipher_suite(c.priority);
    EXPECT_EQ(result.has_value(), c.ok) << c.priority;
    if (!result) {
      EXPECT_EQ(result.error().text, "no initial cipher suite found");
    }
  }
}

TEST_F(QuicTest, AlpnIsOfferedAndSelected) {
  struct Case {
    std::optional<std::string> offered;
    std::vector<std::string> server_list;
    // An empty string means a connection made without ALPN.
    std::string negotiated;  // "!" when the client must give up
  } cases[] = {
      {std::nullopt, {}, ""},
      {std::nullopt, {"halvoren-relay"}, ""},
      {"halvoren-relay", {"halvoren-relay"}, "halvoren-relay"},
      {"halvoren-relay", {"h3", "halvoren-relay"}, "halvoren-relay"},
      // The server goes on without ALPN; the client gives up, as QUIC requires.
      {"halvoren-relay", {"h3"}, "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered.value_or("(none)"));
    EXPECT_TRUE(run_coroutine([&](asio::any_io_executor io) -> asio::awaitable<void> {
      auto server_ep = server(io, c.server_list);
      auto client_ep = client(io, c.offered);
      auto conn = client_ep->connect(server_ep->local_address(), "localhost");
      CO_ASSERT(conn);
      auto hs = co_await (*conn)->handshake();
      if (c.negotiated == "!") {
        CO_ASSERT(!hs);
        EXPECT_EQ(hs.error().text,
                  "TLS handshake failed: the server selected no application protocol");
        co_return;
      }
      CO_ASSERT(hs);
      auto accepted = co_await server_ep->accept();
      CO_ASSERT(accepted);
      EXPECT_EQ((*accepted)->negotiated_alpn(), c.negotiated);
      EXPECT_EQ((*conn)->negotiated_alpn(), c.negotiated);
      EXPECT_EQ((*accepted)->server_name(), "localhost");
      EXPECT_EQ((*conn)->remote_address(), server_ep->local_address());
      EXPECT_EQ(format_ip((*accepted)->remote_address().address()), "127.0.0.1");
    }));
  }
}

TEST_F(QuicTest, ServerCertificateMustChainAndNameTheServer) {
  struct Case {
    const char* what;
    std::string server_name;
    bool other_ca;
    // Empty means the handshake must succeed; otherwise this text must appear in the error.
    std::string error_part;
  } cases[] = {
      {"name not in certificate", "other.test", false, "is not valid for \"other.test\""},
      {"untrusted CA", "localhost", true, "certificate verification failed"},
      {"second name in certificate", "relay.test", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(run_coroutine([&](asio::any_io_executor io) -> asio::awaitable<void> {
      auto server_ep = server(io);
      auto client_ep = client(io, std::nullopt, {}, c.other_ca ? other_ca_ : nullptr);
      auto conn = client_ep->connect(server_ep->local_address(), c.server_name);
      CO_ASSERT(conn);
      auto hs = co_await (*conn)->handshake();
      if (c.error_part.empty()) {
        EXPECT_TRUE(hs) << hs.error().text;
        co_return;
      }
      CO_ASSERT(!hs);
      EXPECT_NE(hs.error().text.find(c.error_part), std::string::npos) << hs.error().text;
      EXPECT_NE(hs.error().text.find("TLS handshake failed"), std::string::npos) << hs.error().text;
      // A failed handshake must leave the connection closed, not half open.
      EXPECT_TRUE((*conn)->is_closed());
    }));
  }
}

TEST_F(QuicTest, PolicyChecksValidityAgainstTheGivenTime) {
  auto policy = tls::ServerCertPolicy::with_anchors({certs_->file("ca.pem")}, false);
  ASSERT_TRUE(policy);
  // Read the server certificate (PEM) as DER.
  std::string pem;
  {
    std::FILE* f = std::fopen(certs_->file("server.pem").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) pem.append(buf, n);
    std::fclose(f);
  }
  auto begin = pem.find("-----BEGIN CERTIFICATE-----");
  auto end = pem.find("-----END CERTIFICATE-----");
  ASSERT_NE(end, std::string::npos);
  std::string b64;
  // 27 is the length of the BEGIN marker; whitespace is dropped so that only base64 characters
  // remain.
  for (char ch : pem.substr(begin + 27, end - begin - 27)) {
    if (!std::isspace(static_cast<unsigned char>(ch))) b64 += ch;
  }
  tls::DerCertificate der;
  uint32_t acc = 0;
  int bits = 0;
  // Decodes base64 by collecting 6 bits per character and emitting a byte each time at least 8
  // bits are held. It stops at the first padding character.
  for (char ch : b64) {
    if (ch == '=') break;
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    acc = (acc << 6) | static_cast<uint32_t>(alphabet.find(ch));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      der.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  std::vector<tls::DerCertificate> chain{der};
  const std::time_t now = std::time(nullptr);
  EXPECT_TRUE(policy->get()->verify_server_certificate(chain, "localhost", now));
  // The test expects a check 60 days ahead to be expired and one a day back to be not yet valid.
  // These hold only while the generated certificates start near now and run for less than 60 days.
  auto expired = policy->get()->verify_server_certificate(chain, "localhost", now + 60L * 86400);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text, "certificate verification failed: certificate has expired");
  auto early = policy->get()->verify_server_certificate(chain, "localhost", now - 86400);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text, "certificate verification failed: certificate is not yet valid");
  EXPECT_FALSE(policy->get()->supported_signature_schemes().empty());
}

TEST_F(QuicTest, InvalidServerNameFailsWithoutSendingAnything) {
  // Each name breaks a hostname rule: empty, a space, a hyphen at either end of a label, an empty
  // label, an underscore, a 64-character label (one over the 63 allowed), or a non-ASCII letter.
  for (std::string name : std::vector<std::string>{"", "bad name", "-lead.test", "trail-.test",
                                                   "a..b", "under_score.test",
                                                   std::string(64, 'x') + ".test", "ümlaut.test"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(run_coroutine([&](asio::any_io_executor io) -> asio::awaitable<void> {
      asio::ip::udp::socket silent(io, SocketAddress(asio::ip::make_address("127.0.0.1"), 0));
      auto client_ep = client(io);
      auto conn = client_ep->connect(silent.local_endpoint(), name);
      CO_ASSERT(!conn);
      EXPECT_EQ(conn.error().text, "invalid server name: " + name);
      // Waits so that a packet sent by mistake would have time to arrive at the silent socket.
      co_await sleep_for(200ms);
      EXPECT_EQ(silent.available(), 0u);
    }));
  }
}

TEST_F(QuicTest, ValidNamesAndIpLiteralsAreAccepted) {
  EXPECT_TRUE(run_coroutine([&](asio::any_io_executor io) -> asio::awaitable<void> {
    auto client_ep = client(io);
    // Nothing listens on port 9. Connect only validates the name and creates the connection; no
    // handshake is awaited.
    SocketAddress nowhere(asio::ip::make_address("127.0.0.1"), 9);
    for (const char* name :
         {"localhost", "relay.halvoren.example", "a-b.c1.test", "127.0.0.1", "::1"}) {
      auto conn = client_ep->connect(nowhere, name);
      EXPECT_TRUE(conn) << name;
      // Closed at once so the connection does not go on sending to the empty port.
      if (conn) (*conn)->close(0, "");
    }
    co_return;
  }));
}

TEST_F(QuicTest, CancelledHandshakeLeavesTheConnectionUsable) {
  EXPECT_TRUE(run_coroutine([&](asio::any_io_executor io) -> asio::awaitable<void> {
    asio::ip::udp::socket silent(io, SocketAddress(asio::ip::make_address("127.0.0.1"), 0));
    auto client_ep = client(io);
    auto conn = client_ep->connect(silent.local_endpoint(), "localhost");
    CO_ASSERT(conn);
    asio::steady_timer timer(io, 300ms);
    auto started = std::chrono::steady_clock::now();
    // The handshake races a 300 ms timer. Index 0 means the timer won and the handshake was
    // cancelled, as expected against a peer that never answers.
    auto wait = timer.async_wait(as_tuple(asio::use_awaitable));
    auto hs = (*conn)->handshake();
    auto outcome = co_await (std::move(wait) || std::move(hs));
    EXPECT_EQ(outcome.index(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_FALSE((*conn)->is_closed());
    // The initial packet still reached the silent socket before the cancellation.
    EXPECT_GT(silent.available(), 0u);  // the initial packet went out
  }));
}

// The optional via address lets the client connect through a forwarder instead of straight to the
// server.
asio::awaitable<std::optional<Pair>> connect_pair(asio::any_io_executor io,
                                                  std::unique_ptr<Endpoint> server_ep,
                                                  std::unique_ptr<Endpoint> client_ep,
                                                  std::optional<SocketAddress> via = {}) {
  auto conn = client_ep->connect(via.value_or(server_ep->local_address()), "localhost");
  if (!conn) co_return std::nullopt;
  auto hs = co_await (*conn)->handshake();
  if (!hs) {
    ADD_FAILURE() << hs.error().text;
    co_return std::nullopt;
  }
  auto accepted = co_await server_ep->accept();
  if (!accepted) co_return std::nullopt;
  (void)io;
  co_return Pair{std::move(server_ep), std::move(client_ep), std::move(*conn),
                 std::move(*accepted)};
}

// Reads until read_some returns 0, which means the peer finished the stream. The iteration cap
// turns a stream that never ends into an error instead of an endless loop.
asio::awaitable<Result<std::vector<std::byte>>> read_to_end(RecvStream& recv) {
  std::vector<std::byte> all;
  std::vector<std::byte> buf(70000);
  for (int i = 0; i < 1'000'000; ++i) {
    auto n = co_await recv.read_some(buf);
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return all;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return fail("too many reads");
}

// Writes in chunks of varying size, then finishes.
asio::awaitable<Status> write_chunked(SendStream& send, std::span<const std::byte> data) {
  // The chunk sizes are used in turn, so writes of 1, 2, 1400, 65536, 7 and 300000 bytes repeat
  // until the data runs out. The last chunk is cut to what is left.
  const std::size_t sizes[] = {1, 2, 1400, 65536, 7, 300000};
  std::size_t off = 0;
  for (std::size_t i = 0; off < data.size(); ++i) {
    const std::size_t n = std::min(sizes[i % std::size(sizes)], data.size() - off);
    if (auto ok = co_await send.write_all(data.subspan(off, n)); !ok) co_return ok;
    off += n;
  }
  co_return co_await send.finish();
}

TEST_F(QuicTest, BidiStreamCarriesMegabytesBothWays) {
  EXPECT_TRUE(run_coroutine(
      [&](asio::any_io_executor io) -> asio::awaitable<void> {
        auto pair = co_await connect_pair(io, server(io), client(io));
        CO_ASSERT(pair);
        // The odd sizes keep the stream's end from lining up with any chunk boundary.
        const auto up = pattern(12 * 1024 * 1024 + 13, 1);
        const auto down = pattern(9 * 1024 * 1024 + 5, 2);
        auto client_side = [&]() -> asio::awaitable<void> {
          auto stream = co_await pair->client->open_bidi();
          CO_ASSERT(stream);
          auto sent = co_await write_chunked(stream->send, up);
          EXPECT_TRUE(sent) << sent.error().text;
          auto got = co_await read_to_end(stream->recv);
          CO_ASSERT(got);
          EXPECT_TRUE(*got == down) << "downstream bytes differ, size " << got->size();
        };
        auto server_side = [&]() -> asio::awaitable<void> {
          auto stream = co_await pair->server->accept_bidi();
          CO_ASSERT(stream);
          auto writer = write_chunked(stream->send, down);
          auto reader = read_to_end(stream->recv);
          // The server writes and reads at the same time, so neither direction stalls waiting for
          // the other to be read.
          auto [sent, got] = co_await (std::move(writer) && std::move(reader));
          EXPECT_TRUE(sent);
          CO_ASSERT(got);
          EXPECT_TRUE(*got == up) << "upstream bytes differ, size " << got->size();
        };
        auto a = client_side();
        auto b = server_side();
        co_await (std::move(a) && std::move(b));
      },
      60s, 2));
}

// The tunnel's pattern: a 2-byte length, then the packet, echoed back, with the io_context run
// by two threads so the application and the endpoints really run side by side.
TEST_F(QuicTest, FramedEchoAcrossThreads) {
  EXPECT_TRUE(run_coroutine(
      [&](asio::any_io_executor io) -> asio::awaitable<void> {
        auto pair = co_await connect_pair(io, server(io), client(io));
        CO_ASSERT(pair);
        constexpr int kFrames = 3000;
        std::vector<std::vector<std::byte>> frames;
        // Sizes run from 1 to 1400 bytes. For example, i = 0 gives 1, and i = 1 gives 1 + 7919 %
        // 1400 = 920.
        for (int i = 0; i < kFrames; ++i) frames.push_back(pattern(1 + (i * 7919) % 1400, i));
        auto write_frame = [](SendStream& send,
                              std::span<const std::byte> frame) -> asio::awaitable<Status> {
          // The length goes first, as two big-endian bytes; frames over 65535 bytes are never
          // built here.
          const std::byte header[2] = {std::byte(frame.size() >> 8),
                                       std::byte(frame.size() & 0xff)};
          if (auto ok = co_await send.write_all(header); !ok) co_return ok;
          co_return co_await send.write_all(frame);
        };
        auto read_frame = [](RecvStream& recv) -> asio::awaitable<Result<std::vector<std::byte>>> {
          std::byte header[2];
          if (auto ok = co_await recv.read_exact(header); !ok) co_return fail(ok.error());
          std::vector<std::byte> frame((std::to_integer<std::size_t>(header[0]) << 8) |
                                       std::to_integer<std::size_t>(header[1]));
          if (auto ok = co_await recv.read_exact(frame); !ok) co_return fail(ok.error());
          co_return frame;
        };
        auto stream = co_await pair->client->open_bidi();
        CO_ASSERT(stream);
        // The echo handles one frame at a time, while producing and consuming run at once, so
        // echoed data is drained while frames are still being sent.
        auto echo = [&]() -> asio::awaitable<void> {
          auto peer = co_await pair->server->accept_bidi();
          CO_ASSERT(peer);
          for (int i = 0; i < kFrames; ++i) {
            auto frame = co_await read_frame(peer->recv);
            CO_ASSERT(frame);
            auto sent = co_await write_frame(peer->send, *frame);
            CO_ASSERT(sent);
          }
          // Dropping an unfinished stream would reset it and lose what is still in flight.
          auto finished = co_await peer->send.finish();
          EXPECT_TRUE(finished);
        };
        auto produce = [&]() -> asio::awaitable<void> {
          for (const auto& frame : frames) {
            auto sent = co_await write_frame(stream->send, frame);
            CO_ASSERT(sent);
          }
        };
        auto consume = [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kFrames; ++i) {
            auto frame = co_await read_frame(stream->recv);
            CO_ASSERT(frame);
            CO_ASSERT(*frame == frames[static_cast<std::size_t>(i)]);
          }
        };
        auto a = echo();
        auto b = produce();
        auto c = consume();
        co_await (std::move(a) && std::move(b) && std::move(c));
      },
      60s, 2));
}

TEST_F(QuicTest, OpeningWaitsForStreamCredit) {
  EXPECT_TRUE(run_coroutine([&](asio::any_io_executor io) -> asio::awaitable<void> {
    auto pair = co_await connect_pair(io, server(io), client(io));
    CO_ASSERT(pair);
    // The peer allows 100 unidirectional streams at a time.
    std::vector<SendStream> streams;
    // All 100 opens succeed at once because the peer allows 100 unidirectional streams at a time.
    for (int i = 0; i < 100; ++i) {
      auto s = co_await pair->client->open_uni();
      CO_ASSERT(s);
      streams.push_back(std::move(*s));
    }
    asio::steady_timer timer(io, 200ms);
    auto wait = timer.async_wait(as_tuple(asio::use_awaitable));
    auto blocked = pair->client->open_uni();
    // Index 0 means the 101st open was still waiting for credit when the timer fired.
    auto outcome = co_await (std::move(wait) || std::move(blocked));
    EXPECT_EQ(outcome.index(), 0u);  // no credit: still waiting when the timer fired
    for (auto& s : streams) CO_ASSERT_OK(s.finish());
    auto more = co_await pair->client->open_uni();  // finished streams give credit back
    CO_ASSERT(more);
    // QUIC numbers client-initiated unidirectional streams 2, 6, 10 and so on. The 101st stream
    // therefore gets 2 + 4 * 100 = 402.
    EXPECT_EQ(more->id(), 2 + 4 * 100);
  }));
}

TEST_F(QuicTest, ReadsEndOnFinResetAndConnectionLoss) {
  enum class End { fin_short, fin_some, reset, conn_close, dropped_sender };
  struct Case {
    const char* what;
    End end;
    std::string error_part;  // empty: read_some returns 0
  } cases[] = {
      {"read_exact past FIN", End::fin_short, "stream finished"},
      {"read_some at FIN", End::fin_some, ""},
      {"reset by peer", End::reset, "stream reset by peer (code 9)"},
      {"connection closed by peer", End::conn_close, "closed by peer: code 3: bye"},
      {"unfinished sender dropped", End::dropped_sender, "stream reset by peer (code 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(run_coroutine([&](asio::any_io_executor io) -> asio::awaitable<void> {
      auto pair = co_await connect_pair(io, server(io), client(io));
      CO_ASSERT(pair);
      auto send = co_await pair->client->open_uni();
      CO_ASSERT(send);
      const auto hello = pattern(5, 3);
      CO_ASSERT_OK(send->write_all(hello));
      auto recv = co_await pair->server->accept_uni();
      CO_ASSERT(recv);
      std::vector<std::byte> first(5);
      // The first five bytes are read before the stream is ended, so each case tests only how the
      // end is reported.
      CO_ASSERT_OK(recv->read_exact(first));
      EXPECT_TRUE(first == hello);
      switch (c.end) {
        case End::fin_short:
        case End::fin_some:
          CO_ASSERT(co_await send->finish());
          break;
        case End::reset:
          send->reset(9);
          break;
        case End::conn_close:
          pair->client->close(3, "bye");
          break;
        case End::dropped_sender:
          *send = SendStream();
          break;
      }
      std::vector<std::byte> buf(10);
      // Asks for 10 bytes when only FIN is left, so read_exact must fail instead of returning a
      // short read.
      if (c.end == End::fin_short) {
        auto r = co_await recv->read_exact(buf);
        CO_ASSERT(!r);
        EXPECT_EQ(r.error().text, c.error_part);
        co_return;
      }
      auto r = co_await recv->read_some(buf);
      if (c.error_part.empty()) {
        CO_ASSERT(r);
        EXPECT_EQ(*r, 0u);
      } else {
        CO_ASSERT(!r);
        EXPECT_EQ(r.error().text, c.error_part);
      }
    }));
  }
}

TEST_F(QuicTest, DroppedReceiverStopsTheSender) {
  EXPECT_TRUE(run_coroutine([&](asio::any_io_executor io) -> asio::awaitable<void> {
    auto pair = co_await connect_pair(io, server(io), client(io));
    CO_ASSERT(pair);
    auto send = co_await pair->client->open_uni();
    CO_ASSERT(send);
    const auto chunk = pattern(1000, 4);
    CO_ASSERT_OK(send->write_all(chunk));
    {
      // The receiving stream is dropped at the end of this block, so the peer is asked to stop
      // sending.
      auto recv = co_await pair->server->accept_uni();
      CO_ASSERT(recv);
    }
    Status last;
    // Writes keep going, up to 200 times with 10 ms between them, until the stop reaches the
    // sender. last starts out as success.
    for (int i = 0; i < 200 && last; ++i) {
      last = co_await send->write_all(chunk);
      co_await sleep_for(10ms);
    }
    CO_ASSERT(!last);
    EXPECT_EQ(last.error().text, "stream stopped by peer (code 0)");
    // A stopped stream must not take the connection down with it.
    EXPECT_FALSE(pair->client->is_closed());
  }));
}

TEST_F(QuicTest, CloseCarriesCodeAndReasonToThePeer) {
  EXPECT_TRUE(run_coroutine([&](asio::any_io_executor io) -> asio::awaitable<void> {
    auto pair = co_await connect_pair(io, server(io), client(io));
    CO_ASSERT(pair);
    // From another thread, as the interrupt handler does.
    std::thread closer([c = pair->client] { c->close(42, "network changed"); });
    closer.join();
    auto seen = co_await pair->server->closed();
    EXPECT_EQ(seen.text, "closed by peer: code 42: network changed");
    EXPECT_NE(pair->server->error_text().find("network changed"), std::string::npos);
    EXPECT_TRUE(pair->server->is_closed());
    auto own = co_await pair->client->closed();
    // The closing side reports the same code and reason, marked as a local close.
    EXPECT_EQ(own.text, "closed locally: code 42: network changed");
    auto late = co_await pair->client->open_uni();
    EXPECT_FALSE(late);
  }));
}

TEST_F(QuicTest, CancelledReadLeavesTheStreamUsable) {
  EXPECT_TRUE(run_coroutine([&](asio::any_io_executor io) -> asio::awaitable<void> {
    auto pair = co_await connect_pair(io, server(io), client(io));
    CO_ASSERT(pair);
    auto stream = co_await pair->client->open_bidi();
    CO_ASSERT(stream);
    const auto ping = pattern(4, 5);
    CO_ASSERT_OK(stream->send.write_all(ping));
    auto peer = co_await pair->server->accept_bidi();
    CO_ASSERT(peer);
    std::vector<std::byte> buf(4);
    asio::steady_timer timer(io, 100ms);
    auto wait = timer.async_wait(as_tuple(asio::use_awaitable));
    auto read = stream->recv.read_some(buf);
    // The peer has not written yet, so the timer wins. The cancelled read must not consume or lose
    // the data written next.
    auto outcome = co_await (std::move(wait) || std::move(read));
    EXPECT_EQ(outcome.index(), 0u);
    CO_ASSERT_OK(peer->send.write_all(ping));
    CO_ASSERT_OK(stream->recv.read_exact(buf));
    EXPECT_TRUE(buf == ping);
  }));
}

TEST_F(QuicTest, DroppingTheEndpointEndsItsConnections) {
  EXPECT_TRUE(run_coroutine([&](asio::any_io_executor io) -> asio::awaitable<void> {
    auto pair = co_await connect_pair(io, server(io), client(io));
    CO_ASSERT(pair);
    auto client_conn = pair->client;
    // Only the client endpoint is dropped; the connection object stays alive through client_conn.
    pair->client_ep.reset();
    auto own = co_await client_conn->closed();
    EXPECT_EQ(own.text, "endpoint closed");
    auto seen = co_await pair->server->closed();
    // The peer sees an application close with code 0 and no reason.
    EXPECT_EQ(seen.text, "closed by peer: code 0");
  }));
}

TEST_F(QuicTest, IdleTimeoutAndKeepAlive) {
  // Short settings; the real 15 s / 30 s run in the slow transport tests.
  const TransportSettings quiet{0ms, 800ms};
  // Both settings use an 800 ms idle timeout. Only the client with the 250 ms setting sends
  // keep-alives often enough to stay inside it.
  const TransportSettings chatty{250ms, 800ms};
  EXPECT_TRUE(run_coroutine(
      [&](asio::any_io_executor io) -> asio::awaitable<void> {
        auto with_keep_alive =
            co_await connect_pair(io, server(io, {}, quiet), client(io, {}, chatty));
        CO_ASSERT(with_keep_alive);
        auto server_ep = server(io, {}, quiet);
        testbed::UdpForwarder forwarder(io, server_ep->local_address());
        auto silent = co_await connect_pair(io, std::move(server_ep), client(io, {}, chatty),
                                            forwarder.address());
        CO_ASSERT(silent);
        // Once the forwarder drops every packet, keep-alives no longer arrive, so the connection
        // goes idle.
        forwarder.set_dropping(true);
        const auto started = std::chrono::steady_clock::now();
        auto ended = co_await silent->client->closed();
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(ended.text, "connection idle time-out");
        // The bounds allow for timer slack around the 800 ms timeout.
        EXPECT_GE(took, 700ms);
        EXPECT_LT(took, 3s);
        // By now the direct pair has been idle past the timeout several times over. It stays open
        // only because of keep-alives.
        co_await sleep_for(1500ms);
        EXPECT_FALSE(with_keep_alive->client->is_closed()) << with_keep_alive->client->error_text();
        EXPECT_FALSE(with_keep_alive->server->is_closed()) << with_keep_alive->server->error_text();
      },
      20s));
}

}  // namespace
}  // namespace halvoren::quic
