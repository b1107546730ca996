#pragma once
#include <asio.hpp>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace halvoren {

// The process's asynchronous runtime: a multi-threaded scheduler with one worker thread per
// core for spawned tasks, a separate pool for blocking work (resolver, tools, device I/O), and
// `block_on`, which runs a main body on the calling thread.
class Runtime {
 public:
  explicit Runtime(unsigned worker_threads = default_worker_count());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& workers() { return workers_; }
  asio::thread_pool& blocking() { return blocking_; }

  // Runs `body` on the calling thread until it completes and returns its value; an exception
  // escaping the body is rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> body) {
    asio::io_context main_context;
    std::exception_ptr failure;
    std::optional<Stored<T>> value;
    asio::co_spawn(main_context, std::move(body), [&](std::exception_ptr e, auto... result) {
      failure = e;
      if constexpr (sizeof...(result) > 0) value.emplace(Stored<T>{std::move(result)...});
    });
    main_context.run();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(value->value);
  }

  static unsigned default_worker_count() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
  }

 private:
  template <class T>
  struct Stored {
    T value;
  };

  asio::io_context workers_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

template <>
struct Runtime::Stored<void> {};

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor.
//
// g++ 12 destroys a capturing lambda twice when it is a temporary inside a co_await
// expression, so coroutines here name such lambdas before awaiting on them.
template <class F>
auto run_blocking(asio::thread_pool& pool, F fn) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto job = [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); };
  auto started = asio::co_spawn(pool, std::move(job), asio::use_awaitable);
  co_return co_await std::move(started);
}

}  // namespace halvoren
