#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace halvoren {

struct TokenResp {
  std::string token;
};

struct HomeIpResp {
  std::optional<std::string> ip;
  std::optional<uint16_t> port;
  std::string status;
  std::optional<std::string> warning;
  bool useRelay = false;
  std::optional<std::string> relayHost;
  std::optional<uint16_t> relayPort;
};

struct DeviceConfig {
  std::string tunnelMode = "split";
  std::string lanSubnet = "192.168.0.0/24";
};

// Strict decoding of one JSON object: unknown keys are ignored; a listed key given twice, a
// value of the wrong type, a missing required key or anything but white space after the
// object fails with "error decoding response body". Optional keys accept null; keys with a
// default do not.
Result<TokenResp> decode_token_resp(std::string_view body);
Result<HomeIpResp> decode_home_ip_resp(std::string_view body);
Result<DeviceConfig> decode_device_config(std::string_view body);

}  // namespace halvoren
