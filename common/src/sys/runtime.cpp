/*
 * Each worker thread runs the shared io_context, which the work guard keeps alive; teardown drops
 * the guard, stops and joins workers, then the blocking pool.
 */
#include "runtime.hpp"

namespace halvoren {

Runtime::Runtime(unsigned worker_threads)
    : keep_running_(asio::make_work_guard(workers_)) {
  threads_.reserve(worker_threads);
  for (unsigned i = 0; i < worker_threads; ++i) {
    threads_.emplace_back([this] { workers_.run(); });
  }
}

Runtime::~Runtime() {
  keep_running_.reset();
  workers_.stop();
  for (auto& t : threads_) t.join();
  blocking_.stop();
  blocking_.join();
}

}  // namespace halvoren
