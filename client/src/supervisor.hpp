#pragma once
#include <asio/awaitable.hpp>
#include <memory>

#include "routes.hpp"
#include "settings.hpp"
#include "sys/runtime.hpp"

namespace halvoren {

// The client's main loop: connection attempts one after another, forever. Returns only when
// the client configuration cannot be built, with that error (the process then ends).
asio::awaitable<Error> run_supervisor(Runtime& runtime, const ClientSettings& settings,
                                      std::shared_ptr<PinnedServer> pinned_server);

}  // namespace halvoren
