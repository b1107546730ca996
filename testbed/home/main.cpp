// A home server (or relay) for tests and the demo: accepts the client's QUIC connection,
// checks its authentication message and carries tunnel frames to and from a TUN device of its
// own, so real traffic reaches hosts behind it.
//
//   halvoren-testbed-home --listen ADDR:PORT --cert PEM --key PEM --token TOKEN
//                         [--mode home|relay] [--tun NAME] [--close-after-auth]
//                         [--send-oversize-frame]
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quic/quic.hpp"
#include "sys/console.hpp"
#include "sys/process.hpp"
#include "sys/unique_fd.hpp"
#include "tunnel/frames.hpp"

namespace halvoren::testbed {
namespace {

// Makes awaited operations return an (error, result) tuple instead of throwing, so failures can be
// logged and the coroutine can end normally.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
// Upper bound for the relay form: its 8-byte head plus the largest length two bytes can state.
constexpr std::size_t kMaxAuthMessage = 8 + 65535;

struct Options {
  SocketAddress listen;
  std::string cert;
  std::string key;
  std::string token;
  bool relay_mode = false;
  std::optional<std::string> tun;
  bool close_after_auth = false;
  bool send_oversize_frame = false;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  bool have_listen = false;
  // Switches come first. Every other flag takes the next argument, and a flag with nothing after
  // it fails. An unknown flag still consumes its value before it is rejected.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (arg == "--close-after-auth") {
      options.close_after_auth = true;
    } else if (arg == "--send-oversize-frame") {
      options.send_oversize_frame = true;
    } else if (!(v = value())) {
      return std::nullopt;
    } else if (arg == "--listen") {
      auto parsed = parse_socket_address(*v);
      if (!parsed) return std::nullopt;
      options.listen = *parsed;
      have_listen = true;
    } else if (arg == "--cert") {
      options.cert = *v;
    } else if (arg == "--key") {
      options.key = *v;
    } else if (arg == "--token") {
      options.token = *v;
    } else if (arg == "--mode") {
      if (*v != "home" && *v != "relay") return std::nullopt;
      options.relay_mode = *v == "relay";
    } else if (arg == "--tun") {
      options.tun = *v;
    } else {
      return std::nullopt;
    }
  }
  // Listen, cert and key are required. The token may be empty, and then only an empty token in the
  // message matches.
  if (!have_listen || options.cert.empty() || options.key.empty()) return std::nullopt;
  return options;
}

// The token of an authentication message, when it has the form this peer expects.
std::optional<std::string> parse_auth(const std::vector<std::byte>& message, bool relay_form) {
  // The direct form is "HTUN1" then a big-endian 16-bit length (7 bytes). The relay form puts 'C'
  // at byte 5, which moves the length to bytes 6–7. The body must fill the rest exactly: "HTUN1"
  // 00 03 "abc" is 10 = 7 + 3 bytes and yields abc.
  const std::size_t head = relay_form ? 8 : 7;
  if (message.size() < head || std::memcmp(message.data(), "HTUN1", 5) != 0) return std::nullopt;
  if (relay_form && message[5] != std::byte{'C'}) return std::nullopt;
  const std::size_t length = (std::to_integer<std::size_t>(message[head - 2]) << 8) |
                             std::to_integer<std::size_t>(message[head - 1]);
  if (message.size() != head + length) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(message.data()) + head, length);
}

// The peer's TUN device, without a packet-info header. The newest session gets what it reads.
class Device {
 public:
  static Result<std::unique_ptr<Device>> open(asio::any_io_executor executor,
                                              const std::string& name) {
    // Non-blocking, so forward_device_output can drain queued packets with plain reads. UniqueFd
    // closes the descriptor on every early return.
    UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fail(Error::from_errno(errno));
    ifreq request{};
    // IFF_NO_PI makes each read and write a bare IP packet with no prefix.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) return fail(Error::from_errno(errno));
    // Gives the device the fixed address .253 with peer .252 and MTU 1400, then brings it up. Any
    // tool that cannot run or exits non-zero fails the open.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "addr", "add", "10.254.254.253", "peer", "10.254.254.252", "dev", name},
             {"ip", "link", "set", "dev", name, "mtu", "1400", "up"}}) {
      auto ran = run_tool(argv, ToolOutput::inherit);
      if (!ran || ran->exit_status != 0) return fail("could not configure " + name);
    }
    auto device = std::make_unique<Device>();
    device->stream_.emplace(executor, fd.release());
    return device;
  }

  asio::posix::stream_descriptor& stream() { return *stream_; }
  // Send side of the newest tunnel session. forward_device_output reads it for each packet, and
  // serve_tunnel sets and clears it.
  std::shared_ptr<quic::SendStream> current;

 private:
  std::optional<asio::posix::stream_descriptor> stream_;
};

// Up to this many packets are taken from the device per wake-up: fewer trips through the
// reactor, and the session's stream sends them in fewer datagrams.
constexpr int kDeviceReadBatch = 64;

asio::awaitable<void> forward_device_output(Device& device) {
  // Two leading bytes are kept for the frame length, so the length and the packet go out in one
  // write without copying the packet.
  std::vector<std::byte> buffer(2 + 65536);
  const int fd = device.stream().native_handle();
  auto forward = [&](std::size_t n) -> asio::awaitable<void> {
    // Copied to a local so the stream stays alive for the write even if a newer session replaces
    // current in the meantime.
    auto session = device.current;
    if (!session || n == 0) co_return;
    const auto length = tunnel::frame_length(n);
    std::copy(length.begin(), length.end(), buffer.begin());
    (void)co_await session->write_all(std::span<const std::byte>(buffer.data(), n + 2));
  };
  for (;;) {
    auto [error, n] =
        co_await device.stream().async_read_some(asio::buffer(buffer.data() + 2, 65536), kNoThrow);
    // A read error ends forwarding for good, while the tunnel sessions keep running without device
    // output.
    if (error) {
      console::err("device read failed: " + error.message());
      co_return;
    }
    co_await forward(n);
    // The descriptor is non-blocking: take what else is queued until it would block.
    for (int i = 1; i < kDeviceReadBatch; ++i) {
      // Plain reads reuse the buffer once the previous packet has been sent. There are at most 63
      // per wake-up, and an EINTR retry uses up one of them.
      const ssize_t more = ::read(fd, buffer.data() + 2, 65536);
      if (more < 0 && errno == EINTR) continue;
      if (more < 0) break;  // EAGAIN, or an error the next asynchronous read reports
      co_await forward(static_cast<std::size_t>(more));
    }
  }
}

// Writes a packet to the device, directly when it takes it at once (it nearly always does).
asio::awaitable<asio::error_code> write_to_device(Device& device, std::span<const std::byte> body) {
  for (;;) {
    // The direct write is tried first. Only EAGAIN or EWOULDBLOCK falls through to the
    // asynchronous write, which waits until the device takes the packet.
    const ssize_t w = ::write(device.stream().native_handle(), body.data(), body.size());
    if (w >= 0) co_return asio::error_code{};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return asio::error_code(errno, asio::system_category());
    break;
  }
  auto [error, written] =
      co_await asio::async_write(device.stream(), asio::buffer(body.data(), body.size()), kNoThrow);
  (void)written;
  co_return error;
}

asio::awaitable<void> serve_tunnel(std::shared_ptr<quic::Connection> connection,
                                   const Options& options, Device* device) {
  auto stream = co_await connection->accept_bidi();
  if (!stream) co_return;
  std::array<std::byte, 2> length_bytes{};
  if (!co_await stream->recv.read_exact(length_bytes)) co_return;
  // The first two bytes must equal kOpeningFrame; anything else closes the connection with code 2.
  if (length_bytes != tunnel::kOpeningFrame) {
    console::out("bad opening frame");
    connection->close(2, "bad opening frame");
    co_return;
  }
  console::out("tunnel stream open");
  auto send = std::make_shared<quic::SendStream>(std::move(stream->send));
  // Frames of length 0 may come at any time; the client skips them.
  (void)co_await send->write_all(tunnel::frame_length(0));
  // Test switch: sends a zero-filled frame whose length is one past kMaxReceivedPacket, so the
  // client meets a frame over its limit.
  if (options.send_oversize_frame) {
    constexpr std::size_t kOversize = tunnel::kMaxReceivedPacket + 1;
    std::vector<std::byte> oversize(2 + kOversize);
    const auto length = tunnel::frame_length(kOversize);
    std::copy(length.begin(), length.end(), oversize.begin());
    (void)co_await send->write_all(oversize);
    console::out("sent oversize frame");
  }
  // Set only after the opening exchange. From here on, device output goes to this session and no
  // longer to any older one.
  if (device) device->current = send;

  // 65535 is the largest length a two-byte frame can state, so first(length) never runs past the
  // buffer.
  std::vector<std::byte> packet(65535);
  std::uint64_t frames = 0;
  for (;;) {
    if (!co_await stream->recv.read_exact(length_bytes)) break;
    const std::size_t length = tunnel::parse_frame_length(length_bytes);
    auto body = std::span<std::byte>(packet).first(length);
    if (!co_await stream->recv.read_exact(body)) break;
    if (length == 0) continue;
    if (++frames == 1) console::out("first packet frame: " + std::to_string(length) + " bytes");
    if (device) {
      const auto error = co_await write_to_device(*device, body);
      // A failed device write is logged and that packet is dropped; the stream keeps going.
      if (error) console::err("device write failed: " + error.message());
    }
  }
  // Cleared only if no newer session has taken the device, so ending an old stream does not cut
  // off the current one.
  if (device && device->current == send) device->current.reset();
  console::out("tunnel stream ended: " + connection->error_text());
}

asio::awaitable<void> serve_connection(std::shared_ptr<quic::Connection> connection,
                                       const Options& options, Device* device) {
  // The authentication message arrives on the first unidirectional stream and is read to its end.
  auto auth = co_await connection->accept_uni();
  if (!auth) co_return;
  std::vector<std::byte> message;
  std::array<std::byte, 4096> chunk{};
  for (;;) {
    auto n = co_await auth->read_some(chunk);
    // Stops at the end of the stream, on a read error, or at a chunk that would pass
    // kMaxAuthMessage. That last chunk is dropped.
    if (!n || *n == 0 || message.size() + *n > kMaxAuthMessage) break;
    message.insert(message.end(), chunk.begin(), chunk.begin() + *n);
  }
  auto token = parse_auth(message, options.relay_mode);
  if (!token || *token != options.token) {
    console::out("auth refused");
    connection->close(1, "unauthorized");
    co_return;
  }
  console::out(std::string("auth ok (") + (options.relay_mode ? "relay" : "direct") + " form)");
  if (options.close_after_auth) {
    connection->close(0, "closing after auth");
    co_return;
  }
  co_await serve_tunnel(connection, options, device);
}

asio::awaitable<void> serve(quic::Endpoint& endpoint, const Options& options, Device* device) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Each connection runs in its own detached coroutine, so a slow session does not hold up
    // further accepts.
    auto connection = co_await endpoint.accept();
    if (!connection) {
      console::err("accept failed: " + connection.error().text);
      co_return;
    }
    console::out("connection from " + format_socket_address((*connection)->remote_address()) +
                 " (alpn \"" + (*connection)->negotiated_alpn() + "\")");
    asio::co_spawn(executor, serve_connection(*connection, options, device), asio::detached);
  }
}

// Everything runs on the single thread that calls io.run(), so the coroutines share
// Device::current without a lock.
int run(const Options& options) {
  asio::io_context io;
  std::unique_ptr<Device> device;
  if (options.tun) {
    auto opened = Device::open(io.get_executor(), *options.tun);
    if (!opened) {
      console::err("cannot open " + *options.tun + ": " + opened.error().text);
      return 1;
    }
    device = std::move(*opened);
  }
  quic::ServerConfig config;
  config.certificate_file = options.cert;
  config.key_file = options.key;
  // Relay mode changes the advertised ALPN to halvoren-relay and also makes parse_auth expect the
  // relay form.
  if (options.relay_mode) config.alpn = {"halvoren-relay"};
  auto endpoint = quic::Endpoint::bind_server(io.get_executor(), options.listen, config);
  if (!endpoint) {
    console::err("cannot listen: " + endpoint.error().text);
    return 1;
  }
  console::out("listening on " + format_socket_address((*endpoint)->local_address()));

  asio::signal_set stop(io, SIGINT, SIGTERM);
  // SIGINT or SIGTERM stops the io_context, so run() returns and the program exits with 0.
  stop.async_wait([&](const asio::error_code&, int) { io.stop(); });
  asio::co_spawn(io, serve(**endpoint, options, device.get()), asio::detached);
  if (device) asio::co_spawn(io, forward_device_output(*device), asio::detached);
  io.run();
  return 0;
}

}  // namespace
}  // namespace halvoren::testbed

int main(int argc, char** argv) {
  auto options = halvoren::testbed::parse_options(argc, argv);
  if (!options) {
    std::cerr
        << "usage: halvoren-testbed-home --listen ADDR:PORT --cert PEM --key PEM --token TOKEN"
           " [--mode home|relay] [--tun NAME] [--close-after-auth] [--send-oversize-frame]\n";
    return 2;
  }
  return halvoren::testbed::run(*options);
}
