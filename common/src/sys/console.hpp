#pragma once
#include <string_view>

namespace halvoren::console {

// Each call writes one whole line (a newline is appended) with a single write under a lock,
// so lines from different threads never interleave and a pipe reader sees every line at once.
void out(std::string_view line);
void err(std::string_view line);

// Writes text as it is (no newline added), whole, to standard error.
void err_raw(std::string_view text);

}  // namespace halvoren::console
