#pragma once
// The fake daemon's record of what it was asked and what happened, one line per
// entry, six tab-separated fields:
//   kind ("call" or "event"), sender (unique bus name or "-"), object path,
//   member ("Interface.Method" for calls, an event name otherwise),
//   outcome ("ok" or the D-Bus error name for calls, "-" for events), detail.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace fake_bluez {

// Bytes as lower-case hexadecimal, the form the log gives values in.
std::string hex(std::span<const uint8_t> bytes);

class CallLog {
 public:
  explicit CallLog(const std::string& path);
  ~CallLog();
  void call(const std::string& sender, const std::string& path, const std::string& member,
            const std::string& outcome, const std::string& detail = "");
  void event(const std::string& sender, const std::string& path, const std::string& name,
             const std::string& detail = "");

 private:
  void write(const std::string& kind, const std::string& sender, const std::string& path,
             const std::string& member, const std::string& outcome, const std::string& detail);
  std::FILE* file_ = nullptr;
};

}  // namespace fake_bluez
