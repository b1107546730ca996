/*
 * Builds a GnuTLS trust list from the system roots and optional PEM files, then checks server
 * chains against it. Verification imports each DER certificate and checks every validity window
 * against the caller's `now`. It then has the trust list verify the chain with the library's own
 * time checks disabled, and finally matches the first certificate against the server name.
 */
#include "tls/server_cert_policy.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "sys/env.hpp"

namespace halvoren::tls {

// Owns the trust list; deinit with 1 also frees the certificates added to it.
struct ServerCertPolicy::Anchors {
  gnutls_x509_trust_list_t list = nullptr;
  ~Anchors() {
    if (list != nullptr) gnutls_x509_trust_list_deinit(list, 1);
  }
};

namespace {

Result<std::unique_ptr<ServerCertPolicy::Anchors>> new_anchors() {
  auto anchors = std::make_unique<ServerCertPolicy::Anchors>();
  if (int rv = gnutls_x509_trust_list_init(&anchors->list, 0); rv < 0) {
    return fail(std::string("cannot create trust list: ") + gnutls_strerror(rv));
  }
  return anchors;
}

Status add_pem_file(ServerCertPolicy::Anchors& anchors, const std::string& file) {
  // Returns the number of certificates added or a negative error; a file yielding zero
  // certificates is reported too, not silently accepted.
  int rv = gnutls_x509_trust_list_add_trust_file(anchors.list, file.c_str(), nullptr,
                                                 GNUTLS_X509_FMT_PEM, 0, 0);
  if (rv < 0) return fail("cannot load trust anchors from " + file + ": " + gnutls_strerror(rv));
  if (rv == 0) return fail("no certificates in " + file);
  return {};
}

void add_system_roots(ServerCertPolicy::Anchors& anchors) {
  // Best effort: a host without a system store still trusts HALVOREN_CA_FILE.
  (void)gnutls_x509_trust_list_add_system_trust(anchors.list, 0, 0);
}

// Deinitializes every imported certificate on each return path of verification, early failures
// included.
struct CertList {
  std::vector<gnutls_x509_crt_t> certs;
  ~CertList() {
    for (auto c : certs) gnutls_x509_crt_deinit(c);
  }
};

// Readable text for the verification status bits, or the raw number when printing fails; the
// library-allocated buffer is freed after copying.
std::string status_text(unsigned status) {
  gnutls_datum_t out{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) < 0) {
    return "status " + std::to_string(status);
  }
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return text;
}

}  // namespace

ServerCertPolicy::ServerCertPolicy(std::unique_ptr<Anchors> anchors)
    : anchors_(std::move(anchors)) {}
ServerCertPolicy::~ServerCertPolicy() = default;

Result<std::shared_ptr<const ServerCertPolicy>> ServerCertPolicy::create() {
  auto anchors = new_anchors();
  if (!anchors) return fail(anchors.error());
  add_system_roots(**anchors);
  // An unset or empty variable adds nothing; a set one that fails to load fails the whole
  // creation.
  if (auto file = env_var("HALVOREN_CA_FILE"); file && !file->empty()) {
    if (auto added = add_pem_file(**anchors, *file); !added) return fail(added.error());
  }
  return std::make_shared<const ServerCertPolicy>(std::move(*anchors));
}

Result<std::shared_ptr<const ServerCertPolicy>> ServerCertPolicy::with_anchors(
    const std::vector<std::string>& pem_files, bool include_system_roots) {
  auto anchors = new_anchors();
  if (!anchors) return fail(anchors.error());
  if (include_system_roots) add_system_roots(**anchors);
  for (const auto& file : pem_files) {
    if (auto added = add_pem_file(**anchors, file); !added) return fail(added.error());
  }
  return std::make_shared<const ServerCertPolicy>(std::move(*anchors));
}

Status ServerCertPolicy::verify_server_certificate(std::span<const DerCertificate> chain,
                                                   std::string_view server_name,
                                                   std::time_t now) const {
  const std::string prefix = "certificate verification failed: ";
  if (chain.empty()) return fail(prefix + "no certificate presented");
  CertList list;
  for (const auto& der : chain) {
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) < 0) return fail(prefix + "out of memory");
    // Stored before import, so a certificate whose import fails is still deinitialized by
    // CertList.
    list.certs.push_back(crt);
    gnutls_datum_t datum{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    if (int rv = gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER); rv < 0) {
      return fail(prefix + "malformed certificate: " + gnutls_strerror(rv));
    }
  }
  // Validity is checked against `now` here, so the library's own clock checks are off.
  for (auto crt : list.certs) {
    // Every certificate, intermediates included, must be within its window: activation after now
    // or expiration before now fails, while a time equal to now passes.
    if (gnutls_x509_crt_get_activation_time(crt) > now) {
      return fail(prefix + "certificate is not yet valid");
    }
    if (gnutls_x509_crt_get_expiration_time(crt) < now) {
      return fail(prefix + "certificate has expired");
    }
  }
  unsigned status = 0;
  // Chain building uses only the anchors. The time flags are set because the validity windows were
  // already checked against `now` above, not against the system clock.
  int rv = gnutls_x509_trust_list_verify_crt2(
      anchors_->list, list.certs.data(), static_cast<unsigned>(list.certs.size()), nullptr, 0,
      GNUTLS_VERIFY_DISABLE_TIME_CHECKS | GNUTLS_VERIFY_DISABLE_TRUSTED_TIME_CHECKS, &status,
      nullptr);
  if (rv < 0) return fail(prefix + gnutls_strerror(rv));
  // Nonzero status bits mean rejection even though the call itself succeeded.
  if (status != 0) return fail(prefix + status_text(status));
  std::string name(server_name);
  // Only the end-entity certificate is matched against the name; a zero return means no match.
  if (gnutls_x509_crt_check_hostname(list.certs.front(), name.c_str()) == 0) {
    return fail(prefix + "certificate is not valid for \"" + name + "\"");
  }
  return {};
}

std::vector<std::string> ServerCertPolicy::supported_signature_schemes() const {
  std::vector<std::string> names;
  // Walks the zero-terminated algorithm list, keeping those the library deems secure that also
  // have a name.
  for (const gnutls_sign_algorithm_t* s = gnutls_sign_list(); *s != 0; ++s) {
    if (gnutls_sign_is_secure2(*s, 0) == 0) continue;
    if (const char* name = gnutls_sign_get_name(*s)) names.emplace_back(name);
  }
  return names;
}

}  // namespace halvoren::tls
