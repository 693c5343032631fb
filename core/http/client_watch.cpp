/*
 * Turns an exception that escapes a handler's task into a log entry and an empty 500 reply.
 */
#include "core/http/client_watch.hpp"

namespace tavolet::http {

Reply failed_task_reply(std::exception_ptr error, spdlog::logger& log) {
  try {
    // Rethrowing is how the stored exception's type and message are recovered; `error` must not be
    // null.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log.error("request handler failed: {}", e.what());
  } catch (...) {
    log.error("request handler failed");
  }
  return Reply::empty(500);
}

boost::asio::awaitable<Reply> run_unwatched(boost::asio::awaitable<Reply> task, spdlog::logger& log) {
  std::exception_ptr error;
  try {
    co_return co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  co_return failed_task_reply(error, log);
}

}  // namespace tavolet::http
