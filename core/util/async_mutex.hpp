#pragma once
// TEMPORARY stand-in until the server branch's asynchronous mutex lands: holds the value only.
#include <utility>

namespace tavolet {

template <class T>
class AsyncMutex {
 public:
  explicit AsyncMutex(T value) : value_(std::move(value)) {}
  T& unsafe_get() { return value_; }

 private:
  T value_;
};

}  // namespace tavolet
