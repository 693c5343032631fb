#pragma once
// An in-memory client connection for driving the server's connection code without
// sockets (fuzzing, tests): the server reads the bytes it was given and its writes
// are collected. It offers the part of a TCP socket's interface that the connection
// code uses. All copies share one state; it is meant for a single-threaded io_context.
//
//   MemoryStream stream(io.get_executor(), request_bytes);
//   co_spawn(io, serve_memory_connection(stream, context), detached);
//   while (io.poll() > 0) {}      // the server has answered what it could
//   stream.finish();              // the client has nothing more to send
//   io.run();
//   use(stream.output());
#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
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

namespace tavolet {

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
    if (state_->parked) state_->complete_parked(boost::asio::error::eof);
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
    if (state_->parked) state_->complete_parked(boost::asio::error::operation_aborted);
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

  struct State : std::enable_shared_from_this<State> {
    executor_type executor;
    std::string input;
    std::size_t consumed = 0;
    std::size_t max_read = 1;
    std::string output;
    bool finished = false;
    bool write_shut = false;
    bool closed = false;
    std::optional<ReadHandler> parked;
    boost::asio::cancellation_slot parked_slot;

    template <class Handler, class MutableBuffers>
    void start_read(Handler handler, const MutableBuffers& buffers) {
      if (closed) return post(std::move(handler), boost::asio::error::bad_descriptor, 0);
      if (consumed < input.size()) {
        auto room = std::min(boost::asio::buffer_size(buffers), max_read);
        auto n = boost::asio::buffer_copy(buffers, boost::asio::buffer(input.data() + consumed,
                                                                       std::min(room, input.size() - consumed)));
        consumed += n;
        return post(std::move(handler), error_code{}, n);
      }
      if (finished || boost::asio::buffer_size(buffers) == 0)
        return post(std::move(handler), finished ? error_code(boost::asio::error::eof) : error_code{}, 0);
      // Nothing to read yet: wait for finish(), close() or a cancellation.
      parked_slot = boost::asio::get_associated_cancellation_slot(handler);
      if (parked_slot.is_connected()) {
        parked_slot.assign([weak = this->weak_from_this()](boost::asio::cancellation_type) {
          if (auto self = weak.lock(); self && self->parked) {
            self->parked_slot = {};  // this very callback lives in the slot: leave it be
            self->complete_parked(boost::asio::error::operation_aborted);
          }
        });
      }
      parked.emplace(std::move(handler));
    }

    void complete_parked(error_code ec) {
      if (parked_slot.is_connected()) parked_slot.clear();
      parked_slot = {};
      ReadHandler handler = std::move(*parked);
      parked.reset();
      post(std::move(handler), ec, 0);
    }

    template <class Handler>
    void post(Handler handler, error_code ec, std::size_t n) {
      boost::asio::post(executor, boost::asio::append(std::move(handler), ec, n));
    }
  };

  explicit MemoryStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace tavolet
