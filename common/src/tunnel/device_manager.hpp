#pragma once
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sys/error.hpp"
#include "sys/unique_fd.hpp"

namespace halvoren::tunnel {

// Key → interface name handed out for it.
struct TunNames {
  std::mutex mutex;
  std::map<std::string, std::string> map;
};

// Interface name → duplicate descriptor that keeps the interface alive between sessions.
// Lock order: GLOBAL_TUN_NAMES before GLOBAL_TUNS, never the other way round.
struct Tuns {
  std::mutex mutex;
  std::map<std::string, UniqueFd> map;
};

extern TunNames GLOBAL_TUN_NAMES;
extern Tuns GLOBAL_TUNS;

struct OpenedTun {
  UniqueFd fd;
  bool created = false;  // the interface did not exist before this open
};

// True when the bytes can be an IPv4 or IPv6 packet.
bool looks_like_ip(std::span<const std::uint8_t> bytes);

bool iface_exists(const std::string& name);

// The interface name for `key`, stable for the life of the process while the interface (or
// its cached descriptor) lives.
std::string alloc_or_get_name_for(const std::string& key);

Result<OpenedTun> open_existing_or_create_tun(const std::string& name);

// True when `address` still has to be configured on the interface.
bool should_setup_interface(const std::string& name, const std::string& address);

// Address, peer, MTU 1400 and the /24 subnet route.
Status setup_interface(const std::string& name, const std::string& address);

// Peer and subnet that setup_interface derives from the local address.
std::string peer_address_for(std::string_view address);
std::string subnet_for(std::string_view address);

// Drops the cached descriptor of an interface (after a fatal device write error).
void forget_cached_tun(const std::string& name);

// Digits with one optional leading '+', within the range of T.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<T>::max()) return std::nullopt;
  }
  return static_cast<T>(value);
}

}  // namespace halvoren::tunnel
