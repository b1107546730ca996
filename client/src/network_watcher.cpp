/*
 * Runs one coroutine per session that polls a gateway reader on a timer and closes the shared QUIC
 * connection once a reading differs from the first. NetworkWatcher owns the task and calls stop on
 * it in its destructor. The loop ends when the timer wait reports an error or when it closes the
 * connection.
 */
#include "network_watcher.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "sys/console.hpp"

namespace halvoren {
namespace {

std::string shown(const std::optional<std::string>& gateway) {
  return gateway.value_or("none");
}

asio::awaitable<void> watch(std::shared_ptr<quic::Connection> connection,
                            GatewayReader read_gateway, std::chrono::milliseconds interval) {
  // Cancellation then surfaces as the timer's error code instead of an exception, and the stopped
  // branch below handles it.
  co_await asio::this_coro::throw_if_cancelled(false);
  // The baseline is read once when the task starts, before the first interval elapses.
  const auto first = read_gateway();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    auto [stopped] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (stopped) co_return;
    // Always against the first reading: a change and a change back go unnoticed.
    const auto now = read_gateway();
    if (now == first) continue;
    console::out("📡 Network changed (" + shown(first) + " → " + shown(now) + "), reconnecting...");
    // Closing ends the session; the task returns rather than go on watching a closed connection.
    connection->close(0, "network changed");
    co_return;
  }
}

}  // namespace

NetworkWatcher::NetworkWatcher(const asio::any_io_executor& executor,
                               std::shared_ptr<quic::Connection> connection,
                               GatewayReader read_gateway, std::chrono::milliseconds interval)
    : task_(StoppableTask::spawn(
          executor, watch(std::move(connection), std::move(read_gateway), interval), nullptr)) {}

NetworkWatcher::~NetworkWatcher() {
  task_->stop();
}

}  // namespace halvoren
