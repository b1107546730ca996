#pragma once
#include <string>
#include <string_view>

namespace halvoren::utf8 {

bool is_valid(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string decode_lossy(std::string_view bytes);

}  // namespace halvoren::utf8
