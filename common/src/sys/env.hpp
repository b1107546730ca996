#pragma once
#include <optional>
#include <string>

namespace halvoren {

// The value of an environment variable when it is "set": present and valid UTF-8.
// An empty value counts as set; a value that is not valid UTF-8 counts as unset.
std::optional<std::string> env_var(const char* name);

}  // namespace halvoren
