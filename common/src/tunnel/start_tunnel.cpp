/*
 * Opens or creates the TUN device, configures the interface when needed, sends the opening frame,
 * then runs the two packet directions on the worker executor until one of them ends. The device
 * descriptor is duplicated so that each direction owns its own stream_descriptor. Each task
 * reports its end through one shared two-slot channel, so the coroutine can wait for the first
 * end, stop the other task and then wait for the second. An optional route callback runs on the
 * blocking pool after both tasks have started, and a failure there also stops both tasks before it
 * is returned.
 */
#include "start_tunnel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>

#include "sys/console.hpp"
#include "sys/runtime.hpp"
#include "sys/stoppable_task.hpp"
#include "tunnel/device_manager.hpp"
#include "tunnel/frames.hpp"
#include "tunnel/packet_tasks.hpp"
#include "tunnel/tun_backend.hpp"

namespace halvoren::tunnel {
namespace {

// Tags each end report so the coroutine knows which of the two tasks is still running and must be
// stopped.
enum class Direction { sending, receiving };

struct TaskEnd {
  Direction direction;
  std::exception_ptr failure;  // set when the task ended abnormally
};

using EndChannel = asio::experimental::concurrent_channel<void(asio::error_code, TaskEnd)>;

// Rethrows the pointer to get the message back out of it. Both callers pass a non-null pointer,
// because each checks it first. Exceptions not derived from std::exception give a fixed text.
std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Takes ownership of the descriptor. On success the released fd is handed to a stream_descriptor,
// which closes it when it is destroyed.
Result<asio::posix::stream_descriptor> device_stream(const asio::any_io_executor& executor,
                                                     UniqueFd fd) {
  // The device is driven by the reactor, so no worker thread ever blocks on it.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // OR-ing into the current flags keeps the access mode. dup'd descriptors share file status
  // flags, so setting O_NONBLOCK on either copy affects both.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return fail(Error::from_errno(errno));
  }
  return asio::posix::stream_descriptor(executor, fd.release());
}

}  // namespace

asio::awaitable<Status> start_tunnel(TunnelRuntime runtime, std::string interface_name,
                                     std::string interface_address, quic::SendStream send,
                                     quic::RecvStream recv,
                                     std::optional<RouteCallback> route_callback) {
  auto opened = open_existing_or_create_tun(interface_name);
  if (!opened) co_return fail(opened.error());
  UniqueFd device = std::move(opened->fd);

  // A device that already existed is reconfigured only when should_setup_interface asks for it; a
  // newly created one always is.
  if (opened->created || should_setup_interface(interface_name, interface_address)) {
    auto configured = setup_interface(interface_name, interface_address);
    if (!configured) co_return fail(configured.error());
  }

  // Sent before either task is spawned, so the opening frame precedes every packet frame on the
  // stream.
  if (auto sent = co_await send.write_all(kOpeningFrame); !sent) co_return fail(sent.error());

  // The two tasks each need a descriptor they own and close; both refer to the same device.
  UniqueFd duplicate(::dup(device.get()));
  if (!duplicate) co_return fail(Error::from_errno(errno));

  auto sending_device = device_stream(runtime.workers, std::move(duplicate));
  if (!sending_device) co_return fail(sending_device.error());
  auto receiving_device = device_stream(runtime.workers, std::move(device));
  if (!receiving_device) co_return fail(receiving_device.error());

  // With a capacity of two, both reports fit without a waiting receiver, so neither try_send is
  // dropped. Every handler holds its own copy of the shared_ptr.
  auto ends = std::make_shared<EndChannel>(co_await asio::this_coro::executor, 2);
  // The handlers run on worker threads, which is why the channel is a concurrent one. try_send
  // never blocks the reporting task.
  auto report_end = [ends](Direction direction) {
    return [ends, direction](std::exception_ptr failure) {
      ends->try_send(asio::error_code{}, TaskEnd{direction, failure});
    };
  };
  auto sending = StoppableTask::spawn(
      runtime.workers,
      run_sending_task(std::move(*sending_device), std::move(send), interface_name),
      report_end(Direction::sending));
  auto receiving =
      StoppableTask::spawn(runtime.workers,
                           run_receiving_task(std::move(*receiving_device), std::move(recv),
                                              interface_name, tun_backend()),
                           report_end(Direction::receiving));
  // Captures by reference and is only called inside this coroutine frame while both task handles
  // are alive.
  auto stop_both = [&] {
    sending->stop();
    receiving->stop();
  };

  if (route_callback) {
    // The exception is stored and handled after the catch block because co_await is not allowed
    // inside a handler.
    std::exception_ptr route_failure;
    try {
      auto apply = [callback = std::move(*route_callback)] { callback(); };
      co_await run_blocking(*runtime.blocking, std::move(apply));
    } catch (...) {
      route_failure = std::current_exception();
    }
    if (route_failure) {
      stop_both();
      // Both end reports are awaited before returning, so neither task is still using the device
      // or a stream half afterwards.
      co_await ends->async_receive(asio::use_awaitable);
      co_await ends->async_receive(asio::use_awaitable);
      co_return fail(describe(route_failure));
    }
  }

  // Only the first report decides the result. The second report is awaited only to know that the
  // stopped task has finished, and any failure it carries is dropped.
  TaskEnd first = co_await ends->async_receive(asio::use_awaitable);
  (first.direction == Direction::sending ? receiving : sending)->stop();
  // The other task has released its descriptor and stream half once it reports its end.
  co_await ends->async_receive(asio::use_awaitable);

  if (first.failure) {
    auto description = describe(first.failure);
    console::err("❌ Tunnel task failed: " + description);
    co_return fail(description);
  }
  console::out("🔁 Tunnel tasks completed cleanly.");
  co_return Status{};
}

}  // namespace halvoren::tunnel
