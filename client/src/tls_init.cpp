#include "tls_init.hpp"

#include <curl/curl.h>
#include <gnutls/gnutls.h>

#include <mutex>

namespace halvoren {

void init_tls_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // An already initialised library is fine: both calls count their users.
    gnutls_global_init();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

}  // namespace halvoren
