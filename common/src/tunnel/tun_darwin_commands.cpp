#include "tun_backend.hpp"

namespace halvoren::tunnel {
namespace {

// The Linux device driven by the macOS tools, so that whole sessions can run on Linux against
// fake ifconfig and route and show the exact macOS command sequences.
class DarwinCommandsTunBackend final : public TunBackend {
 public:
  Result<UniqueFd> open_unit(std::uint32_t n) override { return device().open_unit(n); }
  std::array<std::uint8_t, 4> packet_header(std::uint8_t first_byte) const override {
    return linux_tun_backend().packet_header(first_byte);
  }
  bool iface_exists(const std::string& name) override { return tools().iface_exists(name); }
  std::optional<std::vector<std::string>> interface_names() override {
    return tools().interface_names();
  }
  std::optional<std::string> describe_interface(const std::string& name) override {
    return tools().describe_interface(name);
  }
  Status set_address(const std::string& name, const std::string& address,
                     const std::string& peer) override {
    return tools().set_address(name, address, peer);
  }
  void set_mtu(const std::string& name, int mtu) override { tools().set_mtu(name, mtu); }
  void add_subnet_route(const std::string& name, const std::string& subnet) override {
    tools().add_subnet_route(name, subnet);
  }

 private:
  static TunBackend& device() { return linux_tun_backend(); }
  static TunBackend& tools() { return darwin_tun_backend(); }
};

}  // namespace

TunBackend& darwin_commands_tun_backend() {
  static DarwinCommandsTunBackend backend;
  return backend;
}

}  // namespace halvoren::tunnel
