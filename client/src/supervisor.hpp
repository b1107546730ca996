#pragma once
#include <asio/awaitable.hpp>

#include "settings.hpp"
#include "sys/runtime.hpp"

namespace halvoren {

// The client's main loop: connection attempts one after another.
// Returns only when this build cannot go further than choosing the path.
asio::awaitable<void> run_supervisor(Runtime& runtime, const ClientSettings& settings);

}  // namespace halvoren
