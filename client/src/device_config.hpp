#pragma once
#include <string>

namespace halvoren {

// The device's tunnel configuration from the control-plane API, with its defaults.
struct DeviceConfig {
  std::string tunnelMode = "split";
  std::string lanSubnet = "192.168.0.0/24";
};

}  // namespace halvoren
