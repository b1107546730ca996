#pragma once
#include <string>

#include "sys/error.hpp"

namespace halvoren {

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string url;  // after redirects
};

enum class HttpMethod { get, post };

// One request with a newly created client: Bearer credential, redirects followed, no time-outs,
// trust anchors from the system plus HALVOREN_CA_FILE. Blocking; run it on the blocking pool.
// Errors: "builder error" when the URL cannot be formed, "error sending request for url (URL)"
// when the request fails.
Result<HttpResponse> http_request(HttpMethod method, const std::string& url,
                                  const std::string& bearer);

}  // namespace halvoren
