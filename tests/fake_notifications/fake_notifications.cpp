// A fake freedesktop notification service for tests: owns org.freedesktop.Notifications
// on the bus in DBUS_SESSION_BUS_ADDRESS and writes every Notify it receives to a log,
// one line each: caller's pid, app name, replaces id, summary, body, the id given
// (tab-separated; tabs, line breaks and backslashes escaped as \t \n \\). FILE.ready
// appears once the service is on the bus.
//   fake_notifications --log FILE [--silent]
// --silent: never answers Notify (a service that hangs).
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

namespace {

constexpr const char* service_name = "org.freedesktop.Notifications";
constexpr const char* object_path = "/org/freedesktop/Notifications";
constexpr const char* interface_name = "org.freedesktop.Notifications";

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string log_path;
  bool silent = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc) log_path = argv[++i];
    else if (std::strcmp(argv[i], "--silent") == 0) silent = true;
  }
  if (log_path.empty()) {
    std::fprintf(stderr, "usage: fake_notifications --log FILE [--silent]\n");
    return 2;
  }
  std::ofstream log(log_path, std::ios::app);
  auto connection = sdbus::createSessionBusConnection(service_name);
  auto object = sdbus::createObject(*connection, object_path);
  uint32_t last_id = 0;
  std::vector<sdbus::Result<uint32_t>> unanswered;  // --silent keeps every call waiting

  using Hints = std::map<std::string, sdbus::Variant>;
  object->registerMethod("Notify")
      .onInterface(interface_name)
      .withInputParamNames("app_name", "replaces_id", "app_icon", "summary", "body", "actions", "hints",
                           "expire_timeout")
      .withOutputParamNames("id")
      .implementedAs([&](sdbus::Result<uint32_t>&& result, const std::string& app_name, uint32_t replaces_id,
                         const std::string&, const std::string& summary, const std::string& body,
                         const std::vector<std::string>&, const Hints&, int32_t) {
        auto credentials = object->getCurrentlyProcessedMessage()->getCredsPid();
        uint32_t id = replaces_id != 0 ? replaces_id : ++last_id;
        log << credentials << '\t' << escaped(app_name) << '\t' << replaces_id << '\t' << escaped(summary) << '\t'
            << escaped(body) << '\t' << (silent ? 0 : id) << std::endl;
        if (silent) unanswered.push_back(std::move(result));
        else result.returnResults(id);
      });
  object->registerMethod("GetCapabilities").onInterface(interface_name).implementedAs([] {
    return std::vector<std::string>{"body", "body-markup"};
  });
  object->registerMethod("CloseNotification").onInterface(interface_name).implementedAs([](uint32_t) {});
  object->finishRegistration();
  std::ofstream(log_path + ".ready") << "ready\n";
  connection->enterEventLoop();
}
