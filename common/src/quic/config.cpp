/*
 * Validates a client QUIC configuration before it is built. The TLS priority string must offer
 * TLS_AES_128_GCM_SHA256, the suite that QUIC Initial packets are protected with.
 * ClientConfig::create also requires a server certificate policy and at most one ALPN name of 1 to
 * 255 bytes.
 */
#include <gnutls/gnutls.h>

#include <string>

#include "quic/quic.hpp"
#include "quic/tls_priority.hpp"

namespace halvoren::quic {

Status check_initial_cipher_suite(std::string_view priority) {
  std::string text(priority);
  gnutls_priority_t cache = nullptr;
  if (gnutls_priority_init2(&cache, text.c_str(), nullptr, 0) < 0) {
    return fail("no initial cipher suite found");
  }
  bool found = false;
  for (unsigned i = 0;; ++i) {
    unsigned index = 0;
    int rv = gnutls_priority_get_cipher_suite_index(cache, i, &index);
    if (rv == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    // A suite whose index cannot be read is skipped rather than ending the search.
    if (rv < 0) continue;
    unsigned char id[2];
    if (gnutls_cipher_suite_info(index, id, nullptr, nullptr, nullptr, nullptr) == nullptr)
      continue;
    if (id[0] == 0x13 && id[1] == 0x01) {  // TLS_AES_128_GCM_SHA256
      found = true;
      break;
    }
  }
  gnutls_priority_deinit(cache);
  if (!found) return fail("no initial cipher suite found");
  return {};
}

Result<ClientConfig> ClientConfig::create(std::optional<std::string> alpn,
                                          std::shared_ptr<const tls::ServerCertPolicy> policy,
                                          TransportSettings transport) {
  if (auto ok = check_initial_cipher_suite(kTlsPriority); !ok) return fail(ok.error());
  if (!policy) return fail("no server certificate policy");
  // 255 is the most a single ALPN name can hold on the wire; nullopt offers no protocol at all.
  if (alpn && (alpn->empty() || alpn->size() > 255)) return fail("invalid ALPN: " + *alpn);
  ClientConfig config;
  config.alpn_ = std::move(alpn);
  config.policy_ = std::move(policy);
  config.transport_ = transport;
  return config;
}

}  // namespace halvoren::quic
