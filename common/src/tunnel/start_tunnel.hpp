#pragma once
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <functional>
#include <optional>
#include <string>

#include "quic/quic.hpp"
#include "sys/error.hpp"

namespace halvoren::tunnel {

// Runs once while packets already flow; ending by an exception counts as its failure.
using RouteCallback = std::function<void()>;

struct TunnelRuntime {
  asio::any_io_executor workers;  // the packet tasks
  asio::thread_pool* blocking;    // the route callback
};

// Opens and configures the device, sends the opening frame, runs both packet directions until
// either ends and stops the other. Success for every normal end; an error for a set-up
// failure, a failed route callback or a task that ended abnormally.
asio::awaitable<Status> start_tunnel(TunnelRuntime runtime, std::string interface_name,
                                     std::string interface_address, quic::SendStream send,
                                     quic::RecvStream recv,
                                     std::optional<RouteCallback> route_callback);

}  // namespace halvoren::tunnel
