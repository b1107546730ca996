#pragma once
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace halvoren {

using SocketAddress = asio::ip::udp::endpoint;

// Parses a literal socket address: "a.b.c.d:port" or "[v6]:port". No resolver is involved.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// "a.b.c.d:port" or "[v6]:port".
std::string format_socket_address(const SocketAddress& address);

// An address as text, with an IPv4-mapped IPv6 address written as plain IPv4.
std::string format_ip(const asio::ip::address& address);

}  // namespace halvoren
