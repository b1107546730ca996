// Sustained throughput of one QUIC stream between two endpoints on loopback, next to TCP over
// loopback moving the same bytes in the same write sizes.
// Usage: quic_stream_throughput [MiB]   (default 1024)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quic/quic.hpp"
#include "test_support.hpp"
#include "tls/server_cert_policy.hpp"

using namespace halvoren;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Result of one timed transfer. When ok is false, seconds carries no meaningful rate and print
// reports FAILED.
struct Figure {
  double seconds = 0;
  bool ok = false;
};

void print(const char* what, std::size_t write_size, std::size_t bytes, Figure f) {
  if (!f.ok) {
    std::printf("%-5s %6zu-byte writes: FAILED\n", what, write_size);
    return;
  }
  // Rate in decimal megabytes. For example, 1024 MiB (1,073,741,824 bytes) in 2.0 s gives 536.9
  // MB/s, and 536.9 × 8 / 1000 gives 4.29 Gbit/s.
  const double mbps = static_cast<double>(bytes) / f.seconds / 1e6;
  std::printf("%-5s %6zu-byte writes: %8.1f MB/s  %6.2f Gbit/s  (%.2f s)\n", what, write_size, mbps,
              mbps * 8 / 1000, f.seconds);
}

asio::awaitable<void> quic_transfer(quic::Connection& client, quic::Endpoint& server,
                                    std::size_t bytes, std::size_t write_size, Figure& figure) {
  // One buffer of repeated bytes is reused for every write. The last write may be shorter, through
  // first(n).
  const std::vector<std::byte> chunk(write_size, std::byte{0x5a});
  // Opens one bidirectional stream, writes the whole amount, then finishes the stream so the
  // receiver's read_some reports end of stream with 0.
  auto sender = [&]() -> asio::awaitable<Status> {
    auto stream = co_await client.open_bidi();
    if (!stream) co_return fail(stream.error());
    for (std::size_t sent = 0; sent < bytes;) {
      const std::size_t n = std::min(write_size, bytes - sent);
      auto ok = co_await stream->send.write_all(std::span(chunk).first(n));
      if (!ok) co_return ok;
      sent += n;
    }
    co_return co_await stream->send.finish();
  };
  // Accepts the first connection and its first stream, then adds up bytes until a zero-length read
  // marks the end.
  auto receiver = [&]() -> asio::awaitable<Result<std::size_t>> {
    auto peer = co_await server.accept();
    if (!peer) co_return fail(peer.error());
    auto stream = co_await (*peer)->accept_bidi();
    if (!stream) co_return fail(stream.error());
    std::vector<std::byte> buf(256 * 1024);
    std::size_t total = 0;
    for (;;) {
      auto n = co_await stream->recv.read_some(buf);
      if (!n) co_return fail(n.error());
      if (*n == 0) co_return total;
      total += *n;
    }
  };
  // The clock starts after the handshake, so stream opening and the transfer itself are timed.
  const auto start = Clock::now();
  auto send_op = sender();
  auto recv_op = receiver();
  // The && operator runs both coroutines concurrently and resumes once both finish, giving their
  // results as a pair.
  auto [sent, received] = co_await (std::move(send_op) && std::move(recv_op));
  figure.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Success needs both sides to succeed and the receiver to count exactly the requested number of
  // bytes.
  figure.ok = sent && received && *received == bytes;
  if (!sent) std::fprintf(stderr, "send: %s\n", sent.error().text.c_str());
  if (!received) std::fprintf(stderr, "receive: %s\n", received.error().text.c_str());
}

Figure run_quic(const testbed::TempDir& certs, std::size_t bytes, std::size_t write_size) {
  asio::io_context io;
  Figure figure;
  auto ex = io.get_executor();
  // Port 0 lets the system choose a free port. The client connects to the address read back
  // through local_address().
  auto server = quic::Endpoint::bind_server(
      ex, SocketAddress(asio::ip::make_address("127.0.0.1"), 0),
      quic::ServerConfig{certs.file("server.pem"), certs.file("server-key.pem"), {}, {}});
  auto client = quic::Endpoint::bind_client(ex);
  auto policy = tls::ServerCertPolicy::with_anchors({certs.file("ca.pem")}, false);
  // Any setup failure returns the figure untouched, with ok still false.
  if (!server || !client || !policy) return figure;
  auto config = quic::ClientConfig::create(std::nullopt, *policy, {});
  if (!config) return figure;
  (*client)->set_default_client_config(std::move(*config));
  auto conn = (*client)->connect((*server)->local_address(), "localhost");
  if (!conn) return figure;
  auto body = [&]() -> asio::awaitable<void> {
    // If the handshake fails, the transfer is skipped and figure.ok stays false; the connection is
    // closed and the endpoints released either way.
    if (co_await (*conn)->handshake())
      co_await quic_transfer(**conn, **server, bytes, write_size, figure);
    (*conn)->close(0, "done");
    server->reset();
    client->reset();
  };
  asio::co_spawn(io, body(), asio::detached);
  // Client and server endpoints each have a strand; two threads let them run side by side.
  std::thread second([&] { io.run(); });
  // The main thread runs the io_context as well, as the second of the two threads.
  io.run();
  second.join();
  return figure;
}

Figure run_tcp(std::size_t bytes, std::size_t write_size) {
  Figure figure;
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 in addr lets the kernel choose. getsockname writes the chosen port back into addr,
  // which connect then uses.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener);
    return figure;
  }
  // Only the reader thread writes `received`. It is read only after join, so no lock is needed.
  std::size_t received = 0;
  std::thread reader([&] {
    int s = ::accept(listener, nullptr, nullptr);
    std::vector<char> buf(256 * 1024);
    for (;;) {
      ssize_t n = ::read(s, buf.data(), buf.size());
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
    }
    ::close(s);
  });
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // This clock starts before connect, so the TCP time includes connection setup.
  const auto start = Clock::now();
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::vector<char> chunk(write_size, 0x5a);
    for (std::size_t sent = 0; sent < bytes;) {
      const std::size_t n = std::min(write_size, bytes - sent);
      ssize_t w = ::write(s, chunk.data(), n);
      if (w <= 0) break;
      // write may accept fewer bytes than asked, so sent advances by the count actually written
      // and the loop sends the rest.
      sent += static_cast<std::size_t>(w);
    }
  }
  ::shutdown(s, SHUT_WR);
  reader.join();
  figure.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figure.ok = received == bytes;
  ::close(s);
  ::close(listener);
  return figure;
}

}  // namespace

int main(int argc, char** argv) {
  // Input strtoul can't parse gives 0 MiB. The default of 1024 MiB makes each run 1,073,741,824
  // bytes.
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const std::size_t bytes = mib * 1024 * 1024;
  testbed::TempDir certs;
  if (!testbed::make_test_certs(certs.path(), {"localhost"})) {
    std::fprintf(stderr, "cannot make test certificates\n");
    return 1;
  }
  std::printf("one stream, %zu MiB, loopback\n", mib);
  // Each write size runs QUIC and then TCP, one after the other, so the two never compete for the
  // machine.
  for (std::size_t write_size : {std::size_t{1400}, std::size_t{64 * 1024}}) {
    const Figure quic = run_quic(certs, bytes, write_size);
    const Figure tcp = run_tcp(bytes, write_size);
    print("QUIC", write_size, bytes, quic);
    print("TCP", write_size, bytes, tcp);
    // A ratio of TCP time to QUIC time, so values above 1 mean QUIC was faster. For example, TCP
    // 0.50 s and QUIC 1.00 s prints 0.500.
    if (quic.ok && tcp.ok) std::printf("      QUIC/TCP ratio: %.3f\n", tcp.seconds / quic.seconds);
  }
  return 0;
}
