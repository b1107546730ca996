/*
 * Implements the TUN backend for Linux. The device is opened through /dev/net/tun and attached to
 * a utunN interface with TUNSETIFF, keeping the kernel's packet-info header. Interface presence
 * and names come from the if_nametoindex family of calls, and address, MTU, route and description
 * go through the ip tool. For the tool-based calls, only a failure to start the tool counts as an
 * error.
 */
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "sys/process.hpp"
#include "tun_backend.hpp"

namespace halvoren::tunnel {
namespace {

class LinuxTunBackend final : public TunBackend {
 public:
  Result<UniqueFd> open_unit(std::uint32_t n) override {
    // O_CLOEXEC keeps tools that are started later from inheriting the device.
    UniqueFd device(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!device) return fail(Error::from_errno(errno));
    ifreq request;
    // Zeroing the request keeps the copied name NUL-terminated, because the copy below writes only
    // the name's own bytes.
    std::memset(&request, 0, sizeof request);
    // Without IFF_NO_PI every packet carries the kernel's 4-byte packet-info header.
    request.ifr_flags = IFF_TUN;
    std::string name = "utun" + std::to_string(n);
    if (name.size() >= IFNAMSIZ) return fail(Error::from_errno(EINVAL));
    std::memcpy(request.ifr_name, name.data(), name.size());
    // With a name set, the kernel attaches the descriptor to the interface of that name, creating
    // it if needed.
    if (::ioctl(device.get(), TUNSETIFF, &request) != 0) return fail(Error::from_errno(errno));
    return device;
  }

  // Matches the packet-info header kept by leaving IFF_NO_PI off. A first byte of 0x60 gives 86
  // DD, and any other byte gives IPv4's 08 00.
  std::array<std::uint8_t, 4> packet_header(std::uint8_t first_byte) const override {
    // Flags 0, then the ethertype big-endian.
    if ((first_byte >> 4) == 6) return {0, 0, 0x86, 0xDD};
    return {0, 0, 0x08, 0x00};
  }

  bool iface_exists(const std::string& name) override {
    // if_nametoindex returns 0 when no interface has that name.
    return ::if_nametoindex(name.c_str()) != 0;
  }

  std::optional<std::vector<std::string>> interface_names() override {
    struct if_nameindex* list = ::if_nameindex();
    if (list == nullptr) return std::nullopt;
    std::vector<std::string> names;
    // The array returned by if_nameindex ends with an entry whose index is 0, and it must be freed
    // with if_freenameindex.
    for (struct if_nameindex* entry = list; entry->if_index != 0; ++entry) {
      names.emplace_back(entry->if_name);
    }
    ::if_freenameindex(list);
    return names;
  }

  std::optional<std::string> describe_interface(const std::string& name) override {
    auto run = run_tool({"ip", "addr", "show", "dev", name}, ToolOutput::capture);
    if (!run) return std::nullopt;
    return std::move(run->output);
  }

  Status set_address(const std::string& name, const std::string& address,
                     const std::string& peer) override {
    // The address is added before the link is brought up. Only a failure to start each tool stops
    // the sequence, not a non-zero exit.
    auto add =
        run_tool({"ip", "addr", "add", address, "peer", peer, "dev", name}, ToolOutput::inherit);
    if (!add) return fail(add.error());
    auto up = run_tool({"ip", "link", "set", "dev", name, "up"}, ToolOutput::inherit);
    if (!up) return fail(up.error());
    return {};
  }

  void set_mtu(const std::string& name, int mtu) override {
    (void)run_tool({"ip", "link", "set", "dev", name, "mtu", std::to_string(mtu)},
                   ToolOutput::inherit);
  }

  void add_subnet_route(const std::string& name, const std::string& subnet) override {
    (void)run_tool({"ip", "route", "add", subnet, "dev", name}, ToolOutput::inherit);
  }
};

}  // namespace

TunBackend& linux_tun_backend() {
  static LinuxTunBackend backend;
  return backend;
}

}  // namespace halvoren::tunnel
