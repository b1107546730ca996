#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sys/error.hpp"
#include "sys/unique_fd.hpp"

namespace halvoren::tunnel {

// What the device manager needs from the operating system: the device itself, interface
// presence, and the commands that configure it. One implementation per OS; both are built
// everywhere so the macOS one can be tested against fake tools.
class TunBackend {
 public:
  virtual ~TunBackend() = default;

  // Opens (creating when needed) the device of interface utunN; the kernel may name it
  // differently, which the caller checks afterwards.
  virtual Result<UniqueFd> open_unit(std::uint32_t n) = 0;

  // The 4-byte header that precedes a packet on the device, chosen by the packet's first byte.
  virtual std::array<std::uint8_t, 4> packet_header(std::uint8_t first_byte) const = 0;

  // True when the interface exists.
  virtual bool iface_exists(const std::string& name) = 0;

  // Names of all interfaces; nothing when they cannot be listed.
  virtual std::optional<std::vector<std::string>> interface_names() = 0;

  // A description of the interface that includes its addresses; nothing when the tool that
  // gives it cannot be started.
  virtual std::optional<std::string> describe_interface(const std::string& name) = 0;

  // Sets the point-to-point address and brings the interface up. Fails only when the tool
  // cannot be started; its exit status is not looked at.
  virtual Status set_address(const std::string& name, const std::string& address,
                             const std::string& peer) = 0;

  // Best effort: failures are not reported.
  virtual void set_mtu(const std::string& name, int mtu) = 0;
  virtual void add_subnet_route(const std::string& name, const std::string& subnet) = 0;
};

// macOS: kernel-control socket, ifconfig and route.
TunBackend& darwin_tun_backend();
// Linux: /dev/net/tun, the kernel's interface list, and ip.
TunBackend& linux_tun_backend();

// Linux only: the Linux device with the macOS tools (for runs against fake tools).
TunBackend& darwin_commands_tun_backend();

// The backend in use: the build host's, unless a test chose another.
TunBackend& tun_backend();
// Test switch: nullptr goes back to the build host's backend.
void use_tun_backend(TunBackend* backend);

}  // namespace halvoren::tunnel
