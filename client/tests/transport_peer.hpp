#pragma once
// A loopback QUIC peer for the transport tests: test certificates, a server endpoint, and a
// client test body run with a time limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "quic/quic.hpp"
#include "test_support.hpp"

namespace halvoren::testing_peer {

#define CO_ASSERT(cond)                             \
  if (!(cond)) {                                    \
    ADD_FAILURE() << "assertion failed: " << #cond; \
    co_return;                                      \
  }

// Certificates for "localhost" and "relay.test" from a throw-away CA that HALVOREN_CA_FILE names
// for the whole test program, as a deployment would.
class PeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new testbed::TempDir();
    ASSERT_TRUE(testbed::make_test_certs(certs_->path(), {"localhost", "relay.test"}));
    ::setenv("HALVOREN_CA_FILE", certs_->file("ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("HALVOREN_CA_FILE");
    delete certs_;
  }
  static std::unique_ptr<quic::Endpoint> server(asio::any_io_executor io,
                                                std::vector<std::string> alpn,
                                                quic::TransportSettings transport = {}) {
    auto ep = quic::Endpoint::bind_server(
        io, SocketAddress(asio::ip::make_address("127.0.0.1"), 0),
        quic::ServerConfig{certs_->file("server.pem"), certs_->file("server-key.pem"),
                           std::move(alpn), transport});
    EXPECT_TRUE(ep) << ep.error().text;
    return ep ? std::move(*ep) : nullptr;
  }
  static std::unique_ptr<quic::Endpoint> relay_server(asio::any_io_executor io) {
    return server(io, {"halvoren-relay"});
  }
  static inline testbed::TempDir* certs_ = nullptr;
};

}  // namespace halvoren::testing_peer
