/*
 * Hands out utunN names per key, opens or reuses the matching device, and configures its address,
 * peer, MTU and route. Two process-wide maps hold the shared state: the names already handed out
 * and the duplicate descriptors that keep interfaces alive. A name is reused while its interface
 * exists or is cached; otherwise the lowest free unit is chosen. Opening checks the descriptor
 * cache first, and otherwise creates the unit through the backend and caches a duplicate.
 */
#include "device_manager.hpp"

#include <fcntl.h>

#include <cerrno>
#include <set>
#include <vector>

#include "sys/console.hpp"
#include "sys/process.hpp"
#include "sys/utf8.hpp"
#include "tun_backend.hpp"

namespace halvoren::tunnel {

TunNames GLOBAL_TUN_NAMES;
Tuns GLOBAL_TUNS;

namespace {

// Highest unit tried; when 0 through 4096 are all taken, utun4096 is returned anyway.
constexpr std::uint32_t kMaxUnit = 4096;

Result<UniqueFd> duplicate(int fd) {
  // The duplicate is close-on-exec, so programs started through exec do not inherit the device.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(Error::from_errno(errno));
  return UniqueFd(copy);
}

// "a.b.c" gives three parts; a trailing dot adds an empty last part, and empty text gives one
// empty part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// Names held by either map plus utun interfaces present on the host; each map is locked on its
// own, so this is a snapshot.
std::set<std::string> names_in_use() {
  std::set<std::string> used;
  {
    std::lock_guard lock(GLOBAL_TUNS.mutex);
    for (const auto& [name, fd] : GLOBAL_TUNS.map) used.insert(name);
  }
  {
    std::lock_guard lock(GLOBAL_TUN_NAMES.mutex);
    for (const auto& [key, name] : GLOBAL_TUN_NAMES.map) used.insert(name);
  }
  if (auto present = tun_backend().interface_names()) {
    for (auto& name : *present) {
      if (name.size() >= 4 && name.starts_with("utun")) used.insert(std::move(name));
    }
  }
  return used;
}

}  // namespace

bool looks_like_ip(std::span<const std::uint8_t> bytes) {
  // First nibble 4 or 6: 0x4_ and 0x6_ are the only values that keep exactly 0x40 under 0xD0.
  return bytes.size() >= 20 && (bytes[0] & 0xD0) == 0x40;
}

bool iface_exists(const std::string& name) {
  return tun_backend().iface_exists(name);
}

std::string alloc_or_get_name_for(const std::string& key) {
  {
    std::lock_guard names(GLOBAL_TUN_NAMES.mutex);
    auto known = GLOBAL_TUN_NAMES.map.find(key);
    if (known != GLOBAL_TUN_NAMES.map.end()) {
      // A known name is kept while its interface exists or its descriptor is cached; otherwise the
      // entry is erased and a new name chosen. GLOBAL_TUNS is taken inside GLOBAL_TUN_NAMES, as
      // the lock order requires.
      if (iface_exists(known->second)) return known->second;
      {
        std::lock_guard tuns(GLOBAL_TUNS.mutex);
        if (GLOBAL_TUNS.map.contains(known->second)) return known->second;
      }
      GLOBAL_TUN_NAMES.map.erase(known);
    }
  }

  // Lowest free unit wins: with utun0 and utun1 in use, utun2 is chosen.
  std::set<std::string> used = names_in_use();
  std::string chosen = "utun" + std::to_string(kMaxUnit);
  for (std::uint32_t n = 0; n <= kMaxUnit; ++n) {
    std::string candidate = "utun" + std::to_string(n);
    if (!used.contains(candidate)) {
      chosen = std::move(candidate);
      break;
    }
  }

  std::lock_guard names(GLOBAL_TUN_NAMES.mutex);
  GLOBAL_TUN_NAMES.map[key] = chosen;
  return chosen;
}

Result<OpenedTun> open_existing_or_create_tun(const std::string& name) {
  {
    std::lock_guard tuns(GLOBAL_TUNS.mutex);
    auto cached = GLOBAL_TUNS.map.find(name);
    // A cached descriptor counts only while the interface exists; the caller gets a duplicate so
    // the cache keeps its own, and created is false.
    if (cached != GLOBAL_TUNS.map.end() && iface_exists(name)) {
      console::out("✅ Reusing cached TUN fd for " + name);
      auto copy = duplicate(cached->second.get());
      if (!copy) return fail(copy.error());
      return OpenedTun{std::move(*copy), false};
    }
  }
  bool existed_before = iface_exists(name);

  std::optional<std::uint32_t> unit;
  // "utun7" gives unit 7; "utun", "utunx" or a value above uint32 range fails as an invalid
  // argument.
  if (name.size() > 4 && name.starts_with("utun")) {
    unit = parse_decimal<std::uint32_t>(std::string_view(name).substr(4));
  }
  if (!unit) {
    return fail(Error{"invalid utun name: " + name + " (expected utunN)",
                      std::make_error_code(std::errc::invalid_argument)});
  }

  auto device = tun_backend().open_unit(*unit);
  if (!device) return fail(device.error());

  if (!iface_exists(name)) return fail("TUN " + name + " created but interface not present");

  {
    std::lock_guard tuns(GLOBAL_TUNS.mutex);
    auto copy = duplicate(device->get());
    if (!copy) return fail(copy.error());
    GLOBAL_TUNS.map[name] = std::move(*copy);
  }

  console::out(existed_before ? "✅ TUN device " + name + " re-bound to FD"
                              : "✅ TUN device " + name + " created");
  return OpenedTun{std::move(*device), !existed_before};
}

bool should_setup_interface(const std::string& name, const std::string& address) {
  auto description = tun_backend().describe_interface(name);
  if (!description) return true;
  return utf8::decode_lossy(*description).find(address) == std::string::npos;
}

std::string peer_address_for(std::string_view address) {
  auto parts = split_dots(address);
  if (parts.size() != 4) return "10.254.254.1";
  std::string prefix =
      std::string(parts[0]) + "." + std::string(parts[1]) + "." + std::string(parts[2]) + ".";
  auto last = parse_decimal<std::uint8_t>(parts[3]);
  if (!last) return prefix + "1";
  return prefix + std::to_string(*last == 255 ? 254 : *last + 1);
}

std::string subnet_for(std::string_view address) {
  auto parts = split_dots(address);
  if (parts.size() != 4) return std::string(address) + "/24";
  return std::string(parts[0]) + "." + std::string(parts[1]) + "." + std::string(parts[2]) +
         ".0/24";
}

Status setup_interface(const std::string& name, const std::string& address) {
  std::string peer = peer_address_for(address);
  TunBackend& backend = tun_backend();
  // Only a failed address assignment fails setup; the MTU and route calls' outcomes are not
  // consulted here.
  if (auto set = backend.set_address(name, address, peer); !set) return set;
  backend.set_mtu(name, 1400);
  backend.add_subnet_route(name, subnet_for(address));
  console::out("🚀 Interface " + name + " configured with " + address + " (peer " + peer + ")");
  return {};
}

void forget_cached_tun(const std::string& name) {
  std::lock_guard tuns(GLOBAL_TUNS.mutex);
  GLOBAL_TUNS.map.erase(name);
}

}  // namespace halvoren::tunnel
