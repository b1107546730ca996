#include "interrupt.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>

#include "sys/console.hpp"

namespace halvoren {
namespace {

asio::awaitable<void> wait_and_clean_up(std::unique_ptr<asio::signal_set> signals,
                                        std::string interface,
                                        std::shared_ptr<PinnedServer> pinned_server) {
  asio::error_code error;
  co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, error));
  // Aborted only when the runtime itself goes away; the process is ending anyway.
  if (error) co_return;
  remove_routes_on_interrupt(interface, *pinned_server);
  // Other tasks may still be running: end here without destructors racing them.
  std::_Exit(0);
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

}  // namespace halvoren
