#include "quic_link.hpp"

#include <array>

#include "tls/server_cert_policy.hpp"

namespace halvoren::testbed {

asio::awaitable<std::optional<QuicLink>> make_quic_link(asio::any_io_executor io,
                                                        const TempDir& certs) {
  QuicLink link;
  auto server = quic::Endpoint::bind_server(
      io, SocketAddress(asio::ip::make_address("127.0.0.1"), 0),
      quic::ServerConfig{certs.file("server.pem"), certs.file("server-key.pem"), {}, {}});
  auto client = quic::Endpoint::bind_client(io);
  auto policy = tls::ServerCertPolicy::with_anchors({certs.file("ca.pem")}, false);
  if (!server || !client || !policy) co_return std::nullopt;
  auto config = quic::ClientConfig::create(std::nullopt, *policy, {});
  if (!config) co_return std::nullopt;
  link.server_endpoint = std::move(*server);
  link.client_endpoint = std::move(*client);
  link.client_endpoint->set_default_client_config(std::move(*config));
  auto connection =
      link.client_endpoint->connect(link.server_endpoint->local_address(), "localhost");
  if (!connection) co_return std::nullopt;
  // The client side waits for the handshake before the server's accept is awaited.
  if (!co_await (*connection)->handshake()) co_return std::nullopt;
  link.client = *connection;
  // The accepted connection is the server side of the connection the client just opened.
  auto accepted = co_await link.server_endpoint->accept();
  if (!accepted) co_return std::nullopt;
  link.server = *accepted;
  auto opened = co_await link.client->open_bidi();
  if (!opened) co_return std::nullopt;
  link.client_stream = std::move(*opened);
  // The peer learns of the stream with its first bytes.
  const std::array<std::byte, 2> opening{};
  if (!co_await link.client_stream.send.write_all(opening)) co_return std::nullopt;
  auto incoming = co_await link.server->accept_bidi();
  if (!incoming) co_return std::nullopt;
  link.server_stream = std::move(*incoming);
  // Reading the two bytes back leaves the server stream empty, so tests start with nothing pending
  // on either side.
  std::array<std::byte, 2> read_back{};
  if (!co_await link.server_stream.recv.read_exact(read_back)) co_return std::nullopt;
  co_return link;
}

}  // namespace halvoren::testbed
