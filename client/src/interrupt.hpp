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

// True when the environment asks for the lifeline (HALVOREN_LIFELINE=1).
bool lifeline_requested();

// The controller that started the client holds the write end of its standard input: when that
// closes (the controller stopped it, quit or crashed), the client cleans up exactly as after
// Ctrl+C and ends with status 0.
void start_lifeline_cleanup(std::string interface, std::shared_ptr<PinnedServer> pinned_server);

}  // namespace halvoren
