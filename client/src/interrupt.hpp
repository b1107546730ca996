#pragma once
#include <asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "routes.hpp"
#include "sys/error.hpp"

namespace halvoren {

// What the cleanup does after Ctrl+C, short of ending the process: its two lines on standard
// error and its commands, with all tool output dropped.
void remove_routes_on_interrupt(const std::string& interface, PinnedServer& pinned_server);

// Installs the SIGINT listener at once and starts the task that waits on it; after the first
// SIGINT it runs remove_routes_on_interrupt and ends the process with status 0. When the
// listener cannot be installed, a warning goes to standard error, the error is returned, and
// Ctrl+C keeps its default effect (the process ends without clean-up, as on SIGTERM).
Status start_interrupt_cleanup(const asio::any_io_executor& executor, std::string interface,
                               std::shared_ptr<PinnedServer> pinned_server);

}  // namespace halvoren
