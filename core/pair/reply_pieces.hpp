#pragma once
// The phone's reply arrives in notified pieces, each after a 4-byte header: the
// piece's index, then the number of pieces (16-bit unsigned, big-endian; index 0 is
// the first piece). Pieces may come in any order and hold any number of bytes, none
// included. The reply is whole once every index below the count has come.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "core/util/error.hpp"

namespace tavolet::pair {

inline constexpr std::size_t piece_header_size = 4;
inline constexpr std::size_t reply_max_size = 65536;  // the payloads together

class ReplyPieces {
 public:
  // Takes one notified value: true once every piece is there. An error ("The phone's
  // reply is not valid: …") when the value is shorter than the header, when pieces
  // disagree on their number, when an index is at or above it, when an index comes
  // again with other bytes, or when the payloads exceed reply_max_size. A piece that
  // comes again with the same bytes changes nothing.
  Result<bool> add(std::span<const uint8_t> notification);

  bool complete() const { return count_ && pieces_.size() == *count_; }
  // The payloads in index order; empty until complete.
  std::string text() const;

 private:
  std::optional<std::size_t> count_;
  std::map<std::size_t, std::string> pieces_;
  std::size_t size_ = 0;
};

}  // namespace tavolet::pair
