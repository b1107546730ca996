#pragma once
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "quic/quic.hpp"
#include "sys/error.hpp"
#include "sys/socket_address.hpp"

namespace halvoren {

// The connection and the endpoint that owns its socket; drop them together.
struct RelayConnection {
  std::unique_ptr<quic::Endpoint> endpoint;
  std::shared_ptr<quic::Connection> connection;
};

// Connects to the relay on a fresh endpoint, offering "halvoren-relay". The handshake gets
// `seconds` from the moment it is awaited; after that the error is "deadline has elapsed".
asio::awaitable<Result<RelayConnection>> try_connect_relay(asio::any_io_executor io,
                                                           SocketAddress relay_addr,
                                                           std::string server_name,
                                                           unsigned seconds);

}  // namespace halvoren
