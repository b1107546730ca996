/*
 * Test helpers for asio coroutines on loopback, plus a UDP forwarder. `run_coroutine` runs a body
 * on its own io_context with a time limit. `sleep_for` and `wait_until` pause and poll inside
 * coroutines. `UdpForwarder` binds two loopback sockets into a shared `State` and starts two
 * coroutines that copy datagrams each way. The shared pointer keeps that state alive for the
 * coroutines after the forwarder is destroyed.
 */
#include "loopback.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>
#include <vector>

namespace halvoren::testbed {

bool run_coroutine(const std::function<asio::awaitable<void>(asio::any_io_executor)>& body,
                   std::chrono::milliseconds limit, int threads) {
  asio::io_context io;
  std::atomic<bool> finished{false};
  auto wrapper = [&]() -> asio::awaitable<void> {
    co_await body(io.get_executor());
    // Reached only when the body completes, so a body still suspended when time runs out leaves
    // the result false.
    finished = true;
  };
  asio::co_spawn(io, wrapper(), asio::detached);
  std::vector<std::thread> helpers;
  // With `threads` at 3, two helper threads plus the calling thread run the context; each run_for
  // returns at the limit or earlier once no work is left.
  for (int i = 1; i < threads; ++i) helpers.emplace_back([&] { io.run_for(limit); });
  io.run_for(limit);
  for (auto& t : helpers) t.join();
  return finished;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // as_tuple turns a cancelled or failed wait into a plain return instead of an exception.
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> wait_until(std::function<bool()> done, std::chrono::milliseconds poll,
                                 int tries) {
  // `done` is checked `tries` + 1 times, e.g. poll 10 ms and tries 5 checks at 0, 10, …, 50 ms.
  for (int i = 0; i < tries; ++i) {
    if (done()) co_return true;
    co_await sleep_for(poll);
  }
  co_return done();
}

namespace {

using asio::experimental::as_tuple;

asio::awaitable<void> client_to_server(std::shared_ptr<UdpForwarder::State> s) {
  std::vector<char> buf(65536);
  for (;;) {
    SocketAddress from;
    auto [ec, n] = co_await s->front.async_receive_from(asio::buffer(buf), from,
                                                        as_tuple(asio::use_awaitable));
    // The destructor's close aborts the pending receive, which ends this loop; any other error
    // just skips to the next datagram.
    if (ec == asio::error::operation_aborted || !s->front.is_open()) co_return;
    if (ec || s->drop.load()) continue;
    // Replies are sent to whichever address most recently sent a datagram to the front socket.
    s->client = from;
    asio::error_code ignored;
    // The target sees datagrams coming from the back socket's port; send errors are ignored.
    s->back.send_to(asio::buffer(buf.data(), n), s->target, 0, ignored);
  }
}

asio::awaitable<void> server_to_client(std::shared_ptr<UdpForwarder::State> s) {
  std::vector<char> buf(65536);
  for (;;) {
    SocketAddress from;
    auto [ec, n] =
        co_await s->back.async_receive_from(asio::buffer(buf), from, as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !s->back.is_open()) co_return;
    if (ec || s->drop.load()) continue;
    asio::error_code ignored;
    s->front.send_to(asio::buffer(buf.data(), n), s->client, 0, ignored);
  }
}

}  // namespace

UdpForwarder::UdpForwarder(asio::any_io_executor executor, SocketAddress target)
    : state_(std::make_shared<State>(executor)) {
  state_->target = target;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  state_->front.open(asio::ip::udp::v4());
  state_->front.bind(SocketAddress(loopback, 0));
  state_->back.open(asio::ip::udp::v4());
  state_->back.bind(SocketAddress(loopback, 0));
  asio::co_spawn(executor, client_to_server(state_), asio::detached);
  asio::co_spawn(executor, server_to_client(state_), asio::detached);
}

UdpForwarder::~UdpForwarder() {
  asio::error_code ignored;
  // Closing both sockets is what stops the two coroutines, which still hold `state_` until they
  // return.
  state_->front.close(ignored);
  state_->back.close(ignored);
}

SocketAddress UdpForwarder::address() const {
  return state_->front.local_endpoint();
}

}  // namespace halvoren::testbed
