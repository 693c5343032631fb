#pragma once
// A log line's message as outside_text::shown() writes it, so that a text from outside
// logged as it came can neither end the line, nor move the cursor, recolour or clear the
// terminal, nor turn the rest of the line around. A pattern flag:
//
//   formatter->add_flag<ShownLogMessage>('*').set_pattern("... %*");
#include <ctime>
#include <memory>
#include <string>

#include <spdlog/pattern_formatter.h>

#include "core/util/outside_text.hpp"

namespace tavolet::log {

class ShownLogMessage final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& message, const std::tm&, spdlog::memory_buf_t& out) override {
    const std::string text = outside_text::shown(std::string_view(message.payload.data(), message.payload.size()));
    out.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<spdlog::custom_flag_formatter> clone() const override { return std::make_unique<ShownLogMessage>(); }
};

}  // namespace tavolet::log
