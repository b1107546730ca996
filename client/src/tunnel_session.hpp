#pragma once
#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "quic/quic.hpp"
#include "routes.hpp"
#include "sys/error.hpp"
#include "sys/runtime.hpp"

namespace halvoren {

// One tunnel session on an authenticated connection: the tunnel stream, the device
// configuration, the device and both packet directions, the routes while it runs. Success for
// every normal end (the peer or the network closed it); an error for a set-up failure.
asio::awaitable<Status> run_tunnel(Runtime& runtime, std::shared_ptr<quic::Connection> connection,
                                   std::string device_key, std::string api_base,
                                   std::string interface_name, std::string interface_address,
                                   std::shared_ptr<PinnedServer> pinned_server);

}  // namespace halvoren
