/*
 * Builds an authentication message as a list of byte spans, writes it on a newly opened
 * unidirectional QUIC stream and then finishes that stream. Both public forms share the magic
 * prefix, the two-byte length and the token; only the relay form adds the role byte after the
 * magic. The length check runs before the stream is opened, so an oversize token never opens one.
 */
#include "auth.hpp"

#include <cstddef>
#include <limits>
#include <span>
#include <vector>

namespace halvoren {

namespace {

constexpr std::string_view kMagic = "HTUN1";
constexpr std::byte kClientRole{0x43};

std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// Big-endian u16: for n = 300 this gives 0x01 then 0x2C. Bits above 16 are dropped, so callers
// must reject longer tokens with too_long first.
std::vector<std::byte> length_bytes(std::size_t n) {
  return {std::byte(static_cast<uint8_t>(n >> 8)), std::byte(static_cast<uint8_t>(n & 0xff))};
}

// 65535 bytes is the largest length the two-byte field can carry; 65536 would be written as 0x00
// 0x00.
bool too_long(std::string_view token) {
  return token.size() > std::numeric_limits<uint16_t>::max();
}

// Each part is its own write, in order; then the stream is finished.
asio::awaitable<Status> write_parts(quic::SendStream& stream,
                                    std::vector<std::span<const std::byte>> parts) {
  // Stops at the first failed write and returns its error, so finish is not called on a partly
  // written stream.
  for (auto part : parts) {
    if (auto written = co_await stream.write_all(part); !written) co_return written;
  }
  co_return co_await stream.finish();
}

}  // namespace

asio::awaitable<Status> send_auth(quic::Connection& connection, std::string_view token) {
  if (too_long(token)) co_return fail("Token too long");
  auto stream = co_await connection.open_uni();
  if (!stream) co_return fail(stream.error());
  // The role byte sits between the magic and the length; the direct form has no such byte.
  static constexpr std::byte role[1] = {kClientRole};
  // Kept as a named local because parts holds a span into it; it lives in the coroutine frame
  // until write_parts has finished.
  const std::vector<std::byte> length = length_bytes(token.size());
  std::vector<std::span<const std::byte>> parts{bytes_of(kMagic), std::span(role),
                                                std::span(length), bytes_of(token)};
  co_return co_await write_parts(*stream, std::move(parts));
}

asio::awaitable<std::expected<void, DirectAuthError>> send_direct_auth(quic::Connection& connection,
                                                                       std::string_view token) {
  using Kind = DirectAuthError::Kind;
  if (too_long(token))
    co_return std::unexpected(DirectAuthError{Kind::other, Error{"Token too long"}});
  auto stream = co_await connection.open_uni();
  if (!stream) co_return std::unexpected(DirectAuthError{Kind::stream_open, stream.error()});
  const std::vector<std::byte> length = length_bytes(token.size());
  std::vector<std::span<const std::byte>> parts{bytes_of(kMagic), std::span(length),
                                                bytes_of(token)};
  auto sent = co_await write_parts(*stream, std::move(parts));
  // Write and finish failures both count as other; only the open failure above is reported as
  // stream_open.
  if (!sent) co_return std::unexpected(DirectAuthError{Kind::other, sent.error()});
  co_return std::expected<void, DirectAuthError>{};
}

}  // namespace halvoren
