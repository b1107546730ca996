#include "supervisor.hpp"

#include <chrono>

#include "control_api.hpp"
#include "path_choice.hpp"
#include "sys/console.hpp"

namespace halvoren {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> wait_for(std::chrono::seconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

void print(const std::vector<ConsoleLine>& lines) {
  for (const auto& line : lines) {
    if (line.stream == ConsoleLine::Stream::out) {
      console::out(line.text);
    } else {
      console::err(line.text);
    }
  }
}

}  // namespace

asio::awaitable<void> run_supervisor(Runtime& runtime, const ClientSettings& settings) {
  for (;;) {
    console::out("🔄 Starting connection attempt...");
    auto token =
        co_await fetch_jwt_token(runtime.blocking(), settings.api_base, settings.device_key);
    if (!token) {
      console::err("❌ Failed to get JWT token: " + token.error().text + ". Retrying in 10s...");
      co_await wait_for(10s);
      continue;
    }

    PathChoice path = settings.manual_server ? manual_path(*settings.manual_server) : PathChoice{};
    if (!settings.manual_server) {
      auto home =
          co_await discover_home_ip(runtime.blocking(), settings.api_base, settings.device_key);
      path = choose_path(home, settings.relay_addr);
    }
    print(path.lines);

    console::err("halvoren-client: connecting is not part of this build yet");
    co_return;
  }
}

}  // namespace halvoren
