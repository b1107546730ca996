#pragma once
#include <optional>
#include <string>

#include "quic/quic.hpp"
#include "sys/error.hpp"

namespace halvoren {

// A fresh client configuration per connection attempt: its own certificate policy, ALPN
// exactly `alpn` when given (none otherwise), keep-alive 15 s, idle time-out 30 s.
Result<quic::ClientConfig> configure_client(std::optional<std::string> alpn);

}  // namespace halvoren
