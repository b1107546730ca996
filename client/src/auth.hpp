#pragma once
#include <asio/awaitable.hpp>
#include <expected>
#include <string_view>

#include "quic/quic.hpp"
#include "sys/error.hpp"

namespace halvoren {

// The relay form of the authentication message on the connection's own unidirectional stream:
// "HTUN1", role 0x43, u16 big-endian length, token. Returns once the stream is finished.
asio::awaitable<Status> send_auth(quic::Connection& connection, std::string_view token);

struct DirectAuthError {
  enum class Kind { stream_open, other } kind;
  Error error;
};

// The direct form: "HTUN1", u16 big-endian length, token. A failure to open the stream is told
// apart because the caller reports it differently.
asio::awaitable<std::expected<void, DirectAuthError>> send_direct_auth(quic::Connection& connection,
                                                                       std::string_view token);

}  // namespace halvoren
