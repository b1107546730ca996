/*
 * Runs one tunnel session over an already authenticated QUIC connection. It opens a bidirectional
 * stream, pins the server's IP, fetches the device configuration (falling back to defaults) and
 * hands both stream halves to the tunnel together with a callback that installs routes. When the
 * tunnel returns, the routes are removed and the pinned server is cleared, whatever status the
 * tunnel ended with. The PinnedServer is the shared state: it is set before any route exists and
 * cleared only after the routes are gone.
 */
#include "tunnel_session.hpp"

#include "control_api.hpp"
#include "http_status.hpp"
#include "sys/console.hpp"
#include "sys/socket_address.hpp"
#include "tunnel/start_tunnel.hpp"

namespace halvoren {
namespace {

// The configuration to run with; a refused or failed request falls back to the defaults.
DeviceConfig usable_config(const DeviceConfigOutcome& outcome) {
  // Any outcome that is neither a config nor an Error is read as an HTTP status outcome by the
  // else branch.
  if (const auto* config = std::get_if<DeviceConfig>(&outcome)) return *config;
  if (const auto* error = std::get_if<Error>(&outcome)) {
    console::err("⚠️  Could not fetch device config: " + error->text + ". Using defaults.");
  } else {
    // A 404 is logged as "returned 404 Not Found, using defaults", the line the end-to-end relay
    // test waits for.
    const auto status = std::get<HttpStatusOutcome>(outcome).status;
    console::err("⚠️  /api/device/config returned " + describe_http_status(status) +
                 ", using defaults");
  }
  return DeviceConfig{};
}

}  // namespace

asio::awaitable<Status> run_tunnel(Runtime& runtime, std::shared_ptr<quic::Connection> connection,
                                   std::string device_key, std::string api_base,
                                   std::string interface_name, std::string interface_address,
                                   std::shared_ptr<PinnedServer> pinned_server) {
  auto stream = co_await connection->open_bidi();
  // Failing here returns before anything is pinned or routed, so nothing needs undoing.
  if (!stream) co_return fail(stream.error());

  const std::string server = format_ip(connection->remote_address().address());
  // Only the IP, without a port, is pinned; other holders of the same pointer, such as the
  // interrupt cleanup, see it while the session runs.
  pinned_server->set(server);

  auto outcome = co_await fetch_device_config(runtime.blocking(), api_base, device_key);
  const DeviceConfig config = usable_config(outcome);
  console::out("⚙️  Tunnel mode: " + config.tunnelMode + ", LAN subnet: " + config.lanSubnet);

  // The callback copies what it needs because it runs later, inside the tunnel. Passing the server
  // lets full-tunnel mode keep the server reachable outside the tunnel.
  tunnel::RouteCallback install_routes = [interface_name, config, server] {
    apply_routes(interface_name, config, server);
  };
  auto ended = co_await tunnel::start_tunnel(
      tunnel::TunnelRuntime{runtime.workers().get_executor(), &runtime.blocking()}, interface_name,
      interface_address, std::move(stream->send), std::move(stream->recv),
      std::move(install_routes));

  // Uses the same interface, config and server as the install, so it undoes exactly what the
  // callback added.
  remove_routes(interface_name, config, server);
  pinned_server->clear();
  co_return ended;
}

}  // namespace halvoren
