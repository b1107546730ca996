/*
 * Reads an environment variable, returning nothing both when it is unset and when its value is not
 * valid UTF-8.
 */
#include "env.hpp"

#include <cstdlib>

#include "utf8.hpp"

namespace halvoren {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

}  // namespace halvoren
