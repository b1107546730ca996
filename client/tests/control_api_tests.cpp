/*
 * Exercises the control-plane HTTP client against a real HTTPS test server that answers each path
 * with a scripted reply and logs every request. It covers the token request's method, path and
 * bearer header, the exact error texts per status code, and the environment-variable short-cuts.
 * It also covers how the base URL is joined, the three possible device-config outcomes, and
 * transport and URL-building failures. Each test gets a fresh CA and server, with HALVOREN_CA_FILE
 * pointing at that CA and both token variables cleared, so every token call starts by sending a
 * request.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "api_server.hpp"
#include "control_api.hpp"
#include "sys/runtime.hpp"
#include "test_support.hpp"
#include "tls_init.hpp"

namespace halvoren {
namespace {

using testbed::ScriptedReply;

// A real HTTPS API server with its own test CA, trusted through HALVOREN_CA_FILE.
class ControlApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TLS and the HTTPS client must be initialised before the runtime's worker uses them.
    init_tls_once();
    ASSERT_TRUE(testbed::make_test_certs(dir_.path(), {"localhost", "127.0.0.1"}));
    ::setenv("HALVOREN_CA_FILE", dir_.file("ca.pem").c_str(), 1);
    ::unsetenv("HALVOREN_TOKEN");
    ::unsetenv("HALVOREN_JWT");
    server_ = std::make_unique<testbed::ApiServer>(dir_.file("server.pem"),
                                                   dir_.file("server-key.pem"));
    port_ = server_->start();
    ASSERT_GT(port_, 0);
    // The base has no trailing slash; the client appends paths such as "/token" directly.
    base_ = "https://localhost:" + std::to_string(port_) + "/api";
  }

  template <class T>
  T run(asio::awaitable<T> body) {
    // Drives the coroutine to completion on the runtime and returns its value, so each call is
    // synchronous.
    return runtime_.block_on(std::move(body));
  }
  Result<std::string> token(const std::string& base) {
    // "device-key" is the key the first test expects back as "Bearer device-key".
    return run(fetch_jwt_token(runtime_.blocking(), base, "device-key"));
  }

  testbed::TempDir dir_;
  Runtime runtime_{1};
  std::unique_ptr<testbed::ApiServer> server_;
  int port_ = 0;
  std::string base_;
};

TEST_F(ControlApiTest, TokenRequestCarriesTheDeviceKeyAsBearer) {
  server_->script("/token", {200, R"({"token":"tok-1","ttl":3600})"});
  auto t = token(base_);
  ASSERT_TRUE(t) << t.error().text;
  EXPECT_EQ(*t, "tok-1");
  auto log = server_->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/api/token");
  EXPECT_EQ(log[0].authorization, "Bearer device-key");
}

// A 403 puts the body after "Access denied — ", while a 404 uses a fixed text and drops the body.
// Other codes give "HTTP code reason — body", with a placeholder for unknown reasons. An invalid
// 0xFF byte in the body comes back as U+FFFD. A 200 with a bad body gives the decode error.
TEST_F(ControlApiTest, TokenFailureTexts) {
  struct Case {
    ScriptedReply reply;
    std::string text;
  } cases[] = {
      {{403, "no access"}, "Access denied — no access"},
      {{403, ""}, "Access denied — "},
      {{404, "whatever"}, "Device not found — check your API key"},
      {{500, "oops"}, "HTTP 500 Internal Server Error — oops"},
      {{599, "x"}, "HTTP 599 <unknown status code> — x"},
      {{401, "bad \xff byte"}, "HTTP 401 Unauthorized — bad \xEF\xBF\xBD byte"},
      {{200, R"({"token":null})"}, "error decoding response body"},
      {{200, R"({"other":"x"})"}, "error decoding response body"},
  };
  for (const auto& c : cases) {
    server_->script("/token", c.reply);
    auto t = token(base_);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().text, c.text);
  }
}

// With either variable set and non-empty, no request reaches the server, as the empty log after
// the first two calls shows.
TEST_F(ControlApiTest, EnvironmentTokenShortCut) {
  ::setenv("HALVOREN_TOKEN", "from-env", 1);
  EXPECT_EQ(token(base_).value(), "from-env");
  ::unsetenv("HALVOREN_TOKEN");
  ::setenv("HALVOREN_JWT", "from-jwt", 1);
  EXPECT_EQ(token(base_).value(), "from-jwt");
  EXPECT_TRUE(server_->requests().empty());

  // An empty HALVOREN_TOKEN is set: a token is requested and HALVOREN_JWT is not consulted.
  ::setenv("HALVOREN_TOKEN", "", 1);
  server_->script("/token", {200, R"({"token":"from-api"})"});
  EXPECT_EQ(token(base_).value(), "from-api");
  EXPECT_EQ(server_->requests().size(), 1u);
}

// The base and the path are joined by plain concatenation, so a trailing slash gives a double
// slash. Only the logged paths are checked, not the results of the last two calls.
TEST_F(ControlApiTest, BaseEndingInSlashIsNotNormalised) {
  // The stand-in knows only the single-slash paths, so these requests are answered 404.
  EXPECT_EQ(token(base_ + "/").error().text, "Device not found — check your API key");
  run(discover_home_ip(runtime_.blocking(), base_ + "/", "k"));
  run(fetch_device_config(runtime_.blocking(), base_ + "/", "k"));
  auto log = server_->requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].path, "/api//token");
  EXPECT_EQ(log[1].path, "/api//device/home-ip");
  EXPECT_EQ(log[2].path, "/api//device/config");
}

// Home-IP status errors use their own format: "client error" for 4xx and "server error" for 5xx,
// with the reason and the full URL.
TEST_F(ControlApiTest, HomeIpStatusErrorsNameStatusAndUrl) {
  std::string url = base_ + "/device/home-ip";
  server_->script("/device/home-ip", {404, "gone"});
  auto r = run(discover_home_ip(runtime_.blocking(), base_, "k"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "HTTP status client error (404 Not Found) for url (" + url + ")");

  server_->script("/device/home-ip", {502, ""});
  r = run(discover_home_ip(runtime_.blocking(), base_, "k"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "HTTP status server error (502 Bad Gateway) for url (" + url + ")");

  server_->script("/device/home-ip", {200, R"({"ip":"192.0.2.7","status":"online"})"});
  r = run(discover_home_ip(runtime_.blocking(), base_, "k"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ip, "192.0.2.7");
  EXPECT_EQ(server_->requests().back().method, "GET");
}

// Device config has three outcomes. An undecodable 200 body still yields a DeviceConfig with
// defaults, not an Error. A non-success status yields HttpStatusOutcome carrying the code.
TEST_F(ControlApiTest, DeviceConfigOutcomes) {
  auto fetch = [&] { return run(fetch_device_config(runtime_.blocking(), base_, "k")); };
  server_->script("/device/config", {200, R"({"tunnelMode":"full"})"});
  auto full = fetch();
  ASSERT_TRUE(std::holds_alternative<DeviceConfig>(full));
  EXPECT_EQ(std::get<DeviceConfig>(full).tunnelMode, "full");
  EXPECT_EQ(std::get<DeviceConfig>(full).lanSubnet, "192.168.0.0/24");

  server_->script("/device/config", {200, "garbage"});
  auto fallback = fetch();
  ASSERT_TRUE(std::holds_alternative<DeviceConfig>(fallback));
  EXPECT_EQ(std::get<DeviceConfig>(fallback).tunnelMode, "split");

  server_->script("/device/config", {404, ""});
  auto refused = fetch();
  ASSERT_TRUE(std::holds_alternative<HttpStatusOutcome>(refused));
  EXPECT_EQ(std::get<HttpStatusOutcome>(refused).status, 404);
}

// Without the test CA the certificate cannot be verified, so the request fails with a send error
// naming the full URL. Device config reports the same kind of failure as its Error alternative.
TEST_F(ControlApiTest, TransportAndBuilderErrors) {
  // Not trusted: the server's CA is not among the anchors.
  ::unsetenv("HALVOREN_CA_FILE");
  auto untrusted = token(base_);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().text, "error sending request for url (" + base_ + "/token)");

  auto config = run(fetch_device_config(runtime_.blocking(), base_, "k"));
  ASSERT_TRUE(std::holds_alternative<Error>(config));

  // An empty, unparsable or non-HTTPS base fails before any connection with "builder error".
  for (const char* base : {"", "not a url", "ftp://localhost/api"}) {
    auto r = token(base);
    ASSERT_FALSE(r) << base;
    EXPECT_EQ(r.error().text, "builder error") << base;
  }
  // Still empty after the untrusted attempts: no request got past the handshake to be logged.
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace halvoren
