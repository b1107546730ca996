#pragma once
#include <cstdint>
#include <string_view>

// The macOS kernel-control records, laid out as the kernel expects them (host byte order).
namespace halvoren::tunnel::darwin {

inline constexpr int kAfSystem = 32;
inline constexpr int kSockDgram = 2;
inline constexpr int kSysprotoControl = 2;
inline constexpr std::uint16_t kAfSysControl = 2;
// _IOWR('N', 3, CtlInfo): read-write request carrying the 100-byte record.
inline constexpr unsigned long kCtlIocGInfo = 0xC0644E03;
inline constexpr std::string_view kUtunControlName = "com.apple.net.utun_control";

struct CtlInfo {
  std::uint32_t ctl_id;
  char ctl_name[96];
};
static_assert(sizeof(CtlInfo) == 100 && ((kCtlIocGInfo >> 16) & 0x1FFF) == sizeof(CtlInfo));

struct SockaddrCtl {
  std::uint8_t sc_len;
  std::uint8_t sc_family;
  std::uint16_t ss_sysaddr;
  std::uint32_t sc_id;
  std::uint32_t sc_unit;
  std::uint32_t sc_reserved[5];
};
static_assert(sizeof(SockaddrCtl) == 32);

// The info request for the utun control: id 0, name zero-padded.
CtlInfo utun_control_info_request();

// The address that connects to control `id`; unit n + 1 creates interface utunN.
SockaddrCtl control_address(std::uint32_t id, std::uint32_t unit);

}  // namespace halvoren::tunnel::darwin
