#pragma once
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <string>
#include <variant>

#include "api_records.hpp"
#include "sys/error.hpp"

namespace halvoren {

// An answer outside 200..299 to the device configuration request.
struct HttpStatusOutcome {
  long status = 0;
};

using DeviceConfigOutcome = std::variant<DeviceConfig, HttpStatusOutcome, Error>;

// The control-plane API. Each request runs on `pool` (off the runtime's worker threads) with
// a fresh HTTPS client, and the caller's coroutine awaits it.
asio::awaitable<Result<std::string>> fetch_jwt_token(asio::thread_pool& pool, std::string api_base,
                                                     std::string device_key);
asio::awaitable<Result<HomeIpResp>> discover_home_ip(asio::thread_pool& pool, std::string api_base,
                                                     std::string device_key);
asio::awaitable<DeviceConfigOutcome> fetch_device_config(asio::thread_pool& pool,
                                                         std::string api_base,
                                                         std::string device_key);

}  // namespace halvoren
