/*
 * Gathers a reply from pieces that may come in any order. add() checks a piece's header against
 * what earlier pieces said and stores the payload under its index; complete() tells when text()
 * has something to join. The stored count, size and pieces change only after the last check, so a
 * rejected or repeated piece leaves them as they were.
 */
#include "core/pair/reply_pieces.hpp"

#include <string_view>

namespace tavolet::pair {
namespace {

std::unexpected<Error> not_valid(std::string_view what) {
  return fail("The phone's reply is not valid: " + std::string(what));
}

}  // namespace

Result<bool> ReplyPieces::add(std::span<const uint8_t> notification) {
  if (notification.size() < piece_header_size) return not_valid("a piece is shorter than its 4-byte header");
  const std::size_t index = std::size_t{notification[0]} << 8 | notification[1];
  const std::size_t count = std::size_t{notification[2]} << 8 | notification[3];
  std::string payload(notification.begin() + piece_header_size, notification.end());

  if (count_ && count != *count_)
    return not_valid("its pieces disagree on their number (" + std::to_string(*count_) + ", then " +
                     std::to_string(count) + ")");
  // A count of 0 fails here whatever the index, so a stored count is at least 1.
  if (index >= count)
    return not_valid("piece " + std::to_string(index) + " is beyond its count of " + std::to_string(count));
  if (auto earlier = pieces_.find(index); earlier != pieces_.end()) {
    if (earlier->second != payload) return not_valid("piece " + std::to_string(index) + " came twice with other bytes");
    return complete();
  }
  // size_ never exceeds reply_max_size, so the subtraction cannot wrap: with 65,000 bytes held,
  // 536 more pass and 537 fail.
  if (payload.size() > reply_max_size - size_) return not_valid("it is longer than 65,536 bytes");
  count_ = count;
  size_ += payload.size();
  pieces_.emplace(index, std::move(payload));
  return complete();
}

std::string ReplyPieces::text() const {
  if (!complete()) return {};
  std::string out;
  out.reserve(size_);
  for (const auto& [index, payload] : pieces_) out += payload;
  return out;
}

}  // namespace tavolet::pair
