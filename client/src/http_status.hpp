#pragma once
#include <string>

namespace halvoren {

// "404 Not Found": the three-digit code, a space and the standard reason phrase
// ("<unknown status code>" for a code without one).
std::string describe_http_status(long code);

}  // namespace halvoren
