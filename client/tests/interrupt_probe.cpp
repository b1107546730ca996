// Test program: the interrupt cleanup on a runtime, as the client starts it.
// Usage: interrupt_probe INTERFACE [PINNED_SERVER]. Prints "ready" once the listener is in
// place; ends with status 3 if no interrupt comes within 60 seconds.
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "interrupt.hpp"
#include "sys/console.hpp"
#include "sys/runtime.hpp"

int main(int argc, char** argv) {
  using namespace halvoren;
  if (argc < 2) return 2;
  Runtime runtime;
  auto pinned = std::make_shared<PinnedServer>();
  if (argc > 2) pinned->set(argv[2]);
  if (!start_interrupt_cleanup(runtime.workers().get_executor(), argv[1], pinned)) return 2;
  console::out("ready");
  runtime.block_on([]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(60));
    co_await timer.async_wait(asio::use_awaitable);
  }());
  return 3;
}
