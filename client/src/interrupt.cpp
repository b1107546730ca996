#include "interrupt.hpp"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include "sys/console.hpp"

namespace halvoren {
namespace {

// Ctrl+C and the end of the lifeline may arrive together; the clean-up runs once and the
// process ends inside it.
[[noreturn]] void clean_up_and_exit(const std::string& interface, PinnedServer& pinned_server) {
  static std::mutex once;
  once.lock();
  remove_routes_on_interrupt(interface, pinned_server);
  // Other tasks may still be running: end here without destructors racing them.
  std::_Exit(0);
}

asio::awaitable<void> wait_and_clean_up(std::unique_ptr<asio::signal_set> signals,
                                        std::string interface,
                                        std::shared_ptr<PinnedServer> pinned_server) {
  asio::error_code error;
  co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, error));
  // Aborted only when the runtime itself goes away; the process is ending anyway.
  if (error) co_return;
  clean_up_and_exit(interface, *pinned_server);
}

}  // namespace

void remove_routes_on_interrupt(const std::string& interface, PinnedServer& pinned_server) {
  console::err_raw("\n🗑️  Ctrl+C — removing routes...\n");
  RouteBackend& backend = route_backend();
  backend.half_default_route(RouteChange::remove, Half::lower, interface, ToolOutput::discard);
  backend.half_default_route(RouteChange::remove, Half::upper, interface, ToolOutput::discard);
  std::string relay = relay_host();
  backend.unpin_host(relay, ToolOutput::discard);
  {
    std::lock_guard lock(pinned_server.mutex);
    if (pinned_server.address && *pinned_server.address != relay) {
      backend.unpin_host(*pinned_server.address, ToolOutput::discard);
    }
  }
  if (auto service = backend.wifi_service()) {
    backend.set_ipv6(*service, true, ToolOutput::discard);
  }
  console::err("🗑️  Routes removed.");
}

Status start_interrupt_cleanup(const asio::any_io_executor& executor, std::string interface,
                               std::shared_ptr<PinnedServer> pinned_server) {
  auto signals = std::make_unique<asio::signal_set>(executor);
  asio::error_code error;
  signals->add(SIGINT, error);
  if (error) {
    console::err("⚠️  Ctrl+C route clean-up unavailable: " + error.message());
    return fail(Error::from_code(error));
  }
  asio::co_spawn(
      executor,
      wait_and_clean_up(std::move(signals), std::move(interface), std::move(pinned_server)),
      asio::detached);
  return {};
}

bool lifeline_requested() {
  const char* value = std::getenv("HALVOREN_LIFELINE");
  return value != nullptr && std::string_view(value) == "1";
}

void start_lifeline_cleanup(std::string interface, std::shared_ptr<PinnedServer> pinned_server) {
  // A controller that crashed also took the reader of our output with it: the clean-up lines
  // must not end the process before the routes are gone.
  std::signal(SIGPIPE, SIG_IGN);
  // A plain thread: a blocking read of standard input must not hold a worker of the runtime.
  std::thread([interface = std::move(interface), pinned_server = std::move(pinned_server)] {
    char discard[256];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, discard, sizeof discard);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    clean_up_and_exit(interface, *pinned_server);
  }).detach();
}

}  // namespace halvoren
