#pragma once
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "sys/error.hpp"
#include "sys/process.hpp"

namespace halvoren::testbed {

// A named network namespace for tests: created with loopback up, deleted when this object
// goes away (also when the test fails). Code runs inside it on a thread that entered it, so
// devices it opens, sockets, and tools it starts all live in the namespace; the machine's own
// interfaces and routes are never touched.
class NetNamespace {
 public:
  // Name: "hv-<tag>-<pid>-<counter>", unique within the machine.
  static Result<NetNamespace> create(std::string_view tag);

  NetNamespace(NetNamespace&& other) noexcept;
  NetNamespace& operator=(NetNamespace&&) = delete;
  NetNamespace(const NetNamespace&) = delete;
  ~NetNamespace();

  const std::string& name() const { return name_; }

  // Runs fn on a thread inside the namespace and returns its value; an exception it throws is
  // rethrown here. Fails when the namespace cannot be entered.
  template <class F>
  auto run(F&& fn) -> Result<std::conditional_t<std::is_void_v<std::invoke_result_t<F>>,
                                                std::monostate, std::invoke_result_t<F>>>;

  // Runs a tool inside the namespace.
  Result<ToolRun> exec(const std::vector<std::string>& argv,
                       ToolOutput output = ToolOutput::capture);
  // Standard output of a tool run inside the namespace; empty when it could not start.
  std::string output_of(const std::vector<std::string>& argv);

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  // Moves the calling thread into the namespace.
  Status enter() const;

  std::string name_;
};

template <class F>
auto NetNamespace::run(F&& fn)
    -> Result<std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, std::monostate,
                                 std::invoke_result_t<F>>> {
  using R = std::invoke_result_t<F>;
  using V = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  std::optional<V> value;
  std::optional<Error> error;
  std::exception_ptr thrown;
  std::thread worker([&] {
    if (auto entered = enter(); !entered) {
      error = entered.error();
      return;
    }
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        value.emplace();
      } else {
        value.emplace(fn());
      }
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  worker.join();
  if (thrown) std::rethrow_exception(thrown);
  if (error) return std::unexpected(*error);
  return std::move(*value);
}

}  // namespace halvoren::testbed
