/*
 * Creates a uniquely named network namespace with the `ip` tool and deletes it again when the
 * owning object is destroyed. `create` adds the namespace and brings its loopback up, and the move
 * constructor passes ownership of the name so that only one object ever runs the delete. `enter`
 * switches the calling thread into the namespace through its handle under /run/netns, which the
 * templated `run` relies on. `exec` and `output_of` instead start tools through `ip netns exec`.
 */
#include "netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "sys/unique_fd.hpp"

namespace halvoren::testbed {

Result<NetNamespace> NetNamespace::create(std::string_view tag) {
  static std::atomic<unsigned> counter{0};
  // The process id keeps names apart between test processes, and the atomic counter keeps them
  // apart between calls in one process, e.g. "hv-tun-4711-0" and then "hv-tun-4711-1".
  std::string name =
      "hv-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  auto add = run_tool({"ip", "netns", "add", name}, ToolOutput::discard);
  if (!add) return fail(add.error());
  if (add->exit_status != 0) return fail("ip netns add " + name + " failed");
  // From here on, a failing return destroys `ns`, whose destructor deletes the namespace that was
  // just added.
  NetNamespace ns(std::move(name));
  auto lo = run_tool({"ip", "-n", ns.name_, "link", "set", "lo", "up"}, ToolOutput::discard);
  if (!lo || lo->exit_status != 0) return fail("cannot bring lo up in " + ns.name_);
  return ns;
}

NetNamespace::NetNamespace(NetNamespace&& other) noexcept : name_(std::move(other.name_)) {
  // An empty name marks a moved-from object, so its destructor skips the delete.
  other.name_.clear();
}

NetNamespace::~NetNamespace() {
  if (!name_.empty()) (void)run_tool({"ip", "netns", "del", name_}, ToolOutput::discard);
}

Status NetNamespace::enter() const {
  UniqueFd handle(::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
  if (!handle) return fail(Error::from_errno(errno));
  // setns changes only the calling thread's namespace, which is why `run` enters on a fresh worker
  // thread.
  if (::setns(handle.get(), CLONE_NEWNET) != 0) return fail(Error::from_errno(errno));
  return {};
}

Result<ToolRun> NetNamespace::exec(const std::vector<std::string>& argv, ToolOutput output) {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return run_tool(full, output);
}

std::string NetNamespace::output_of(const std::vector<std::string>& argv) {
  auto run = exec(argv, ToolOutput::capture);
  // The output is returned whatever the tool's exit status; only a failure to start yields the
  // empty string.
  return run ? run->output : std::string();
}

}  // namespace halvoren::testbed
