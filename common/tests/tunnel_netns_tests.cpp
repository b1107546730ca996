/*
 * Integration tests that run the device manager against the Linux TUN backend inside a fresh
 * network namespace, plus one test that pairs a real device with faked macOS tools. The fixture
 * wraps the backend in a counter to show how often a unit was really opened, and the process-wide
 * maps are emptied around each test. Results are checked through return values, captured stdout
 * messages and the namespace's own ip output.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <vector>

#include "fake_tools.hpp"
#include "netns.hpp"
#include "tunnel_test_support.hpp"

// The Linux backend for real, each test inside a network namespace of its own.
namespace halvoren::tunnel {
namespace {

using testbed::NetNamespace;
using ::testing::HasSubstr;
using ::testing::Not;

class LinuxDeviceManager : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = NetNamespace::create("tun");
    ASSERT_TRUE(created) << created.error().text;
    ns.emplace(std::move(*created));
  }

  // Runs fn inside the namespace; fails the test when it cannot be entered.
  template <class F>
  void inside(F fn) {
    auto ran = ns->run(fn);
    ASSERT_TRUE(ran) << ran.error().text;
  }

  void add_persistent_tun(const std::string& name) {
    auto added = ns->exec({"ip", "tuntap", "add", "dev", name, "mode", "tun"});
    ASSERT_TRUE(added && added->exit_status == 0) << name;
  }

  // Declared before backend and scope so it is destroyed last: the scope's destructor first
  // empties the maps and closes cached descriptors while the namespace still exists.
  std::optional<NetNamespace> ns;
  CountingBackend backend{linux_tun_backend()};
  BackendScope scope{backend};
};

TEST_F(LinuxDeviceManager, NamesFollowKeysAndKernelInterfaces) {
  inside([&] {
    EXPECT_EQ(alloc_or_get_name_for("first"), "utun0");
    auto opened = open_existing_or_create_tun("utun0");
    ASSERT_TRUE(opened) << opened.error().text;
    // Once utun0 exists, a new key gets the next free unit, while a key already seen keeps its
    // name.
    EXPECT_EQ(alloc_or_get_name_for("second"), "utun1");
    EXPECT_EQ(alloc_or_get_name_for("first"), "utun0");
  });

  // Interfaces the process knows nothing about.
  reset_tun_maps();
  add_persistent_tun("utun0");
  add_persistent_tun("utun1");
  // The reset closed the earlier descriptors, so utun0 and utun1 now exist only as persistent
  // interfaces unknown to the maps; allocation must still skip them and pick utun2.
  inside([&] { EXPECT_EQ(alloc_or_get_name_for("third"), "utun2"); });
}

TEST_F(LinuxDeviceManager, OpenCachesTheDeviceAndReusesIt) {
  inside([&] {
    testing::internal::CaptureStdout();
    auto first = open_existing_or_create_tun("utun0");
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_TRUE(first->created);
    EXPECT_EQ(printed, "✅ TUN device utun0 created\n");
    // A freshly created interface still needs configuring; after setup_interface the same check
    // returns false below.
    EXPECT_TRUE(should_setup_interface("utun0", "10.254.254.252"));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(setup_interface("utun0", "10.254.254.252"));
    testing::internal::GetCapturedStdout();

    // The session's descriptor goes; the cached duplicate keeps the interface.
    first->fd.reset();
    EXPECT_NE(::if_nametoindex("utun0"), 0u);
    EXPECT_FALSE(should_setup_interface("utun0", "10.254.254.252"));

    testing::internal::CaptureStdout();
    auto second = open_existing_or_create_tun("utun0");
    printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_FALSE(second->created);
    EXPECT_EQ(printed, "✅ Reusing cached TUN fd for utun0\n");
    // Only the first call opened a unit through the backend; the second was served from the cache.
    EXPECT_EQ(backend.opens(), 1);
  });
  EXPECT_THAT(ns->output_of({"ip", "link", "show", "dev", "utun0"}), HasSubstr(",UP,"));
}

TEST_F(LinuxDeviceManager, SetupConfiguresAddressPeerMtuAndRoute) {
  inside([&] {
    auto opened = open_existing_or_create_tun("utun0");
    ASSERT_TRUE(opened) << opened.error().text;
    testing::internal::CaptureStdout();
    auto done = setup_interface("utun0", "10.254.254.252");
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done) << done.error().text;
    // The peer is the local address plus one in the last octet, 252 giving 253.
    EXPECT_EQ(printed, "🚀 Interface utun0 configured with 10.254.254.252 (peer 10.254.254.253)\n");
  });
  EXPECT_THAT(ns->output_of({"ip", "-4", "addr", "show", "dev", "utun0"}),
              HasSubstr("inet 10.254.254.252 peer 10.254.254.253/32"));
  EXPECT_THAT(ns->output_of({"ip", "link", "show", "dev", "utun0"}), HasSubstr(" mtu 1400 "));
  EXPECT_THAT(ns->output_of({"ip", "route", "show", "dev", "utun0"}),
              HasSubstr("10.254.254.0/24 scope link"));
}

TEST_F(LinuxDeviceManager, ExistingInterfaceIsReboundNotCreated) {
  // Created through ip before the manager runs, so open finds an existing interface and binds to
  // it instead of creating one.
  add_persistent_tun("utun5");
  inside([&] {
    testing::internal::CaptureStdout();
    auto opened = open_existing_or_create_tun("utun5");
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_FALSE(opened->created);
    EXPECT_EQ(printed, "✅ TUN device utun5 re-bound to FD\n");
  });
}

TEST_F(LinuxDeviceManager, NonCanonicalNumbersFailThePresenceCheck) {
  inside([&] {
    // Both names denote unit 3 when read as a number, so the kernel creates utun3, but neither
    // matches the kernel's name in the presence check and the open fails.
    for (const char* name : {"utun+3", "utun03"}) {
      auto opened = open_existing_or_create_tun(name);
      ASSERT_FALSE(opened) << name;
      EXPECT_EQ(opened.error().text,
                std::string("TUN ") + name + " created but interface not present");
      // The socket was closed, so the kernel's utun3 went with it.
      EXPECT_EQ(::if_nametoindex("utun3"), 0u);
    }
    std::lock_guard lock(GLOBAL_TUNS.mutex);
    EXPECT_TRUE(GLOBAL_TUNS.map.empty());
  });
  // One unit open per rejected name; the failures still reached the backend.
  EXPECT_EQ(backend.opens(), 2);
}

// Internet checksum: sums big-endian 16-bit words, pads an odd last byte with a zero low byte,
// folds carries back in (0x1FFFE becomes 0xFFFF) and returns the complement.
std::uint16_t checksum(const std::uint8_t* data, size_t size) {
  std::uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (size % 2) sum += data[size - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An ICMP echo request from the interface's peer to its local address.
std::vector<std::uint8_t> echo_request() {
  // A 20-byte IPv4 header plus an 8-byte ICMP header with no payload gives total length 28; zero
  // initialisation leaves both checksum fields zero while they are computed.
  std::vector<std::uint8_t> packet(28, 0);
  packet[0] = 0x45;
  packet[3] = 28;
  packet[8] = 64;  // TTL
  packet[9] = 1;   // ICMP
  const std::uint8_t source[] = {10, 254, 254, 253}, destination[] = {10, 254, 254, 252};
  std::copy(source, source + 4, packet.begin() + 12);
  std::copy(destination, destination + 4, packet.begin() + 16);
  std::uint16_t sum = checksum(packet.data(), 20);
  packet[10] = sum >> 8;
  packet[11] = sum & 0xFF;
  packet[20] = 8;  // echo request
  // Identifier 0x1234 and sequence 1, which the reply must echo back.
  packet[24] = 0x12;
  packet[25] = 0x34;
  packet[27] = 1;
  sum = checksum(packet.data() + 20, 8);
  packet[22] = sum >> 8;
  packet[23] = sum & 0xFF;
  return packet;
}

TEST_F(LinuxDeviceManager, PacketWithDeviceHeaderReachesTheStackAndIsAnswered) {
  inside([&] {
    testing::internal::CaptureStdout();
    auto opened = open_existing_or_create_tun("utun0");
    ASSERT_TRUE(opened) << opened.error().text;
    ASSERT_TRUE(setup_interface("utun0", "10.254.254.252"));
    testing::internal::GetCapturedStdout();

    auto packet = echo_request();
    // The backend's per-packet prefix, chosen from the first byte, goes before the raw IP packet
    // on every write; replies carry a 4-byte prefix too, hence the 4 + offsets below.
    auto header = tun_backend().packet_header(packet[0]);
    std::vector<std::uint8_t> framed(header.begin(), header.end());
    framed.insert(framed.end(), packet.begin(), packet.end());
    ASSERT_EQ(::write(opened->fd.get(), framed.data(), framed.size()),
              static_cast<ssize_t>(framed.size()));

    // The answer, among whatever else the kernel sends out (bounded in reads and time).
    bool answered = false;
    for (int reads = 0; reads < 20 && !answered; ++reads) {
      pollfd ready{opened->fd.get(), POLLIN, 0};
      if (::poll(&ready, 1, 2000) != 1) break;
      std::uint8_t buffer[2048];
      ssize_t n = ::read(opened->fd.get(), buffer, sizeof buffer);
      ASSERT_GT(n, 4);
      // A reply is at least the prefix plus 28 bytes, with protocol ICMP and ICMP type 0, echo
      // reply; any other packet is skipped.
      if (n >= 4 + 28 && buffer[4 + 9] == 1 && buffer[4 + 20] == 0) {
        // The last two prefix bytes must carry 0x0800, the EtherType for IPv4.
        EXPECT_EQ(buffer[2], 0x08);
        EXPECT_EQ(buffer[3], 0x00);
        EXPECT_EQ(buffer[4 + 24], 0x12);
        EXPECT_EQ(buffer[4 + 25], 0x34);
        answered = true;
      }
    }
    EXPECT_TRUE(answered);
  });
}

// The build switch for runs against fakes: a real device, the macOS tools faked.
TEST(DarwinCommandsBackend, RealDeviceFakeTools) {
  auto ns = NetNamespace::create("tunmix");
  ASSERT_TRUE(ns) << ns.error().text;
  testbed::FakeTools tools;
  BackendScope scope(darwin_commands_tun_backend());
  auto ran = ns->run([&] {
    testing::internal::CaptureStdout();
    auto opened = open_existing_or_create_tun("utun0");
    ASSERT_TRUE(opened) << opened.error().text;
    ASSERT_TRUE(setup_interface("utun0", "10.254.254.252"));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(::if_nametoindex("utun0"), 0u);
    // The fake ifconfig says the interface was there all along.
    EXPECT_THAT(printed, HasSubstr("✅ TUN device utun0 re-bound to FD\n"));
    // Two queries of the interface come before the configuration commands, then address with peer,
    // MTU and subnet route, in that order.
    EXPECT_THAT(tools.calls(),
                testing::ElementsAre("ifconfig utun0", "ifconfig utun0",
                                     "ifconfig utun0 10.254.254.252 10.254.254.253 up",
                                     "ifconfig utun0 mtu 1400",
                                     "route add -net 10.254.254.0/24 -interface utun0"));
  });
  ASSERT_TRUE(ran) << ran.error().text;
  // Because the configuration went only to the fake tools, the real Linux interface has no
  // address.
  EXPECT_THAT(ns->output_of({"ip", "addr", "show", "dev", "utun0"}),
              Not(HasSubstr("10.254.254.252")));
}

}  // namespace
}  // namespace halvoren::tunnel
