/*
 * Appends tab-separated entries to a file: call and event both go through write, which passes the
 * caller's fields through clean.
 */
#include "call_log.hpp"

namespace fake_bluez {
namespace {

// Tabs and line breaks inside a field become spaces and an empty field becomes "-", so an entry
// stays one line of six columns.
std::string clean(const std::string& field) {
  std::string out = field.empty() ? "-" : field;
  for (auto& c : out)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace

std::string hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // High four bits first: 0x5a gives '5', then 'a'.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

CallLog::CallLog(const std::string& path) {
  // Appending keeps earlier entries; with an empty path or a failed open, file_ stays null and
  // write drops entries silently.
  if (!path.empty()) file_ = std::fopen(path.c_str(), "a");
}

CallLog::~CallLog() {
  if (file_) std::fclose(file_);
}

void CallLog::call(const std::string& sender, const std::string& path, const std::string& member,
                   const std::string& outcome, const std::string& detail) {
  write("call", sender, path, member, outcome, detail);
}

void CallLog::event(const std::string& sender, const std::string& path, const std::string& name,
                    const std::string& detail) {
  write("event", sender, path, name, "-", detail);
}

void CallLog::write(const std::string& kind, const std::string& sender, const std::string& path,
                    const std::string& member, const std::string& outcome, const std::string& detail) {
  if (!file_) return;
  std::string line = kind + '\t' + clean(sender) + '\t' + clean(path) + '\t' + clean(member) + '\t' +
                     clean(outcome) + '\t' + clean(detail) + '\n';
  std::fputs(line.c_str(), file_);
  // Without this, entries would sit in the stdio buffer, unseen by a reader while the daemon runs.
  std::fflush(file_);
}

}  // namespace fake_bluez
