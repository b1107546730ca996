/*
 * Two coroutines move packets between a TUN device and a QUIC stream pair in length-prefixed
 * frames. The sender strips the device header from each read and writes the length, then the
 * packet. The receiver reads a length and then the packet, puts the backend's header in front and
 * writes both to the device in one call. Each task ends by returning on end of stream,
 * cancellation or an I/O error.
 */
#include "packet_tasks.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "sys/console.hpp"
#include "tunnel/device_manager.hpp"
#include "tunnel/frames.hpp"

namespace halvoren::tunnel {
namespace {

// Completions arrive as (error, value) tuples instead of exceptions, so each error can be
// classified.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

std::string describe(const asio::error_code& error) {
  if (error.category() == asio::system_category()) {
    return Error::from_errno(error.value()).text;
  }
  return error.message();
}

// A device that answers EIO is gone; errors outside the system's codes mean the same here.
bool device_is_gone(const asio::error_code& error) {
  if (error.category() == asio::system_category()) return error.value() == EIO;
  return true;
}

std::span<const std::uint8_t> as_octets(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

}  // namespace

asio::awaitable<void> run_sending_task(asio::posix::stream_descriptor device, quic::SendStream send,
                                       std::string interface_name) {
  // Cancellation then shows up as operation_aborted from the pending operation rather than as an
  // exception on resumption.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::vector<std::byte> buffer(kDeviceReadBufferSize);
  for (;;) {
    auto [error, n] = co_await device.async_read_some(asio::buffer(buffer), kNoThrow);
    if (error == asio::error::eof) co_return;
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      console::err("❌ TUN read error on " + interface_name + ": " + describe(error));
      co_return;
    }
    if (n == 0) co_return;
    // Reads of 1 to 4 bytes are skipped; 4 bytes is the device header with no packet.
    if (n < kMinDeviceRead) continue;
    auto packet =
        std::span<const std::byte>(buffer).subspan(kDeviceHeaderSize, n - kDeviceHeaderSize);
    // Packets over 2044 bytes and non-IP payloads are dropped without ending the task.
    if (packet.size() > kMaxSentPacket || !looks_like_ip(as_octets(packet))) continue;
    auto length = frame_length(packet.size());
    if (!co_await send.write_all(length)) co_return;
    if (!co_await send.write_all(packet)) co_return;
  }
}

asio::awaitable<void> run_receiving_task(asio::posix::stream_descriptor device,
                                         quic::RecvStream recv, std::string interface_name,
                                         TunBackend& backend) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // Header room in front of the packet, so each packet reaches the device in one write
  // straight from where the stream put it.
  std::vector<std::byte> buffer(kDeviceHeaderSize + kMaxReceivedPacket);
  auto packet_area = std::span<std::byte>(buffer).subspan(kDeviceHeaderSize);
  for (;;) {
    std::array<std::byte, 2> length_bytes{};
    if (!co_await recv.read_exact(length_bytes)) co_return;
    const std::size_t length = parse_frame_length(length_bytes);
    // Zero-length frames, such as the opening frame, are skipped.
    if (length == 0) continue;
    // A length over 2000 ends the task rather than skipping its bytes.
    if (length > kMaxReceivedPacket) co_return;
    auto packet = packet_area.first(length);
    if (!co_await recv.read_exact(packet)) co_return;
    if (!looks_like_ip(as_octets(packet))) continue;

    // The header is chosen from the first packet byte, which holds the IP version nibble, and
    // copied into the room in front of the packet.
    const auto header = backend.packet_header(std::to_integer<std::uint8_t>(packet[0]));
    std::memcpy(buffer.data(), header.data(), header.size());
    auto [error, written] = co_await asio::async_write(
        device, asio::buffer(buffer.data(), kDeviceHeaderSize + length), kNoThrow);
    (void)written;
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      console::err("❌ TUN write error on " + interface_name + ": " + describe(error));
      // Only EIO or a non-system error drops the cached descriptor, so the next open goes to the
      // backend instead of reusing a dead device.
      if (device_is_gone(error)) forget_cached_tun(interface_name);
      co_return;
    }
  }
}

}  // namespace halvoren::tunnel
