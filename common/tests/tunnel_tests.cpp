/*
 * Unit tests for the tunnel helpers: IP packet sniffing, peer and subnet derivation from a local
 * address, the byte layout of the Darwin kernel-control records, per-backend packet headers, and
 * the device manager running the Darwin backend against recording fake tools. The fixture installs
 * a counting backend and puts fake ifconfig, route and networksetup first on PATH. Tests script
 * the fakes' output and exit status, then check the exact command lines recorded. Several tests
 * narrow PATH to the fakes' directory alone and delete a fake to act as a missing tool.
 * GLOBAL_TUNS is the shared name-to-descriptor cache the manager consults under its mutex.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "fake_tools.hpp"
#include "tunnel/darwin_control.hpp"
#include "tunnel_test_support.hpp"

namespace halvoren::tunnel {
namespace {

using testbed::FakeTools;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a buffer of `size` zero bytes whose first byte is `first`; with size 0 there is no first
// byte, so the buffer stays empty.
std::vector<std::uint8_t> bytes_starting(std::uint8_t first, size_t size) {
  std::vector<std::uint8_t> bytes(size, 0);
  if (size > 0) bytes[0] = first;
  return bytes;
}

// Only the high nibble of the first byte is the version: 0xC5 is rejected although its low nibble
// is 5, and 0x4F passes. Both versions need at least 20 bytes, so 0x45 and 0x60 each fail with 19.
TEST(LooksLikeIp, AcceptsOnlyVersionFourOrSixWithFullHeader) {
  struct Case {
    std::uint8_t first;
    size_t size;
    bool expected;
  } cases[] = {
      {0x45, 20, true},  {0x60, 20, true},  {0x4F, 1500, true}, {0x6A, 40, true},
      {0x45, 19, false}, {0x60, 19, false}, {0x45, 0, false},   {0x50, 20, false},
      {0x70, 20, false}, {0xC5, 20, false}, {0xE0, 20, false},  {0x00, 20, false},
  };
  for (const auto& c : cases) {
    // The message prints the first byte in hex and the size in decimal, so a failing row can be
    // found in the table.
    EXPECT_EQ(looks_like_ip(bytes_starting(c.first, c.size)), c.expected)
        << std::hex << int(c.first) << " size " << std::dec << c.size;
  }
}

TEST(InterfaceDerivation, PeerAndSubnetFromLocalAddress) {
  struct Case {
    const char* address;
    const char* peer;
    const char* subnet;
  } cases[] = {
      {"10.254.254.252", "10.254.254.253", "10.254.254.0/24"},
      {"10.254.254.255", "10.254.254.254", "10.254.254.0/24"},
      {"10.254.254.254", "10.254.254.255", "10.254.254.0/24"},
      {"10.254.254.0", "10.254.254.1", "10.254.254.0/24"},
      {"10.254.254.+7", "10.254.254.8", "10.254.254.0/24"},
      {"10.1.2.x", "10.1.2.1", "10.1.2.0/24"},
      {"10.1.2.256", "10.1.2.1", "10.1.2.0/24"},
      {"10.1.2.", "10.1.2.1", "10.1.2.0/24"},
      {"10.1.2.-1", "10.1.2.1", "10.1.2.0/24"},
      {"fd00::1", "10.254.254.1", "fd00::1/24"},
      {"1.2.3", "10.254.254.1", "1.2.3/24"},
      {"1.2.3.4.5", "10.254.254.1", "1.2.3.4.5/24"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_address_for(c.address), c.peer) << c.address;
    EXPECT_EQ(subnet_for(c.address), c.subnet) << c.address;
  }
}

// CtlInfo must be exactly 100 bytes: a 4-byte id, zero in a request, then the NUL-terminated
// control name, zero-padded to the end. SockaddrCtl is 32 bytes: two single-byte fields both 32, a
// 16-bit field equal to 2, the 32-bit id and unit as given, and 20 zero bytes.
TEST(DarwinControl, RecordsHaveTheKernelLayout) {
  darwin::CtlInfo info = darwin::utun_control_info_request();
  std::vector<std::uint8_t> info_bytes(sizeof info);
  std::memcpy(info_bytes.data(), &info, sizeof info);
  ASSERT_EQ(info_bytes.size(), 100u);
  // Reading from offset 4 as a C string stops at the first zero byte, and the padding check below
  // starts right after that name.
  std::string name(reinterpret_cast<const char*>(info_bytes.data()) + 4);
  EXPECT_EQ(name, "com.apple.net.utun_control");
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(info_bytes[i], 0) << i;
  for (size_t i = 4 + name.size(); i < 100; ++i) EXPECT_EQ(info_bytes[i], 0) << i;

  darwin::SockaddrCtl address = darwin::control_address(0x11223344u, 4);
  std::uint8_t raw[32];
  // Fields are copied out with memcpy at fixed offsets, so the check does not depend on the
  // struct's field names or alignment; the values compare in host byte order.
  std::memcpy(raw, &address, sizeof raw);
  std::uint32_t id, unit;
  std::uint16_t kind;
  std::memcpy(&kind, raw + 2, 2);
  std::memcpy(&id, raw + 4, 4);
  std::memcpy(&unit, raw + 8, 4);
  EXPECT_EQ(raw[0], 32);
  EXPECT_EQ(raw[1], 32);
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(id, 0x11223344u);
  EXPECT_EQ(unit, 4u);
  for (size_t i = 12; i < 32; ++i) EXPECT_EQ(raw[i], 0) << i;
  // The ioctl request number is pinned here, so any change to the constant fails this test.
  EXPECT_EQ(darwin::kCtlIocGInfo, 0xC0644E03ul);
}

// The four-byte header depends only on the version nibble of the first byte: 0x60 and 0x6F select
// the same marker. The two backends use different values and byte positions for the same version.
TEST(PacketHeader, EachBackendMarksTheFamily) {
  using Header = std::array<std::uint8_t, 4>;
  EXPECT_EQ(darwin_tun_backend().packet_header(0x45), (Header{0, 0, 0, 2}));
  EXPECT_EQ(darwin_tun_backend().packet_header(0x60), (Header{0, 0, 0, 30}));
  EXPECT_EQ(linux_tun_backend().packet_header(0x45), (Header{0, 0, 0x08, 0x00}));
  EXPECT_EQ(linux_tun_backend().packet_header(0x6F), (Header{0, 0, 0x86, 0xDD}));
}

// The device manager with the macOS backend, its tools replaced by recording fakes.
class DarwinDeviceManager : public ::testing::Test {
 protected:
  // Declared first, so PATH already points at the fakes when the backend is built. Members are
  // destroyed in reverse order, so the scope goes before the backend it refers to, and PATH is
  // restored last.
  FakeTools tools;
  CountingBackend backend{darwin_tun_backend()};
  BackendScope scope{backend};
};

// Each name fails the utunN check in its own way: a missing or non-digit unit, a wrong prefix or
// case, a sign, trailing text, or a unit one past the largest one the next test accepts. opens()
// staying at 0 shows validation runs before any socket is opened.
TEST_F(DarwinDeviceManager, InvalidNamesAreRejectedBeforeAnySocket) {
  for (const char* name :
       {"utun", "utunX", "tun0", "utun-1", "utun+", "utun4294967296", "utun1x", "Utun1", ""}) {
    auto opened = open_existing_or_create_tun(name);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error().text, std::string("invalid utun name: ") + name + " (expected utunN)");
    EXPECT_EQ(opened.error().code, std::make_error_code(std::errc::invalid_argument));
  }
  EXPECT_EQ(backend.opens(), 0);
}

// The per-call status makes the interface look absent, so the manager goes on to open a control
// socket, which counts as one open.
TEST_F(DarwinDeviceManager, KernelControlFailureComesBackAsTheSystemError) {
  // On Linux the system address family does not exist, so the socket call itself fails.
  tools.set_status("ifconfig utun4294967295", 1);
  auto opened = open_existing_or_create_tun("utun4294967295");
  ASSERT_FALSE(opened);
  EXPECT_EQ(backend.opens(), 1);
  EXPECT_EQ(opened.error().code, std::error_code(EAFNOSUPPORT, std::system_category()));
  EXPECT_EQ(opened.error().text, Error::from_errno(EAFNOSUPPORT).text);
  // A failed open must leave no entry in the shared descriptor cache.
  std::lock_guard lock(GLOBAL_TUNS.mutex);
  EXPECT_THAT(GLOBAL_TUNS.map, IsEmpty());
}

// The order is checked: address and peer, then MTU, then the route over the derived /24. The peer
// is the one peer_address_for gives.
TEST_F(DarwinDeviceManager, SetupRunsIfconfigAndRoute) {
  testing::internal::CaptureStdout();
  auto done = setup_interface("utun3", "10.254.254.252");
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_THAT(tools.calls(), ElementsAre("ifconfig utun3 10.254.254.252 10.254.254.253 up",
                                         "ifconfig utun3 mtu 1400",
                                         "route add -net 10.254.254.0/24 -interface utun3"));
  EXPECT_EQ(printed, "🚀 Interface utun3 configured with 10.254.254.252 (peer 10.254.254.253)\n");
}

// A per-tool status of 1 makes every ifconfig and route call fail, yet setup still succeeds and
// records all three commands. The non-IPv4 address is carried through to the fixed peer and the
// appended /24.
TEST_F(DarwinDeviceManager, SetupIgnoresToolFailuresButNotAMissingIfconfig) {
  tools.set_status("ifconfig", 1);
  tools.set_status("route", 1);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(setup_interface("utun3", "fd00::1"));
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              testing::HasSubstr("configured with fd00::1 (peer 10.254.254.1)"));
  EXPECT_THAT(tools.calls(),
              ElementsAre("ifconfig utun3 fd00::1 10.254.254.1 up", "ifconfig utun3 mtu 1400",
                          "route add -net fd00::1/24 -interface utun3"));

  // Only the fakes on the search path, and no ifconfig among them.
  std::filesystem::remove(tools.bin_dir() / "ifconfig");
  // FakeTools always sets PATH in its constructor, so getenv cannot return null here.
  std::string old_path = getenv("PATH");
  // With only the fakes' directory searched and its ifconfig removed, no ifconfig can be found at
  // all. This is what yields ENOENT instead of an exit status.
  setenv("PATH", tools.bin_dir().c_str(), 1);
  tools.clear_calls();
  testing::internal::CaptureStdout();
  auto failed = setup_interface("utun3", "10.254.254.252");
  std::string printed = testing::internal::GetCapturedStdout();
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, std::error_code(ENOENT, std::system_category()));
  // Nothing is recorded and nothing is printed, because the failure stops setup before its first
  // command and before the success message.
  EXPECT_THAT(tools.calls(), IsEmpty());
  EXPECT_EQ(printed, "");
}

TEST_F(DarwinDeviceManager, ShouldSetupLooksForTheAddressAsASubstring) {
  tools.set_output("ifconfig utun3",
                   "utun3: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1400\n"
                   "\tinet 10.254.254.252 --> 10.254.254.253 netmask 0xff000000\n");
  tools.set_status("ifconfig utun3", 1);  // the exit status is not consulted
  EXPECT_FALSE(should_setup_interface("utun3", "10.254.254.252"));
  EXPECT_FALSE(should_setup_interface("utun3", "10.254.254.25"));
  EXPECT_TRUE(should_setup_interface("utun3", "10.254.254.251"));
  // No output is canned for the call "ifconfig utun4", so the address is not found and setup is
  // wanted.
  EXPECT_TRUE(should_setup_interface("utun4", "10.254.254.252"));

  std::filesystem::remove(tools.bin_dir() / "ifconfig");
  std::string old_path = getenv("PATH");
  setenv("PATH", tools.bin_dir().c_str(), 1);
  // A missing ifconfig also means setup is wanted, not an error.
  EXPECT_TRUE(should_setup_interface("utun3", "10.254.254.252"));
  setenv("PATH", old_path.c_str(), 1);
}

// Units already listed by ifconfig -l (utun0, utun1) and names handed to other keys are skipped;
// the bare "utun" has no unit and is ignored. The per-tool status 1 makes every ifconfig utunN
// probe report the interface absent.
TEST_F(DarwinDeviceManager, NamesAvoidListedAndHandedOutInterfaces) {
  tools.set_output("ifconfig -l", "lo0 utun0 utun1 en0 utun\n");
  // Nothing exists unless a test says so.
  tools.set_status("ifconfig", 1);
  EXPECT_EQ(alloc_or_get_name_for("a"), "utun2");
  EXPECT_EQ(alloc_or_get_name_for("b"), "utun3");

  // "a" vanished and holds no descriptor: it loses its entry; utun2 is free again.
  EXPECT_EQ(alloc_or_get_name_for("a"), "utun2");

  // "b" still exists: same name, no new listing.
  tools.set_status("ifconfig utun3", 0);
  // Clearing the log lets the next check prove that an existing interface needs only its own probe
  // and no second listing.
  tools.clear_calls();
  EXPECT_EQ(alloc_or_get_name_for("b"), "utun3");
  EXPECT_THAT(tools.calls(), ElementsAre("ifconfig utun3"));
}

// A key whose interface the probe calls absent still keeps its name while GLOBAL_TUNS holds a
// descriptor under that name.
TEST_F(DarwinDeviceManager, CachedDescriptorKeepsTheName) {
  tools.set_status("ifconfig", 1);
  tools.set_output("ifconfig -l", "lo0 en0\n");
  EXPECT_EQ(alloc_or_get_name_for("a"), "utun0");
  {
    std::lock_guard lock(GLOBAL_TUNS.mutex);
    // dup of standard input gives a real descriptor for UniqueFd to own and close.
    GLOBAL_TUNS.map["utun0"] = UniqueFd(::dup(STDIN_FILENO));
  }
  EXPECT_EQ(alloc_or_get_name_for("a"), "utun0");
  // A new key skips names that are only cached as descriptors.
  {
    std::lock_guard lock(GLOBAL_TUNS.mutex);
    GLOBAL_TUNS.map["utun1"] = UniqueFd(::dup(STDIN_FILENO));
  }
  // utun0 belongs to "a" and utun1 is cached, so "b" gets utun2.
  EXPECT_EQ(alloc_or_get_name_for("b"), "utun2");
}

// With no ifconfig to list or probe, allocation goes only by what the maps already hold, so "a"
// and "b" get consecutive units from 0.
TEST_F(DarwinDeviceManager, UnlistableInterfacesLeaveOnlyTheMaps) {
  std::filesystem::remove(tools.bin_dir() / "ifconfig");
  std::string old_path = getenv("PATH");
  setenv("PATH", tools.bin_dir().c_str(), 1);
  EXPECT_EQ(alloc_or_get_name_for("a"), "utun0");
  EXPECT_EQ(alloc_or_get_name_for("b"), "utun1");
  setenv("PATH", old_path.c_str(), 1);
}

// Every unit from 0 to 4096 is listed, so none is free; the expected result is the last unit,
// utun4096.
TEST_F(DarwinDeviceManager, AllUnitsTakenFallsBackToTheLast) {
  std::string all;
  for (int n = 0; n <= 4096; ++n) all += "utun" + std::to_string(n) + " ";
  tools.set_output("ifconfig -l", all);
  tools.set_status("ifconfig", 1);
  EXPECT_EQ(alloc_or_get_name_for("a"), "utun4096");
}

}  // namespace
}  // namespace halvoren::tunnel
