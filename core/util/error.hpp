#pragma once
// Errors are values: every fallible core operation returns Result<T>, whose error
// carries one human-readable message. Nothing throws across the core's interfaces.
#include <expected>
#include <string>
#include <utility>

namespace tavolet {

struct Error {
  std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace tavolet
