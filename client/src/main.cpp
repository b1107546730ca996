#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "interrupt.hpp"
#include "routes.hpp"
#include "settings.hpp"
#include "supervisor.hpp"
#include "sys/console.hpp"
#include "sys/runtime.hpp"
#include "tls_init.hpp"
#include "tunnel/device_manager.hpp"

namespace halvoren {
namespace {

asio::awaitable<int> run_client(Runtime& runtime, std::optional<std::string> first_argument) {
  auto settings = co_await load_client_settings(runtime.blocking(), std::move(first_argument));
  if (!settings) {
    console::err(settings.error().text);
    co_return 1;
  }

  // One interface name for the whole process, shared by every session and the clean-up.
  settings->interface_name = tunnel::alloc_or_get_name_for("halvoren-client");
  // Undo what an earlier run may have left behind before anything else touches routes.
  restore_ipv6();
  auto pinned_server = std::make_shared<PinnedServer>();
  // The interrupt clean-up. Without a listener the client still runs; the
  // warning says Ctrl+C will not clean up. A controller holding our standard input gets the
  // same clean-up when it lets go.
  (void)start_interrupt_cleanup(runtime.workers().get_executor(), settings->interface_name,
                                pinned_server);
  if (lifeline_requested()) start_lifeline_cleanup(settings->interface_name, pinned_server);
  // The connection supervisor; it returns only when no client configuration can be
  // built.
  auto fatal = co_await run_supervisor(runtime, *settings, pinned_server);
  console::err(fatal.text);
  co_return 1;
}

}  // namespace
}  // namespace halvoren

int main(int argc, char** argv) {
  halvoren::init_tls_once();
  std::optional<std::string> first_argument;
  if (argc > 1) first_argument = argv[1];

  std::optional<halvoren::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    halvoren::console::err(e.what());
    return 1;
  }
  return runtime->block_on(halvoren::run_client(*runtime, std::move(first_argument)));
}
