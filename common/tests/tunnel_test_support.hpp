/*
 * Test helpers for the device manager: a backend wrapper that counts unit opens while forwarding
 * every call unchanged, a helper that empties both process-wide maps, and a scope that installs a
 * backend with empty maps and uninstalls it on destruction.
 */
#pragma once
#include <atomic>

#include "tunnel/device_manager.hpp"
#include "tunnel/tun_backend.hpp"

namespace halvoren::tunnel {

// Forwards to a real backend and counts device opens.
class CountingBackend final : public TunBackend {
 public:
  // Holds only a reference, so the wrapped backend must outlive this object.
  explicit CountingBackend(TunBackend& inner) : inner_(inner) {}
  int opens() const { return opens_; }

  Result<UniqueFd> open_unit(std::uint32_t n) override {
    // Counted before forwarding, so failed opens count too.
    ++opens_;
    return inner_.open_unit(n);
  }
  std::array<std::uint8_t, 4> packet_header(std::uint8_t first_byte) const override {
    return inner_.packet_header(first_byte);
  }
  bool iface_exists(const std::string& name) override { return inner_.iface_exists(name); }
  std::optional<std::vector<std::string>> interface_names() override {
    return inner_.interface_names();
  }
  std::optional<std::string> describe_interface(const std::string& name) override {
    return inner_.describe_interface(name);
  }
  Status set_address(const std::string& name, const std::string& address,
                     const std::string& peer) override {
    return inner_.set_address(name, address, peer);
  }
  void set_mtu(const std::string& name, int mtu) override { inner_.set_mtu(name, mtu); }
  void add_subnet_route(const std::string& name, const std::string& subnet) override {
    inner_.add_subnet_route(name, subnet);
  }

 private:
  TunBackend& inner_;
  std::atomic<int> opens_{0};
};

// Empties the process-wide maps, closing cached descriptors.
inline void reset_tun_maps() {
  {
    // Each map is locked and cleared on its own, so both locks are never held at once.
    std::lock_guard lock(GLOBAL_TUN_NAMES.mutex);
    GLOBAL_TUN_NAMES.map.clear();
  }
  std::lock_guard lock(GLOBAL_TUNS.mutex);
  GLOBAL_TUNS.map.clear();
}

// Uses `backend` for the device manager while alive, with empty maps before and after.
class BackendScope {
 public:
  explicit BackendScope(TunBackend& backend) {
    reset_tun_maps();
    use_tun_backend(&backend);
  }
  // Empties the maps before uninstalling, so cached descriptors are closed while the backend is
  // still installed.
  ~BackendScope() {
    reset_tun_maps();
    use_tun_backend(nullptr);
  }
  // Not copyable, so the teardown runs only once per scope.
  BackendScope(const BackendScope&) = delete;
  BackendScope& operator=(const BackendScope&) = delete;
};

}  // namespace halvoren::tunnel
