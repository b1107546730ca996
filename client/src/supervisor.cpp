/*
 * Runs the client's reconnect loop. Each attempt fetches a token, picks the direct or relay path,
 * connects, authenticates and runs the tunnel session until it ends. Every step prints its own
 * console line and returns a Failure: Retry carries the wait before the next attempt, and Fatal
 * carries an error that ends run_supervisor. Connected carries the endpoint and connection from
 * the connect step to authentication and the session, and its via_relay flag picks the
 * authentication form.
 */
#include "supervisor.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <variant>

#include "auth.hpp"
#include "control_api.hpp"
#include "network_watcher.hpp"
#include "path_choice.hpp"
#include "quic_config.hpp"
#include "relay.hpp"
#include "sys/console.hpp"
#include "tunnel_session.hpp"

namespace halvoren {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Passed to try_connect_relay as a count of seconds, unlike the direct limit below, which is a
// duration.
constexpr unsigned kRelayHandshakeSeconds = 15;
constexpr auto kDirectHandshakeLimit = 10s;
constexpr auto kGatewayPollInterval = 3s;
constexpr const char* kHomeServerName = "localhost";

asio::awaitable<void> wait_for(std::chrono::seconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

void print(const std::vector<ConsoleLine>& lines) {
  for (const auto& line : lines) {
    if (line.stream == ConsoleLine::Stream::out) {
      console::out(line.text);
    } else {
      console::err(line.text);
    }
  }
}

// A connection with the endpoint that carries it, and which authentication form it needs.
struct Connected {
  std::unique_ptr<quic::Endpoint> endpoint;
  std::shared_ptr<quic::Connection> connection;
  bool via_relay = false;
};

// How a failed step goes on: its line is printed, then a wait before the next attempt; or the
// process ends with the error.
struct Retry {
  std::chrono::seconds delay;
};
struct Fatal {
  Error error;
};
using Failure = std::variant<Retry, Fatal>;

asio::awaitable<Status> handshake_within(quic::Connection& connection,
                                         std::chrono::steady_clock::duration limit) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  // Races the handshake against the timer with asio's || operator, which cancels whichever is
  // still running. Index 1 of the result means the timer finished first, and it is reported as an
  // elapsed deadline.
  auto outcome = co_await (connection.handshake() || deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return fail("deadline has elapsed");
  co_return std::get<0>(std::move(outcome));
}

Connected from_relay(RelayConnection relay) {
  return Connected{std::move(relay.endpoint), std::move(relay.connection), true};
}

asio::awaitable<std::expected<Connected, Failure>> connect_relay(Runtime& runtime,
                                                                 const ClientSettings& settings,
                                                                 const SocketAddress& target) {
  console::out("🔌 Connecting to relay at " + format_socket_address(target) + "...");
  auto relay = co_await try_connect_relay(runtime.workers().get_executor(), target,
                                          settings.relay_hostname, kRelayHandshakeSeconds);
  if (!relay) {
    console::err("❌ Relay connection failed: " + relay.error().text + ". Retrying in 10s...");
    co_return std::unexpected(Retry{10s});
  }
  console::out("✅ Connected to relay server!");
  co_return from_relay(std::move(*relay));
}

asio::awaitable<Result<Connected>> connect_home(const SocketAddress& target,
                                                std::unique_ptr<quic::Endpoint>& endpoint) {
  // `endpoint` is taken by reference and moved into the result only on success, so after a failure
  // the caller still owns it.
  auto connection = endpoint->connect(target, kHomeServerName);
  if (!connection) co_return fail(connection.error());
  auto shaken = co_await handshake_within(**connection, kDirectHandshakeLimit);
  if (!shaken) co_return fail(shaken.error());
  co_return Connected{std::move(endpoint), std::move(*connection), false};
}

asio::awaitable<std::expected<Connected, Failure>> connect_direct(Runtime& runtime,
                                                                  const ClientSettings& settings,
                                                                  const SocketAddress& target) {
  console::out("🔌 Attempting direct connection to " + format_socket_address(target) + "...");
  auto endpoint = quic::Endpoint::bind_client(runtime.workers().get_executor());
  if (!endpoint) {
    console::err("❌ Failed to create QUIC endpoint: " + endpoint.error().text + ". Retrying...");
    co_return std::unexpected(Retry{5s});
  }
  auto config = configure_client(std::nullopt);
  // A client configuration that cannot be built is the only Fatal in this file; every other
  // failure retries.
  if (!config) co_return std::unexpected(Fatal{config.error()});
  (*endpoint)->set_default_client_config(std::move(*config));

  auto direct = co_await connect_home(target, *endpoint);
  if (direct) {
    console::out("✅ Direct connection established!");
    co_return std::move(*direct);
  }
  console::out("❌ Direct connection failed: " + direct.error().text + ". Trying relay...");
  // The failed direct endpoint is released before the relay attempt creates its own.
  endpoint->reset();
  // The fallback always uses the configured relay address, whatever the answer suggested.
  auto relay = co_await try_connect_relay(runtime.workers().get_executor(), settings.relay_addr,
                                          settings.relay_hostname, kRelayHandshakeSeconds);
  if (!relay) {
    console::err("❌ Relay connection also failed: " + relay.error().text + ". Retrying in 10s...");
    co_return std::unexpected(Retry{10s});
  }
  console::out("✅ Connected to relay server!");
  co_return from_relay(std::move(*relay));
}

asio::awaitable<std::optional<Failure>> authenticate(quic::Connection& connection,
                                                     const std::string& token, bool via_relay) {
  std::optional<Error> failed;
  if (via_relay) {
    auto sent = co_await send_auth(connection, token);
    if (!sent) failed = sent.error();
  } else {
    auto sent = co_await send_direct_auth(connection, token);
    // A stream that cannot be opened gets its own message. Other direct failures, like relay ones,
    // reach the shared message below, and every case waits 5s.
    if (!sent && sent.error().kind == DirectAuthError::Kind::stream_open) {
      console::err("❌ Failed to open auth stream: " + sent.error().error.text + ". Retrying...");
      co_return Retry{5s};
    }
    if (!sent) failed = sent.error().error;
  }
  if (failed) {
    console::err("❌ Authentication failed: " + failed->text + ". Retrying...");
    co_return Retry{5s};
  }
  console::out("🔐 Authentication sent successfully");
  co_return std::nullopt;
}

// One attempt, from the token to the end of its session. Returns the wait before the next one.
asio::awaitable<Failure> run_attempt(Runtime& runtime, const ClientSettings& settings,
                                     const std::shared_ptr<PinnedServer>& pinned_server) {
  console::out("🔄 Starting connection attempt...");
  // A token failure retries after 10s, before any path or network step.
  auto token = co_await fetch_jwt_token(runtime.blocking(), settings.api_base, settings.device_key);
  if (!token) {
    console::err("❌ Failed to get JWT token: " + token.error().text + ". Retrying in 10s...");
    co_return Retry{10s};
  }

  PathChoice path;
  if (settings.manual_server) {
    path = manual_path(*settings.manual_server);
  } else {
    auto home =
        co_await discover_home_ip(runtime.blocking(), settings.api_base, settings.device_key);
    // Without a manual server, the path comes from the home address lookup together with the
    // configured relay address.
    path = choose_path(home, settings.relay_addr);
  }
  print(path.lines);

  std::expected<Connected, Failure> connected;
  if (path.kind == PathChoice::Kind::relay) {
    connected = co_await connect_relay(runtime, settings, path.target);
  } else {
    connected = co_await connect_direct(runtime, settings, path.target);
  }
  if (!connected) co_return connected.error();

  auto refused = co_await authenticate(*connected->connection, *token, connected->via_relay);
  if (refused) co_return *refused;

  Status ended;
  {
    // The watcher lives only in this block, so it is destroyed as soon as run_tunnel returns,
    // before the message and the wait. It gets the connection and get_default_gateway with a 3s
    // poll interval.
    NetworkWatcher watcher(runtime.workers().get_executor(), connected->connection,
                           get_default_gateway, kGatewayPollInterval);
    ended =
        co_await run_tunnel(runtime, connected->connection, settings.device_key, settings.api_base,
                            settings.interface_name, settings.interface_address, pinned_server);
  }
  if (ended) {
    console::out("🔁 Tunnel session ended. Reconnecting in 5s...");
  } else {
    console::err("❌ Tunnel error: " + ended.error().text + ". Reconnecting in 5s...");
  }
  // A session that ends cleanly and one that fails both wait 5s before the next attempt.
  co_return Retry{5s};
}

}  // namespace

asio::awaitable<Error> run_supervisor(Runtime& runtime, const ClientSettings& settings,
                                      std::shared_ptr<PinnedServer> pinned_server) {
  for (;;) {
    // Loops without end; it returns only when an attempt yields Fatal, whose error becomes the
    // result.
    Failure next = co_await run_attempt(runtime, settings, pinned_server);
    if (auto* fatal = std::get_if<Fatal>(&next)) co_return fatal->error;
    co_await wait_for(std::get<Retry>(next).delay);
  }
}

}  // namespace halvoren
