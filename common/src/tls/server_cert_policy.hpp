#pragma once
// Which server certificates the client accepts: a chain to a configured trust anchor, valid
// now, naming the server name the connection was opened with.
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.hpp"

namespace halvoren::tls {

using DerCertificate = std::vector<uint8_t>;

class ServerCertPolicy {
 public:
  // The system's public roots plus, when HALVOREN_CA_FILE names a PEM file, its certificates.
  static Result<std::shared_ptr<const ServerCertPolicy>> create();
  // Only the certificates of `pem_files` (and the system roots when asked): tests.
  static Result<std::shared_ptr<const ServerCertPolicy>> with_anchors(
      const std::vector<std::string>& pem_files, bool include_system_roots);

  ~ServerCertPolicy();
  ServerCertPolicy(const ServerCertPolicy&) = delete;
  ServerCertPolicy& operator=(const ServerCertPolicy&) = delete;

  // The end-entity certificate first, then intermediates, all DER.
  Status verify_server_certificate(std::span<const DerCertificate> chain,
                                   std::string_view server_name, std::time_t now) const;

  // The handshake signatures are checked by the TLS library against the certificate's key
  // with its supported algorithms; these name that list for the handshake.
  std::vector<std::string> supported_signature_schemes() const;

  struct Anchors;
  explicit ServerCertPolicy(std::unique_ptr<Anchors> anchors);

 private:
  std::unique_ptr<Anchors> anchors_;
};

}  // namespace halvoren::tls
