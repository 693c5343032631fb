#pragma once
// An in-memory client connection for driving the server's connection code without
// sockets (fuzzing, tests): the server reads the bytes it was given and its writes
// are collected. It offers the part of a TCP socket's interface that the connection
// code uses. All copies share one state; it is meant for a single-threaded io_context.
//
//   MemoryStream stream(io.get_executor(), request_bytes);
//   co_spawn(io, http::serve_connection(stream, context), detached);
//   while (io.poll() > 0) {}      // the server has answered what it could
//   stream.finish();              // the client has nothing more to send
//   io.run();
//   use(stream.output());
#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

namespace tavolet::testing {

class MemoryStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using error_code = boost::system::error_code;

  // `max_read`: the most one read hands over, to exercise requests split across reads.
  MemoryStream(executor_type executor, std::string input, std::size_t max_read = 1 << 20)
      : state_(std::make_shared<State>()) {
    state_->executor = std::move(executor);
    state_->input = std::move(input);
    state_->max_read = std::max<std::size_t>(max_read, 1);
  }

  executor_type get_executor() const { return state_->executor; }

  // The client sends nothing more: a read waiting for input gets end-of-stream.
  void finish() {
    state_->finished = true;
    state_->wake(boost::asio::error::eof);
  }
  const std::string& output() const { return state_->output; }
  bool write_shut() const { return state_->write_shut; }
  bool closed() const { return state_->closed; }

  // ---- the socket interface --------------------------------------------------
  template <class Option>
  void set_option(const Option&, error_code& ec) { ec = {}; }
  void non_blocking(bool, error_code& ec) { ec = {}; }
  void shutdown(boost::asio::socket_base::shutdown_type what, error_code& ec) {
    ec = {};
    if (what != boost::asio::socket_base::shutdown_receive) state_->write_shut = true;
  }
  void close(error_code& ec) {
    ec = {};
    state_->closed = true;
    state_->wake(boost::asio::error::operation_aborted);
  }

  // A direct read: would_block when nothing is there yet, eof once finished.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    return state_->read(buffers, ec);
  }

  template <class Token>
  auto async_wait(boost::asio::socket_base::wait_type, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [state = state_](auto handler) { state->start_wait(std::move(handler)); }, token);
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    if (state_->closed || state_->write_shut) {
      ec = boost::asio::error::broken_pipe;
      return 0;
    }
    ec = {};
    std::size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      state_->output.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    return n;
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [state = state_](auto handler, const ConstBuffers& buffers) {
          error_code ec;
          std::size_t n = MemoryStream(state).write_some(buffers, ec);
          boost::asio::post(state->executor, boost::asio::append(std::move(handler), ec, n));
        },
        token, buffers);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [state = state_](auto handler, const MutableBuffers& buffers) {
          state->start_read(std::move(handler), buffers);
        },
        token, buffers);
  }

 private:
  using ReadHandler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
  using WaitHandler = boost::asio::any_completion_handler<void(error_code)>;

  struct State : std::enable_shared_from_this<State> {
    executor_type executor;
    std::string input;
    std::size_t consumed = 0;
    std::size_t max_read = 1;
    std::string output;
    bool finished = false;
    bool write_shut = false;
    bool closed = false;
    // At most one read and one wait are outstanding; they wait for finish() or close().
    std::optional<ReadHandler> parked_read;
    std::optional<WaitHandler> parked_wait;

    bool readable() const { return closed || finished || consumed < input.size(); }

    template <class MutableBuffers>
    std::size_t read(const MutableBuffers& buffers, error_code& ec) {
      ec = {};
      if (closed) {
        ec = boost::asio::error::bad_descriptor;
        return 0;
      }
      if (consumed == input.size()) {
        if (boost::asio::buffer_size(buffers) == 0) return 0;
        ec = finished ? error_code(boost::asio::error::eof) : error_code(boost::asio::error::would_block);
        return 0;
      }
      auto room = std::min(boost::asio::buffer_size(buffers), max_read);
      auto n = boost::asio::buffer_copy(
          buffers, boost::asio::buffer(input.data() + consumed, std::min(room, input.size() - consumed)));
      consumed += n;
      return n;
    }

    template <class Handler, class MutableBuffers>
    void start_read(Handler handler, const MutableBuffers& buffers) {
      error_code ec;
      std::size_t n = read(buffers, ec);
      if (ec != boost::asio::error::would_block) return post(std::move(handler), ec, n);
      park(parked_read, std::move(handler));
    }

    template <class Handler>
    void start_wait(Handler handler) {
      if (readable()) return post(std::move(handler), closed ? error_code(boost::asio::error::operation_aborted) : error_code{});
      park(parked_wait, std::move(handler));
    }

    // Completes whatever waits, with `ec` for a read and success for a wait.
    void wake(error_code ec) {
      if (parked_read) complete(parked_read, ec);
      if (parked_wait) complete(parked_wait, closed ? ec : error_code{});
    }

    template <class Slot, class Handler>
    void park(std::optional<Slot>& parked, Handler handler) {
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) {
        // Runs inside the slot, so it must not clear the slot itself.
        slot.assign([weak = this->weak_from_this(), &parked](boost::asio::cancellation_type) {
          if (auto self = weak.lock(); self && parked) self->complete(parked, boost::asio::error::operation_aborted);
        });
      }
      parked.emplace(std::move(handler));
    }

    template <class Slot>
    void complete(std::optional<Slot>& parked, error_code ec) {
      Slot handler = std::move(*parked);
      parked.reset();
      if constexpr (std::is_same_v<Slot, ReadHandler>) post(std::move(handler), ec, std::size_t{0});
      else post(std::move(handler), ec);
    }

    template <class Handler, class... Args>
    void post(Handler handler, Args... args) {
      boost::asio::post(executor, boost::asio::append(std::move(handler), args...));
    }
  };

  explicit MemoryStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace tavolet::testing
