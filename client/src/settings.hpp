#pragma once
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sys/error.hpp"
#include "sys/socket_address.hpp"

namespace halvoren {

inline constexpr const char* kInterfaceAddress = "10.254.254.252";

// Everything the client reads once at start-up.
struct ClientSettings {
  std::string device_key;
  std::string api_base;
  SocketAddress relay_addr;
  std::string relay_hostname;
  std::optional<SocketAddress> manual_server;
  std::string interface_name;
  std::string interface_address = kInterfaceAddress;
};

// Resolves "host:port" through the system resolver; blocking.
using HostResolver = std::function<Result<std::vector<SocketAddress>>(const std::string&)>;
Result<std::vector<SocketAddress>> resolve_with_system(const std::string& host_and_port);

// The relay address: a literal socket address as it is, otherwise host:port resolved once on
// `pool`, first address kept. Errors carry the fatal texts "Failed to resolve RELAY_ADDR" and
// "No addresses for RELAY_ADDR".
asio::awaitable<Result<SocketAddress>> resolve_relay_address(
    asio::thread_pool& pool, std::string text, HostResolver resolve = resolve_with_system);

// Start-up steps 1 to 5: environment, relay address and the first argument. The error is a
// fatal condition, its text the line to print. The interface name is left for the caller.
asio::awaitable<Result<ClientSettings>> load_client_settings(
    asio::thread_pool& pool, std::optional<std::string> first_argument,
    HostResolver resolve = resolve_with_system);

}  // namespace halvoren
