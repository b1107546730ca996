#pragma once
// The two directions of a tunnel session, one packet at a time with no queue between device
// and stream, so back-pressure on either side stalls the other.
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <string>

#include "quic/quic.hpp"
#include "tunnel/tun_backend.hpp"

namespace halvoren::tunnel {

// Device to network: strips the device header and sends each IP packet as one frame. Ends on
// a device read error (after its line), end of file, or a failed stream write.
asio::awaitable<void> run_sending_task(asio::posix::stream_descriptor device, quic::SendStream send,
                                       std::string interface_name);

// Network to device: writes each framed IP packet behind the backend's header. Ends when the
// stream ends or fails, at an oversize frame, or on a device write error (after its line; a
// device that is gone also loses its cached descriptor).
asio::awaitable<void> run_receiving_task(asio::posix::stream_descriptor device,
                                         quic::RecvStream recv, std::string interface_name,
                                         TunBackend& backend);

}  // namespace halvoren::tunnel
