/*
 * Builds the start-up settings from the environment and the first argument, resolving the relay
 * address along the way. A literal relay socket address is used directly. Otherwise the blocking
 * resolver runs on the thread pool and its first address is kept. Any failure ends loading with
 * its fatal text.
 */
#include "settings.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "halvoren/deployment.hpp"
#include "sys/env.hpp"
#include "sys/runtime.hpp"

namespace halvoren {
namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

Result<std::vector<SocketAddress>> resolve_with_system(const std::string& host_and_port) {
  // host:port, split at the last ':' as a socket address text is; no port is a failure.
  auto colon = host_and_port.rfind(':');
  if (colon == std::string::npos) return fail("invalid socket address");
  std::string host = host_and_port.substr(0, colon);
  std::string port = host_and_port.substr(colon + 1);
  // The length check comes before stoul, so no number overflows it. "70000" passes the digit tests
  // and then fails as above 65535, while "0" is accepted.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
    return fail("invalid port value");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &raw);
  if (rc != 0) return fail(gai_strerror(rc));
  // From here the resolver's list is freed on every return.
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  std::vector<SocketAddress> addresses;
  for (addrinfo* a = raw; a != nullptr; a = a->ai_next) {
    // Only IPv4 and IPv6 results are copied, in resolver order; if none are left, the list is
    // empty.
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    SocketAddress endpoint;
    endpoint.resize(a->ai_addrlen);
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    addresses.push_back(endpoint);
  }
  return addresses;
}

asio::awaitable<Result<SocketAddress>> resolve_relay_address(asio::thread_pool& pool,
                                                             std::string text,
                                                             HostResolver resolve) {
  if (auto literal = parse_socket_address(text)) co_return *literal;
  // `resolve` is captured by reference; it lives in this coroutine's frame, which outlasts the
  // co_await on the pool.
  auto lookup = [&resolve, text = std::move(text)] { return resolve(text); };
  auto resolved = co_await run_blocking(pool, std::move(lookup));
  if (!resolved) co_return fail("Failed to resolve RELAY_ADDR");
  if (resolved->empty()) co_return fail("No addresses for RELAY_ADDR");
  co_return resolved->front();
}

asio::awaitable<Result<ClientSettings>> load_client_settings(
    asio::thread_pool& pool, std::optional<std::string> first_argument, HostResolver resolve) {
  ClientSettings settings;
  auto device_key = env_var("DEVICE_API_KEY");
  // The key is checked first, so a missing key fails before any relay lookup.
  if (!device_key) co_return fail("DEVICE_API_KEY environment variable required");
  settings.device_key = std::move(*device_key);
  settings.api_base = env_var("AUTH_URL").value_or(deployment::kApiBase);

  std::string relay_text = env_var("RELAY_ADDR").value_or(deployment::kRelayAddr);
  auto relay = co_await resolve_relay_address(pool, std::move(relay_text), std::move(resolve));
  if (!relay) co_return fail(relay.error());
  settings.relay_addr = *relay;

  settings.relay_hostname = env_var("RELAY_HOSTNAME").value_or(deployment::kRelayHostname);
  // An argument that does not parse leaves manual_server empty rather than failing.
  if (first_argument) settings.manual_server = parse_socket_address(*first_argument);
  co_return settings;
}

}  // namespace halvoren
