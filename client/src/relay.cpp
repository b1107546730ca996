/*
 * Opens a QUIC connection to the relay on its own client endpoint and races the handshake against
 * a timer. The endpoint and the connection are handed back together only after the handshake
 * succeeds in time.
 */
#include "relay.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <variant>

#include "quic_config.hpp"

namespace halvoren {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<Result<RelayConnection>> try_connect_relay(asio::any_io_executor io,
                                                           SocketAddress relay_addr,
                                                           std::string server_name,
                                                           unsigned seconds) {
  auto endpoint = quic::Endpoint::bind_client(io);
  if (!endpoint) co_return fail(endpoint.error());
  auto config = configure_client("halvoren-relay");
  if (!config) co_return fail(config.error().text);
  (*endpoint)->set_default_client_config(std::move(*config));
  auto connection = (*endpoint)->connect(relay_addr, server_name);
  if (!connection) co_return fail(connection.error());

  asio::steady_timer deadline(io, std::chrono::seconds(seconds));
  auto timeout = deadline.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto handshake = (*connection)->handshake();
  // The || operator waits for whichever operation finishes first and cancels the other; index 0
  // means the timer won.
  auto outcome = co_await (std::move(timeout) || std::move(handshake));
  if (outcome.index() == 0) co_return fail("deadline has elapsed");
  // On each error return the local endpoint and connection are dropped with the coroutine frame.
  if (auto done = std::get<1>(outcome); !done) co_return fail(done.error());
  co_return RelayConnection{std::move(*endpoint), std::move(*connection)};
}

}  // namespace halvoren
