// The two packet directions over a real QUIC stream on loopback, with a SOCK_SEQPACKET socket
// pair standing in for the device: like a TUN descriptor it keeps packet boundaries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "loopback.hpp"
#include "quic/quic.hpp"
#include "quic_link.hpp"
#include "sys/unique_fd.hpp"
#include "test_support.hpp"
#include "tunnel/device_manager.hpp"
#include "tunnel/packet_tasks.hpp"
#include "tunnel/tun_backend.hpp"

namespace halvoren::tunnel {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::byte>;

// Test coroutines cannot use ASSERT_*, because those use a plain return. This macro records the
// failure and uses co_return instead.
#define CO_REQUIRE(expr)                  \
  if (!(expr)) {                          \
    ADD_FAILURE() << "failed: " << #expr; \
    co_return;                            \
  }

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(std::byte(v));
  return out;
}

// An IPv4 (first byte 0x45) or IPv6 (0x60) packet of `size` bytes.
Bytes ip_packet(std::size_t size, int first_byte = 0x45) {
  // The filler bytes make the packet easy to compare; only the first byte matters to the tasks.
  Bytes packet(size, std::byte{0xAB});
  packet[0] = std::byte(first_byte);
  return packet;
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Prefixes the 2-byte big-endian length. For example, a 60-byte packet gets 0x00 0x3C in front of
// it.
Bytes frame(const Bytes& packet) {
  return concat(bytes({int(packet.size() >> 8), int(packet.size() & 0xFF)}), packet);
}

struct DevicePair {
  UniqueFd task_side, test_side;
};

// Uses EXPECT rather than ASSERT because the function returns a value.
DevicePair device_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Bytes read_packet(int fd) {
  Bytes buffer(4096);
  // The five-second receive timeout makes a missing packet come back as an empty buffer instead of
  // hanging the test; a timeout or an error gives a size of zero.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
  buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buffer;
}

// MSG_NOSIGNAL stops a write to a closed peer from raising SIGPIPE; any short or failed send fails
// the test.
void write_packet(int fd, const Bytes& packet) {
  ASSERT_EQ(::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(packet.size()));
}

class PacketTasks : public ::testing::Test {
 protected:
  // SIGPIPE is ignored for the whole suite because the tasks write into socket pairs whose other
  // end the tests close. The certificates are made once and shared by every test.
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    certs_ = new testbed::TempDir();
    ASSERT_TRUE(testbed::make_test_certs(certs_->path(), {"localhost"}));
  }
  static void TearDownTestSuite() { delete certs_; }

  static asio::awaitable<std::optional<testbed::QuicLink>> link(asio::any_io_executor io) {
    co_return co_await testbed::make_quic_link(io, *certs_);
  }

  static testbed::TempDir* certs_;
};
testbed::TempDir* PacketTasks::certs_ = nullptr;

TEST_F(PacketTasks, SendingFramesIpPacketsAndDropsShortOrNonIpReads) {
  auto device = device_pair();
  const int test_side = device.test_side.get();
  const Bytes packet = ip_packet(60);
  bool finished = testbed::run_coroutine(
      [&](asio::any_io_executor io) -> asio::awaitable<void> {
        auto link = co_await PacketTasks::link(io);
        CO_REQUIRE(link);
        asio::co_spawn(
            io,
            run_sending_task(asio::posix::stream_descriptor(io, device.task_side.release()),
                             std::move(link->client_stream.send), "utun9"),
            asio::detached);
        // Reads of 1..4 bytes, of 5..23 bytes, and one whose first nibble is not 4 or 6 are
        // dropped; the 64-byte read of a 60-byte IPv4 packet goes out as 0x00 0x3C + 60 bytes.
        write_packet(test_side, bytes({0, 0, 0, 2}));
        // The 4-byte header plus 19 bytes is a 23-byte read, one byte short of the smallest that
        // is kept.
        write_packet(test_side, concat(bytes({0, 0, 0, 2}), ip_packet(19)));
        // The first byte 0x55 has nibble 5, which is neither IPv4 nor IPv6.
        write_packet(test_side, concat(bytes({0, 0, 0, 2}), ip_packet(60, 0x55)));
        write_packet(test_side, concat(bytes({0, 0, 0, 2}), packet));
        // 30 is the macOS IPv6 family value; the sending task strips the header whatever it holds.
        write_packet(test_side, concat(bytes({0, 0, 0, 30}), ip_packet(40, 0x60)));
        Bytes first(2 + 60);
        CO_REQUIRE(co_await link->server_stream.recv.read_exact(first));
        EXPECT_EQ(first, frame(packet));
        Bytes second(2 + 40);
        CO_REQUIRE(co_await link->server_stream.recv.read_exact(second));
        EXPECT_EQ(second, frame(ip_packet(40, 0x60)));
        // The device going away ends the task, which gives up its stream half.
        device.test_side.reset();
        Bytes more(1);
        EXPECT_FALSE(co_await link->server_stream.recv.read_exact(more));
      },
      20s);
  EXPECT_TRUE(finished);
}

struct HeaderCase {
  const char* backend;
  TunBackend& (*get)();
  // The 4-byte headers the backend is expected to put in front of an IPv4 packet and an IPv6
  // packet.
  Bytes ipv4_header, ipv6_header;
  friend void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.backend; }
};

class ReceivingHeaders : public PacketTasks, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(ReceivingHeaders, WritesEachPacketBehindTheBackendHeaderAndSkipsTheRest) {
  const auto& c = GetParam();
  auto device = device_pair();
  const int test_side = device.test_side.get();
  bool task_ended = false;
  bool finished = testbed::run_coroutine(
      [&](asio::any_io_executor io) -> asio::awaitable<void> {
        auto link = co_await PacketTasks::link(io);
        CO_REQUIRE(link);
        asio::co_spawn(
            io,
            run_receiving_task(asio::posix::stream_descriptor(io, device.task_side.release()),
                               std::move(link->client_stream.recv), "utun9", c.get()),
            [&](std::exception_ptr) { task_ended = true; });
        Bytes wire;
        // Everything is written as one byte string, so the task has to find the frame boundaries
        // itself.
        for (const Bytes& part : {bytes({0, 0}),                 // length 0: skipped
                                  frame(ip_packet(19)),          // too short for IP: dropped
                                  frame(ip_packet(40, 0x75)),    // neither IPv4 nor IPv6: dropped
                                  frame(ip_packet(20)),          // the smallest IPv4 packet
                                  frame(ip_packet(2000, 0x60)),  // the largest accepted frame
                                  bytes({0x07, 0xD1})}) {        // 2001: ends the task
          wire.insert(wire.end(), part.begin(), part.end());
        }
        CO_REQUIRE(co_await link->server_stream.send.write_all(wire));
        const std::function<bool()> ended = [&] { return task_ended; };
        // Polls every 50 ms for up to 100 tries, about five seconds in all.
        co_await testbed::wait_until(ended, 50ms, 100);
      },
      20s);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(task_ended);
  // Read after the coroutine has finished; the two accepted packets are still waiting in the
  // socket buffer, in order.
  EXPECT_EQ(read_packet(test_side), concat(c.ipv4_header, ip_packet(20)));
  EXPECT_EQ(read_packet(test_side), concat(c.ipv6_header, ip_packet(2000, 0x60)));
}

INSTANTIATE_TEST_SUITE_P(Backends, ReceivingHeaders,
                         ::testing::Values(HeaderCase{"darwin", darwin_tun_backend,
                                                      bytes({0, 0, 0, 2}), bytes({0, 0, 0, 0x1E})},
                                           HeaderCase{"linux", linux_tun_backend,
                                                      bytes({0, 0, 0x08, 0x00}),
                                                      bytes({0, 0, 0x86, 0xDD})}),
                         [](const auto& info) { return std::string(info.param.backend); });

TEST_F(PacketTasks, DeviceWriteErrorIsReportedAndEndsTheTask) {
  auto device = device_pair();
  // Closing the peer before the task starts makes its first device write fail, which is the error
  // path under test.
  device.test_side.reset();  // writes now fail with EPIPE
  bool task_ended = false;
  ::testing::internal::CaptureStderr();
  bool finished = testbed::run_coroutine(
      [&](asio::any_io_executor io) -> asio::awaitable<void> {
        auto link = co_await PacketTasks::link(io);
        CO_REQUIRE(link);
        asio::co_spawn(
            io,
            run_receiving_task(asio::posix::stream_descriptor(io, device.task_side.release()),
                               std::move(link->client_stream.recv), "utun9", linux_tun_backend()),
            [&](std::exception_ptr) { task_ended = true; });
        CO_REQUIRE(co_await link->server_stream.send.write_all(frame(ip_packet(20))));
        const std::function<bool()> ended = [&] { return task_ended; };
        co_await testbed::wait_until(ended, 50ms, 100);
      },
      20s);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(task_ended);
  // 32 is EPIPE's value on Linux, where these tests run.
  EXPECT_THAT(err, ::testing::HasSubstr("❌ TUN write error on utun9: Broken pipe (os error 32)"));
}

}  // namespace
}  // namespace halvoren::tunnel
