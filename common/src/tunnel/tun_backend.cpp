#include "tun_backend.hpp"

#include <atomic>

namespace halvoren::tunnel {
namespace {
std::atomic<TunBackend*> chosen_backend{nullptr};
}

TunBackend& tun_backend() {
  TunBackend* chosen = chosen_backend.load();
  // The build names the host's backend function (linux_tun_backend or darwin_tun_backend).
  return chosen != nullptr ? *chosen : HALVOREN_DEFAULT_TUN_BACKEND();
}

void use_tun_backend(TunBackend* backend) {
  chosen_backend.store(backend);
}

}  // namespace halvoren::tunnel
