/*
 * Wraps the three control-plane requests so each blocking HTTPS call runs on the given pool while
 * the calling coroutine waits. Each public function moves the base URL and device key into a
 * lambda, and the helper it calls turns the HTTP status and body into the result type. The
 * requests treat statuses differently: the token request accepts only 200..299, the home address
 * request fails only at 400 and above, and the configuration request returns any other status as
 * its own outcome instead of an error.
 */
#include "control_api.hpp"

#include "http_client.hpp"
#include "http_status.hpp"
#include "sys/env.hpp"
#include "sys/runtime.hpp"
#include "sys/utf8.hpp"

namespace halvoren {
namespace {

// A ready token from HALVOREN_TOKEN, or else HALVOREN_JWT; an empty one means "request one".
std::optional<std::string> token_from_environment() {
  auto token = env_var("HALVOREN_TOKEN");
  if (!token) token = env_var("HALVOREN_JWT");
  // HALVOREN_JWT is read only when HALVOREN_TOKEN yields nothing, so an empty HALVOREN_TOKEN hides
  // HALVOREN_JWT and leads to a token request.
  if (token && !token->empty()) return token;
  return std::nullopt;
}

Result<std::string> request_token(const std::string& api_base, const std::string& device_key) {
  auto response = http_request(HttpMethod::post, api_base + "/token", device_key);
  if (!response) return fail(response.error());
  long status = response->status;
  if (status < 200 || status > 299) {
    // Decoded lossily so that a body with invalid UTF-8 still gives readable error text.
    std::string body = utf8::decode_lossy(response->body);
    if (status == 403) return fail("Access denied — " + body);
    if (status == 404) return fail("Device not found — check your API key");
    // For example status 500 with body "oops" gives "HTTP 500 Internal Server Error — oops".
    return fail("HTTP " + describe_http_status(status) + " — " + body);
  }
  auto decoded = decode_token_resp(response->body);
  if (!decoded) return fail(decoded.error());
  return std::move(decoded->token);
}

Result<HomeIpResp> request_home_ip(const std::string& api_base, const std::string& device_key) {
  auto response = http_request(HttpMethod::get, api_base + "/device/home-ip", device_key);
  if (!response) return fail(response.error());
  long status = response->status;
  // 1xx and 3xx statuses still reach the decoder here; 404 gives "HTTP status client error (404
  // Not Found) for url (...)" with the URL after redirects.
  if (status >= 400) {
    const char* kind = status < 500 ? "HTTP status client error" : "HTTP status server error";
    return fail(std::string(kind) + " (" + describe_http_status(status) + ") for url (" +
                response->url + ")");
  }
  return decode_home_ip_resp(response->body);
}

DeviceConfigOutcome request_device_config(const std::string& api_base,
                                          const std::string& device_key) {
  auto response = http_request(HttpMethod::get, api_base + "/device/config", device_key);
  if (!response) return response.error();
  if (response->status < 200 || response->status > 299) {
    return HttpStatusOutcome{response->status};
  }
  return decode_device_config(response->body).value_or(DeviceConfig{});
}

}  // namespace

asio::awaitable<Result<std::string>> fetch_jwt_token(asio::thread_pool& pool, std::string api_base,
                                                     std::string device_key) {
  // A token from the environment skips both the network and the pool.
  if (auto token = token_from_environment()) co_return *token;
  auto request = [base = std::move(api_base), key = std::move(device_key)] {
    return request_token(base, key);
  };
  co_return co_await run_blocking(pool, std::move(request));
}

asio::awaitable<Result<HomeIpResp>> discover_home_ip(asio::thread_pool& pool, std::string api_base,
                                                     std::string device_key) {
  auto request = [base = std::move(api_base), key = std::move(device_key)] {
    return request_home_ip(base, key);
  };
  co_return co_await run_blocking(pool, std::move(request));
}

asio::awaitable<DeviceConfigOutcome> fetch_device_config(asio::thread_pool& pool,
                                                         std::string api_base,
                                                         std::string device_key) {
  auto request = [base = std::move(api_base), key = std::move(device_key)] {
    return request_device_config(base, key);
  };
  co_return co_await run_blocking(pool, std::move(request));
}

}  // namespace halvoren
