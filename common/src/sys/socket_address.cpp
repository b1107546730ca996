/*
 * Parses and formats literal IP socket addresses. Text starting with a bracket is read as IPv6;
 * any other text is split at its last colon and read as IPv4. inet_pton checks the host, and a
 * strict decimal parser checks the port.
 */
#include "socket_address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>

namespace halvoren {
namespace {

std::optional<uint16_t> parse_port(std::string_view text) {
  // At most five digits, so "065535" fails even though its value fits; with five digits,
  // from_chars cannot overflow unsigned.
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // Requires "]" followed by ":" with something after it; "[::1]:" passes this check but then
    // fails in parse_port on the empty port.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string host(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    asio::ip::address_v6::bytes_type bytes;
    if (!port || ::inet_pton(AF_INET6, host.c_str(), bytes.data()) != 1) return std::nullopt;
    return SocketAddress(asio::ip::address_v6(bytes), *port);
  }
  // The last colon splits host and port, so unbracketed "::1:80" yields host "::1", which
  // inet_pton rejects as IPv4.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  asio::ip::address_v4::bytes_type bytes;
  if (!port || ::inet_pton(AF_INET, host.c_str(), bytes.data()) != 1) return std::nullopt;
  return SocketAddress(asio::ip::address_v4(bytes), *port);
}

std::string format_socket_address(const SocketAddress& address) {
  auto ip = address.address();
  std::string port = std::to_string(address.port());
  if (ip.is_v6()) return "[" + ip.to_string() + "]:" + port;
  return ip.to_string() + ":" + port;
}

std::string format_ip(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

}  // namespace halvoren
