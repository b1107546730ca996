#pragma once
// The TLS priority string QUIC connections use, and the check that it can protect initial packets.
#include <string_view>

#include "sys/error.hpp"

namespace halvoren::quic {

// TLS 1.3 only, without the middlebox compatibility mode QUIC forbids.
inline constexpr std::string_view kTlsPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM";

// Fails with "no initial cipher suite found" unless `priority` offers TLS_AES_128_GCM_SHA256,
// the suite QUIC's initial packets are protected with.
Status check_initial_cipher_suite(std::string_view priority);

}  // namespace halvoren::quic
