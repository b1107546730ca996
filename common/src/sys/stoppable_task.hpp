#pragma once
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <exception>
#include <functional>
#include <memory>

namespace halvoren {

// A coroutine on a strand of its own that any thread can stop. Stopping takes effect at the
// coroutine's next suspension point: the pending operation completes with an error and the
// coroutine unwinds, releasing what it owns. `on_end` gets the escaped exception, if any.
class StoppableTask : public std::enable_shared_from_this<StoppableTask> {
 public:
  using EndHandler = std::function<void(std::exception_ptr)>;

  static std::shared_ptr<StoppableTask> spawn(const asio::any_io_executor& executor,
                                              asio::awaitable<void> body, EndHandler on_end) {
    auto task = std::shared_ptr<StoppableTask>(new StoppableTask(executor));
    auto finished = [task, on_end = std::move(on_end)](std::exception_ptr failure) {
      task->ended_ = true;
      if (on_end) on_end(failure);
    };
    asio::co_spawn(task->strand_, std::move(body),
                   asio::bind_cancellation_slot(task->stop_signal_.slot(), std::move(finished)));
    return task;
  }

  void stop() {
    // The signal belongs to the strand; an ended coroutine no longer listens to it.
    asio::post(strand_, [self = shared_from_this()] {
      if (!self->ended_) self->stop_signal_.emit(asio::cancellation_type::all);
    });
  }

 private:
  explicit StoppableTask(const asio::any_io_executor& executor)
      : strand_(asio::make_strand(executor)) {}

  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal stop_signal_;
  bool ended_ = false;  // strand only
};

}  // namespace halvoren
