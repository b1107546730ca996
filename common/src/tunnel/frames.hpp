#pragma once
// Tunnel frames on the stream: a 2-byte big-endian length, then one raw IP packet.
#include <array>
#include <cstddef>
#include <cstdint>

namespace halvoren::tunnel {

// The device prefixes every packet with a 4-byte header of its own.
inline constexpr std::size_t kDeviceHeaderSize = 4;
inline constexpr std::size_t kDeviceReadBufferSize = 8192;
inline constexpr std::size_t kPacketBufferSize = 2048;
// Largest packet the sending direction forwards: what fits the packet buffer after the header.
inline constexpr std::size_t kMaxSentPacket = kPacketBufferSize - kDeviceHeaderSize;
// Largest frame the receiving direction accepts; a longer one ends it.
inline constexpr std::size_t kMaxReceivedPacket = 2000;
// Reads shorter than this carry no packet.
inline constexpr std::size_t kMinDeviceRead = 5;

inline std::array<std::byte, 2> frame_length(std::size_t length) {
  return {std::byte(length >> 8), std::byte(length & 0xFF)};
}

inline std::size_t parse_frame_length(const std::array<std::byte, 2>& bytes) {
  return (std::to_integer<std::size_t>(bytes[0]) << 8) | std::to_integer<std::size_t>(bytes[1]);
}

// The frame of length 0 that opens the client's send half.
inline constexpr std::array<std::byte, 2> kOpeningFrame{std::byte{0}, std::byte{0}};

}  // namespace halvoren::tunnel
