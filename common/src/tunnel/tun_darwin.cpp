/*
 * Implements the TUN backend for macOS. The device is a kernel-control socket: the control's id is
 * looked up by name with an ioctl, then the socket connects to the unit for utunN. Everything else
 * runs the ifconfig and route tools through run_tool. For the queries, only a failure to start the
 * tool counts as an error.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "darwin_control.hpp"
#include "sys/process.hpp"
#include "sys/utf8.hpp"
#include "tun_backend.hpp"

namespace halvoren::tunnel {
namespace darwin {

// Everything but the name is zeroed, so the ioctl gets a request that carries only the control
// name and fills in the id.
CtlInfo utun_control_info_request() {
  CtlInfo info;
  std::memset(&info, 0, sizeof info);
  std::memcpy(info.ctl_name, kUtunControlName.data(), kUtunControlName.size());
  return info;
}

// Builds the connect address for one unit of the control whose id the ioctl returned.
SockaddrCtl control_address(std::uint32_t id, std::uint32_t unit) {
  SockaddrCtl address;
  std::memset(&address, 0, sizeof address);
  address.sc_len = sizeof(SockaddrCtl);
  address.sc_family = kAfSystem;
  address.ss_sysaddr = kAfSysControl;
  address.sc_id = id;
  address.sc_unit = unit;
  return address;
}

}  // namespace darwin

namespace {

class DarwinTunBackend final : public TunBackend {
 public:
  Result<UniqueFd> open_unit(std::uint32_t n) override {
    UniqueFd socket(::socket(darwin::kAfSystem, darwin::kSockDgram, darwin::kSysprotoControl));
    if (!socket) return fail(Error::from_errno(errno));
    // Tools started later must not inherit the device.
    ::fcntl(socket.get(), F_SETFD, FD_CLOEXEC);

    darwin::CtlInfo info = darwin::utun_control_info_request();
    // Resolves the control name to the numeric ctl_id needed in the connect address.
    if (::ioctl(socket.get(), darwin::kCtlIocGInfo, &info) != 0) {
      return fail(Error::from_errno(errno));
    }
    // The kernel counts utun control units from one, so interface utunN is unit N+1. For example,
    // n = 3 connects to unit 4, which is utun3.
    darwin::SockaddrCtl address = darwin::control_address(info.ctl_id, n + 1u);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return fail(Error::from_errno(errno));
    }
    return socket;
  }

  // Only the high nibble is looked at. For example, 0x60 has nibble 6 and gets family 30, while
  // 0x45, or any other byte, gets 2.
  std::array<std::uint8_t, 4> packet_header(std::uint8_t first_byte) const override {
    // Protocol family, u32 big-endian: AF_INET 2, AF_INET6 30.
    std::uint8_t family = (first_byte >> 4) == 6 ? 30 : 2;
    return {0, 0, 0, family};
  }

  bool iface_exists(const std::string& name) override {
    auto run = run_tool({"ifconfig", name}, ToolOutput::discard);
    // A tool that could not be started counts as absent, the same as a non-zero exit.
    return run && run->exit_status == 0;
  }

  // The output is split on whitespace, one interface name per word. The exit status is not looked
  // at, so a tool that starts and then fails gives an empty or partial list.
  std::optional<std::vector<std::string>> interface_names() override {
    auto run = run_tool({"ifconfig", "-l"}, ToolOutput::capture);
    if (!run) return std::nullopt;
    std::istringstream words(utf8::decode_lossy(run->output));
    std::vector<std::string> names;
    for (std::string word; words >> word;) names.push_back(word);
    return names;
  }

  std::optional<std::string> describe_interface(const std::string& name) override {
    auto run = run_tool({"ifconfig", name}, ToolOutput::capture);
    if (!run) return std::nullopt;
    // The captured output is returned undecoded. interface_names, by contrast, passes it through
    // decode_lossy.
    return std::move(run->output);
  }

  Status set_address(const std::string& name, const std::string& address,
                     const std::string& peer) override {
    // With ToolOutput::inherit, the tool's messages go straight to this process's console instead
    // of being captured.
    auto run = run_tool({"ifconfig", name, address, peer, "up"}, ToolOutput::inherit);
    if (!run) return fail(run.error());
    return {};
  }

  void set_mtu(const std::string& name, int mtu) override {
    (void)run_tool({"ifconfig", name, "mtu", std::to_string(mtu)}, ToolOutput::inherit);
  }

  void add_subnet_route(const std::string& name, const std::string& subnet) override {
    (void)run_tool({"route", "add", "-net", subnet, "-interface", name}, ToolOutput::inherit);
  }
};

}  // namespace

TunBackend& darwin_tun_backend() {
  static DarwinTunBackend backend;
  return backend;
}

}  // namespace halvoren::tunnel
