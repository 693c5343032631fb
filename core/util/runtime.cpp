/*
 * Keeps one io_context running on a set of worker threads until it is stopped. create() builds
 * Impl and starts the threads in run_worker(), where the work guard keeps run() from returning
 * while idle. stop(), reached from shutdown() or Impl's destructor, ends and joins them before the
 * context is destroyed.
 */
#include "core/util/runtime.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "core/util/log.hpp"

namespace tavolet {

struct Runtime::Impl {
  boost::asio::io_context context;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  unsigned thread_count;

  explicit Impl(unsigned threads)
      : context(static_cast<int>(threads)), work(context.get_executor()), thread_count(threads) {}

  ~Impl() { stop(); }

  // Must not be called on a worker, which would have to join itself. A second call finds no
  // workers left.
  void stop() {
    work.reset();
    context.stop();
    for (auto& worker : workers)
      if (worker.joinable()) worker.join();
    workers.clear();
  }

  void run_worker() {
    for (;;) {
      try {
        // After an exception run() may be called again without restart().
        context.run();
        return;
      } catch (const std::exception& e) {
        // A completion handler threw: that task is gone, the worker keeps serving.
        log::get("service")->error("runtime task failed: {}", e.what());
      } catch (...) {
        log::get("service")->error("runtime task failed");
      }
    }
  }
};

Result<Runtime> Runtime::create(unsigned threads) {
  // hardware_concurrency() may return 0 when the count is unknown; max() then gives 2.
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  try {
    auto impl = std::make_unique<Impl>(threads);
    impl->workers.reserve(threads);
    // The raw pointer stays good when the Runtime is moved, because Impl keeps its place on the
    // heap.
    for (unsigned i = 0; i < threads; ++i) impl->workers.emplace_back([raw = impl.get()] { raw->run_worker(); });
    return Runtime(std::move(impl));
  } catch (const std::exception& e) {
    // A partly built runtime stops and joins the workers it had started.
    return fail(e.what());
  }
}

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Runtime::Runtime(Runtime&&) noexcept = default;
Runtime& Runtime::operator=(Runtime&&) noexcept = default;
Runtime::~Runtime() = default;

boost::asio::io_context& Runtime::context() { return impl_->context; }
boost::asio::any_io_executor Runtime::executor() { return impl_->context.get_executor(); }
unsigned Runtime::threads() const { return impl_->thread_count; }

void Runtime::shutdown() {
  if (impl_) impl_->stop();
}

}  // namespace tavolet
