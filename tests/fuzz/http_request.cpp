// Fuzzes whole client connections: the bytes a client sends go through the server's
// own connection code (parser, router, body reader, handlers) over an in-memory
// stream, and what comes back must be a well-formed sequence of replies with the
// statuses the API can give, after which the connection is closed.
// Input: one byte choosing how many bytes each read hands over, then the client's bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/csc/json_body.hpp"
#include "core/csc/router.hpp"
#include "core/http/connection.hpp"
#include "core/util/log.hpp"
#include "tests/support/memory_stream.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "tests/fuzz/fuzz_state.hpp"

namespace {

using namespace tavolet;

std::shared_ptr<const http::ServerContext> make_context() {
  http::Router router = build_router(fuzz::make_state());
  // The real body reader, but a handler that does not go looking for a phone.
  router.add(json_route<SignHashRequest>("/csc/v2/signatures/signHash", [](SignHashRequest) -> boost::asio::awaitable<http::Reply> {
    co_return http::Reply::empty(503);
  }));
  return std::make_shared<const http::ServerContext>(http::ServerContext{std::move(router), "9001", log::get("csc")});
}

bool known_status(int status) {
  switch (status) {
    case 100: case 200: case 400: case 403: case 404: case 405: case 413: case 414:
    case 415: case 422: case 431: case 501: case 503:
      return true;
    default:
      return false;
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

// Splits the server's output into replies and checks each.
void check_output(std::string_view out, std::string_view input) {
  bool closing = false;
  while (!out.empty()) {
    FUZZ_CHECK(!closing, out);  // nothing after a reply that announced the close
    auto head_end = out.find("\r\n\r\n");
    FUZZ_CHECK(head_end != std::string_view::npos, out);
    std::string_view head = out.substr(0, head_end);
    FUZZ_CHECK(head.starts_with("HTTP/1.1 ") && head.size() >= 12, head);
    int status = std::stoi(std::string(head.substr(9, 3)));
    FUZZ_CHECK(known_status(status), head);
    out.remove_prefix(head_end + 4);
    if (status == 100) continue;
    long length = -1;
    for (size_t pos = head.find("\r\n"); pos != std::string_view::npos;) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = lower(head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2));
      if (line.starts_with("content-length: ")) length = std::stol(line.substr(16));
      if (line == "connection: close") closing = true;
      pos = next;
    }
    FUZZ_CHECK(length >= 0, head);
    // A reply to HEAD carries no body; the target does not know which request that
    // was, so a short remainder is accepted only when the input holds a HEAD.
    if (static_cast<size_t>(length) > out.size()) {
      FUZZ_CHECK(input.find("HEAD") != std::string_view::npos, head);
      return;
    }
    out.remove_prefix(static_cast<size_t>(length));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto context = make_context();
  if (size == 0) return 0;
  size_t max_read = data[0] == 0 ? size : data[0];
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  boost::asio::io_context io;
  testing::MemoryStream stream(io.get_executor(), input, max_read);
  boost::asio::co_spawn(io, http::serve_connection(stream, context), boost::asio::detached);
  while (io.poll() > 0) {
  }
  stream.finish();  // the client sends nothing more and waits for the server to close
  io.run();
  FUZZ_CHECK(stream.closed(), input);
  check_output(stream.output(), input);
  return 0;
}
