/*
 * Performs one blocking libcurl request per call and collects status, body and final URL into an
 * HttpResponse. The URL is first checked with curl's URL parser; then an easy handle gets the
 * bearer header, protocol and redirect limits and the body callback, runs, and is queried.
 * Handles, parsed URLs and header lists are freed by CurlPtr on every return path.
 */
#include "http_client.hpp"

#include <curl/curl.h>

#include <memory>

#include "sys/env.hpp"

namespace halvoren {
namespace {

// One deleter type serves all three curl object kinds; overload resolution picks the matching
// cleanup call.
struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// libcurl write callback: appends each chunk to the std::string set as WRITEDATA. Returning size *
// count tells curl the whole chunk was taken; any other count would abort the transfer.
size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Only absolute http and https URLs with a host form a request.
bool url_can_be_formed(const std::string& url) {
  CurlPtr<CURLU> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  std::string s(scheme);
  curl_free(scheme);
  return s == "http" || s == "https";
}

}  // namespace

Result<HttpResponse> http_request(HttpMethod method, const std::string& url,
                                  const std::string& bearer) {
  if (!url_can_be_formed(url)) return fail("builder error");
  // Every transport failure maps to this one text, which names the URL and never the bearer.
  auto send_failure = [&] { return fail("error sending request for url (" + url + ")"); };

  CurlPtr<CURL> curl(curl_easy_init());
  if (!curl) return send_failure();
  HttpResponse response;
  // The device key travels only in this header; it is never logged.
  std::string auth = "Authorization: Bearer " + bearer;
  CurlPtr<curl_slist> headers(curl_slist_append(nullptr, auth.c_str()));
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // Both the first request and every redirect are limited to http and https, matching
  // url_can_be_formed.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for its timing, which matters because these calls run on pool
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Proxies from the environment are not used: the API is reached directly.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  if (method == HttpMethod::post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // A POST with a body of size zero and an empty field string, so curl sends an empty body
    // rather than asking a read callback for one.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  }
  // Trust anchors: the system's roots, plus the certificates of HALVOREN_CA_FILE when named.
  if (auto extra = env_var("HALVOREN_CA_FILE"); extra && !extra->empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, extra->c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, "/etc/ssl/certs");
  }

  if (curl_easy_perform(h) != CURLE_OK) return send_failure();
  // A status outside 2xx is not an error here; each caller judges the status itself.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  // Falls back to the requested URL when curl reports no effective URL.
  response.url = effective != nullptr ? effective : url;
  return response;
}

}  // namespace halvoren
