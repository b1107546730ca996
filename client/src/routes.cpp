/*
 * Turns route-tool output and raw text into route fields and subnet lists, and drives the selected
 * RouteBackend to set or clear tunnel routes. apply_routes and remove_routes both branch on
 * tunnelMode. In "full" mode apply_routes pins the relay and server through the old gateway,
 * splits the default route into two halves on the tunnel interface and turns IPv6 off on Wi-Fi.
 * Any other mode only adds or removes one route per LAN subnet. Every entry point asks
 * route_backend afresh, so a use_route_backend choice affects all of them.
 */
#include "routes.hpp"

#include <atomic>
#include <cstdint>

#include "halvoren/deployment.hpp"
#include "sys/console.hpp"
#include "sys/env.hpp"

namespace halvoren {
namespace {

// Null means the build's default backend; route_backend and use_route_backend read and write it
// atomically.
std::atomic<RouteBackend*> chosen_backend{nullptr};

bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the UTF-8 sequence of `size` bytes at `s`.
std::uint32_t decode_at(std::string_view s, size_t size) {
  auto b = [&](size_t i) { return static_cast<std::uint8_t>(s[i]); };
  // Masks each byte's payload bits and shifts them into place: size 2 with bytes 0xC3 0xA9 gives
  // (0x03 << 6) | 0x29 = 0xE9. Callers have already checked that `size` bytes remain.
  switch (size) {
    case 1:
      return b(0);
    case 2:
      return (b(0) & 0x1Fu) << 6 | (b(1) & 0x3Fu);
    case 3:
      return (b(0) & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
    default:
      return (b(0) & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu);
  }
}

size_t sequence_length(std::uint8_t lead) {
  // Any byte outside the 1-, 2- and 3-byte lead patterns, a stray continuation byte included, is
  // taken as a 4-byte lead.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

std::string_view trim_left(std::string_view text) {
  while (!text.empty()) {
    size_t size = sequence_length(static_cast<std::uint8_t>(text[0]));
    // Stops when the lead byte promises more bytes than remain, or when the code point is not
    // white space.
    if (size > text.size() || !is_unicode_space(decode_at(text, size))) break;
    text.remove_prefix(size);
  }
  return text;
}

// A subnet that would read as an option of the routing tool is refused: the list comes from
// the network and must not change what the command does.
bool usable_subnet(const std::string& subnet) {
  if (!subnet.starts_with('-')) return true;
  console::err("⚠️  Ignoring LAN subnet \"" + subnet + "\": not an address");
  return false;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  text = trim_left(text);
  // Each round steps back over continuation bytes (10xxxxxx) to the last sequence's start, then
  // drops the sequence if it is whole and white space. For "a" followed by 0xC2 0xA0, it steps
  // from index 2 to 1, and size 3 - 1 = 2 matches the lead. The bytes decode to 0xA0, a space,
  // leaving "a".
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    size_t size = text.size() - start;
    // A length that disagrees with its lead byte (truncated or stray bytes) ends the trim, so no
    // partial character is cut.
    if (sequence_length(static_cast<std::uint8_t>(text[start])) != size ||
        !is_unicode_space(decode_at(text.substr(start), size))) {
      break;
    }
    text.remove_suffix(size);
  }
  return text;
}

std::vector<std::string> output_lines(std::string_view output) {
  std::vector<std::string> lines;
  // A trailing "\n" adds no empty last line: "a\r\nb\n" gives "a" and "b". A "\r" is dropped only
  // from lines ended by '\n'.
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return lines;
}

DefaultRoute parse_route_get(std::string_view output) {
  DefaultRoute route;
  // The text between the first ':' and the next one (or the line's end), trimmed.
  auto field = [](std::string_view rest) {
    size_t colon = rest.find(':');
    return std::string(trim_unicode_space(rest.substr(0, colon)));
  };
  // The first gateway line and the first interface line win. A key with nothing after it sets an
  // empty string rather than leaving the field absent.
  for (const auto& line : output_lines(output)) {
    std::string_view text = trim_left(line);
    if (!route.gateway && text.starts_with("gateway:")) {
      route.gateway = field(text.substr(8));
    } else if (!route.interface && text.starts_with("interface:")) {
      route.interface = field(text.substr(10));
    }
  }
  return route;
}

DefaultRoute parse_ip_route_default(std::string_view output) {
  DefaultRoute route;
  auto lines = output_lines(output);
  if (lines.empty()) return route;
  std::vector<std::string> words;
  std::string_view rest = lines.front();
  while (true) {
    rest = trim_left(rest);
    if (rest.empty()) break;
    size_t end = rest.find_first_of(" \t");
    words.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // Only the first line's words are read: "default via G dev I" gives gateway G and interface I.
  // The bound keeps words[i + 1] in range, so a trailing key with no value is ignored.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "via" && !route.gateway) route.gateway = words[i + 1];
    if (words[i] == "dev" && !route.interface) route.interface = words[i + 1];
  }
  return route;
}

std::optional<std::string> parse_network_services(std::string_view output) {
  for (auto& line : output_lines(output)) {
    if (line.find("Wi-Fi") != std::string::npos || line.find("WiFi") != std::string::npos) {
      return std::move(line);
    }
  }
  return std::nullopt;
}

std::vector<std::string> subnet_list(std::string_view lan_subnet) {
  std::vector<std::string> subnets;
  for (;;) {
    // "A, ,B," gives A and B; empty input gives an empty list.
    size_t comma = lan_subnet.find(',');
    std::string_view piece = trim_unicode_space(lan_subnet.substr(0, comma));
    if (!piece.empty()) subnets.emplace_back(piece);
    if (comma == std::string_view::npos) return subnets;
    lan_subnet.remove_prefix(comma + 1);
  }
}

RouteBackend& route_backend() {
  RouteBackend* chosen = chosen_backend.load();
  // The build names the host's backend function (linux_route_backend or darwin_route_backend).
  return chosen != nullptr ? *chosen : HALVOREN_DEFAULT_ROUTE_BACKEND();
}

void use_route_backend(RouteBackend* backend) {
  chosen_backend.store(backend);
}

DefaultRoute get_default_route() {
  return route_backend().default_route();
}

std::optional<std::string> get_default_gateway() {
  return get_default_route().gateway;
}

std::optional<std::string> find_wifi_service() {
  return route_backend().wifi_service();
}

std::string relay_host() {
  // "host:4433" gives "host"; a text without ':' comes back whole. This text, not a resolved
  // address, is what gets pinned and unpinned.
  std::string address = env_var("RELAY_ADDR").value_or(deployment::kRelayAddr);
  return address.substr(0, address.find(':'));
}

void apply_routes(const std::string& interface, const DeviceConfig& config,
                  const std::optional<std::string>& server) {
  RouteBackend& backend = route_backend();
  if (config.tunnelMode != "full") {
    for (const auto& subnet : subnet_list(config.lanSubnet)) {
      if (usable_subnet(subnet)) backend.subnet_route(RouteChange::add, subnet, interface);
    }
    console::out("🔀 Split-tunnel routes: " + config.lanSubnet + " -> " + interface);
    return;
  }

  // Read before any change, so the pins go through the gateway that carried traffic before the
  // tunnel. With no gateway known, nothing is pinned and the halves are still added.
  DefaultRoute old_default = backend.default_route();
  std::string relay = relay_host();
  if (old_default.gateway) {
    const std::string& gateway = *old_default.gateway;
    backend.pin_host(relay, gateway);
    console::out("🔒 Relay " + relay + " pinned via " + gateway + " (" +
                 old_default.interface.value_or("?") + ")");
    if (server && *server != relay) {
      backend.pin_host(*server, gateway);
      console::out("🔒 Server " + *server + " pinned via " + gateway + " (direct)");
    }
  }
  // The two /1 routes are more specific than the default, so they take IPv4 traffic without
  // deleting it. The host pins, more specific still, keep the relay and server on the old gateway.
  backend.half_default_route(RouteChange::add, Half::lower, interface, ToolOutput::inherit);
  backend.half_default_route(RouteChange::add, Half::upper, interface, ToolOutput::inherit);
  if (auto service = backend.wifi_service()) {
    backend.set_ipv6(*service, false, ToolOutput::inherit);
    console::out("🚫 IPv6 disabled on " + *service + " (restored on disconnect)");
  }
  console::out("🌐 Full-tunnel: 0/1 + 128/1 via " + interface);
}

void remove_routes(const std::string& interface, const DeviceConfig& config,
                   const std::optional<std::string>& server) {
  RouteBackend& backend = route_backend();
  if (config.tunnelMode != "full") {
    for (const auto& subnet : subnet_list(config.lanSubnet)) {
      // The same '-' test as usable_subnet, without its warning, so the routes removed match those
      // apply_routes added for the same config.
      if (!subnet.starts_with('-')) backend.subnet_route(RouteChange::remove, subnet, interface);
    }
    console::out("🗑️  Split-tunnel routes removed: " + config.lanSubnet);
    return;
  }

  // Half routes go first, then IPv6 is restored, then the pins are removed. Unpinning runs whether
  // or not a gateway allowed pinning, and tool failures are ignored.
  backend.half_default_route(RouteChange::remove, Half::lower, interface, ToolOutput::inherit);
  backend.half_default_route(RouteChange::remove, Half::upper, interface, ToolOutput::inherit);
  if (auto service = backend.wifi_service()) {
    backend.set_ipv6(*service, true, ToolOutput::inherit);
  }
  std::string relay = relay_host();
  backend.unpin_host(relay, ToolOutput::inherit);
  if (server && *server != relay) backend.unpin_host(*server, ToolOutput::inherit);
  console::out("🗑️  Full-tunnel routes removed");
}

void restore_ipv6() {
  RouteBackend& backend = route_backend();
  backend.delete_ipv6_half_default(Half::lower, ToolOutput::capture);
  backend.delete_ipv6_half_default(Half::upper, ToolOutput::capture);
  if (auto service = backend.wifi_service()) {
    backend.set_ipv6(*service, true, ToolOutput::capture);
  }
}

}  // namespace halvoren
