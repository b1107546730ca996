/*
 * Decodes JSON response bodies into token, home-IP and device-config records. Each decoder parses
 * the body as one top-level object, rejecting a repeat of any key it reads. It then pulls fields
 * through typed accessors that throw DecodeFailure on a wrong type or a missing required field.
 * decode() turns that exception, or any parser exception, into one generic failure result.
 * Top-level keys the decoder does not list are neither read nor checked for repeats.
 */
#include "api_records.hpp"

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <set>

namespace halvoren {
namespace {

using json = nlohmann::json;

// Private exception used only to leave a decoder early. decode() catches it.
struct DecodeFailure {};

// Parses `body` as one JSON object and fails when a key of `listed` appears twice at its top
// level (the parser itself would silently keep the last one).
json parse_object(std::string_view body, std::initializer_list<std::string_view> listed) {
  std::set<std::string> seen;
  // Depth 1 means a key of the top-level object. Returning true keeps every parsed value, so the
  // callback only rejects repeats.
  auto on_event = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (auto name : listed) {
        if (key == name && !seen.insert(key).second) throw DecodeFailure{};
      }
    }
    return true;
  };
  json value = json::parse(body.begin(), body.end(), on_event, /*allow_exceptions=*/true);
  // A body that parses to something other than an object, such as "[]" or "5", is rejected.
  if (!value.is_object()) throw DecodeFailure{};
  return value;
}

const json* find(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string required_string(const json& object, const char* key) {
  const json* v = find(object, key);
  // A missing key, a null or any non-string value all fail.
  if (v == nullptr || !v->is_string()) throw DecodeFailure{};
  return v->get<std::string>();
}

std::optional<std::string> optional_string(const json& object, const char* key) {
  const json* v = find(object, key);
  // A missing key and an explicit null both give nullopt. Any other non-string value fails.
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw DecodeFailure{};
  return v->get<std::string>();
}

std::string defaulted_string(const json& object, const char* key, std::string fallback) {
  const json* v = find(object, key);
  // Only a missing key falls back to the default. An explicit null fails, unlike in
  // optional_string.
  if (v == nullptr) return fallback;
  if (!v->is_string()) throw DecodeFailure{};
  return v->get<std::string>();
}

std::optional<uint16_t> optional_port(const json& object, const char* key) {
  const json* v = find(object, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  // Accepts whole numbers from 0 to 65535, whether the parser stored them as unsigned or signed.
  // 70000, -1 and 80.0 all fall through to the failure.
  if (v->is_number_unsigned()) {
    auto n = v->get<uint64_t>();
    if (n <= 65535) return static_cast<uint16_t>(n);
  } else if (v->is_number_integer()) {
    auto n = v->get<int64_t>();
    if (n >= 0 && n <= 65535) return static_cast<uint16_t>(n);
  }
  throw DecodeFailure{};
}

bool defaulted_bool(const json& object, const char* key, bool fallback) {
  const json* v = find(object, key);
  if (v == nullptr) return fallback;
  if (!v->is_boolean()) throw DecodeFailure{};
  return v->get<bool>();
}

template <class Build>
auto decode(Build build) -> Result<decltype(build())> {
  // Every failure path returns the same message, so callers can't tell a syntax error from a wrong
  // field type.
  try {
    return build();
  } catch (const DecodeFailure&) {
  } catch (const json::exception&) {
  }
  return fail("error decoding response body");
}

}  // namespace

Result<TokenResp> decode_token_resp(std::string_view body) {
  return decode([&] {
    json o = parse_object(body, {"token"});
    return TokenResp{required_string(o, "token")};
  });
}

Result<HomeIpResp> decode_home_ip_resp(std::string_view body) {
  return decode([&] {
    json o = parse_object(
        body, {"ip", "port", "status", "warning", "useRelay", "relayHost", "relayPort"});
    HomeIpResp r;
    r.ip = optional_string(o, "ip");
    r.port = optional_port(o, "port");
    // Only "status" is required. The address and relay fields may be missing or null, and useRelay
    // defaults to false.
    r.status = required_string(o, "status");
    r.warning = optional_string(o, "warning");
    r.useRelay = defaulted_bool(o, "useRelay", false);
    r.relayHost = optional_string(o, "relayHost");
    r.relayPort = optional_port(o, "relayPort");
    return r;
  });
}

Result<DeviceConfig> decode_device_config(std::string_view body) {
  return decode([&] {
    json o = parse_object(body, {"tunnelMode", "lanSubnet"});
    // Fallback values come from DeviceConfig's own default member values, used when a key is
    // missing.
    DeviceConfig defaults;
    return DeviceConfig{defaulted_string(o, "tunnelMode", defaults.tunnelMode),
                        defaulted_string(o, "lanSubnet", defaults.lanSubnet)};
  });
}

}  // namespace halvoren
