/*
 * Assembles the QUIC client configuration for one attempt from a newly created server certificate
 * policy and fixed transport timings; a policy failure returns before any configuration is built.
 */
#include "quic_config.hpp"

#include "tls/server_cert_policy.hpp"

namespace halvoren {

Result<quic::ClientConfig> configure_client(std::optional<std::string> alpn) {
  auto policy = tls::ServerCertPolicy::create();
  if (!policy) return fail(policy.error());
  quic::TransportSettings transport;
  transport.keep_alive = std::chrono::seconds(15);
  transport.idle_timeout = std::chrono::milliseconds(30000);
  return quic::ClientConfig::create(std::move(alpn), std::move(*policy), transport);
}

}  // namespace halvoren
