#pragma once
#include <asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quic/quic.hpp"
#include "sys/stoppable_task.hpp"

namespace halvoren {

using GatewayReader = std::function<std::optional<std::string>()>;

// Watches the default gateway during one session and closes the connection (code 0, "network
// changed") when it differs from its first reading. Stop it when the session has ended.
class NetworkWatcher {
 public:
  NetworkWatcher(const asio::any_io_executor& executor,
                 std::shared_ptr<quic::Connection> connection, GatewayReader read_gateway,
                 std::chrono::milliseconds interval);
  ~NetworkWatcher();
  NetworkWatcher(const NetworkWatcher&) = delete;
  NetworkWatcher& operator=(const NetworkWatcher&) = delete;

 private:
  std::shared_ptr<StoppableTask> task_;
};

}  // namespace halvoren
