#pragma once
// Loopback helpers for transport tests: running a test coroutine with a time limit, and a UDP
// forwarder that can turn silent.
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "sys/socket_address.hpp"

namespace halvoren::testbed {

// Runs `body` on a fresh io_context, run by `threads` threads, for at most `limit`; true when
// it ran to its end.
bool run_coroutine(const std::function<asio::awaitable<void>(asio::any_io_executor)>& body,
                   std::chrono::milliseconds limit = std::chrono::seconds(30), int threads = 1);

// Suspends the calling coroutine for `duration`.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

// Checks `done` every `poll` until it holds, at most `tries` times; true when it held.
asio::awaitable<bool> wait_until(std::function<bool()> done, std::chrono::milliseconds poll,
                                 int tries);

// Forwards datagrams between one client and `target`. With `drop` set it forwards nothing, in
// either direction: a peer that went silent.
class UdpForwarder {
 public:
  UdpForwarder(asio::any_io_executor executor, SocketAddress target);
  ~UdpForwarder();
  UdpForwarder(const UdpForwarder&) = delete;
  UdpForwarder& operator=(const UdpForwarder&) = delete;

  SocketAddress address() const;
  void set_dropping(bool drop) { state_->drop.store(drop); }

  struct State {
    asio::ip::udp::socket front, back;
    SocketAddress target, client;
    std::atomic<bool> drop{false};
    State(asio::any_io_executor ex) : front(ex), back(ex) {}
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace halvoren::testbed
