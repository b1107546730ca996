#pragma once
// A client and a server QUIC connection on loopback with one bidirectional stream between
// them, for tests of what runs on top of a connection.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "quic/quic.hpp"
#include "test_support.hpp"

namespace halvoren::testbed {

struct QuicLink {
  std::unique_ptr<quic::Endpoint> server_endpoint, client_endpoint;
  std::shared_ptr<quic::Connection> client, server;
  quic::BidiStream client_stream, server_stream;
};

// Connects with the certificates of make_test_certs(dir, {"localhost"}). The client opens the
// stream with the two bytes 0x00 0x00, which the server side has already read.
asio::awaitable<std::optional<QuicLink>> make_quic_link(asio::any_io_executor io,
                                                        const TempDir& certs);

}  // namespace halvoren::testbed
