#pragma once
#include <expected>
#include <string>
#include <system_error>

namespace halvoren {

// A failure as a value: the text the user sees, plus the system error behind it when there is one.
struct Error {
  std::string text;
  std::error_code code{};

  static Error from_errno(int err) {
    std::error_code ec(err, std::system_category());
    return Error{ec.message() + " (os error " + std::to_string(err) + ")", ec};
  }
  static Error from_code(std::error_code ec) { return Error{ec.message(), ec}; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace halvoren
