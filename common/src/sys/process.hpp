#pragma once
#include <string>
#include <vector>

#include "error.hpp"

namespace halvoren {

// Where a tool's standard output and standard error go.
enum class ToolOutput {
  inherit,  // the client's own streams: the tool's complaints show up among our lines
  capture,  // standard output collected for parsing; standard error dropped
  discard,  // both dropped
};

struct ToolRun {
  int exit_status = -1;  // -1 when the tool ended by a signal
  std::string output;    // standard output, when captured
};

// Runs a tool found by name on the search path, with an argument vector and no shell, and
// waits for it. Fails only when the tool cannot be started.
Result<ToolRun> run_tool(const std::vector<std::string>& argv, ToolOutput output);

}  // namespace halvoren
