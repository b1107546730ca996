/*
 * Tests the strict JSON decoders for the token, home-IP and device-config responses against tables
 * of bodies. Every rejected body must fail with the same text, "error decoding response body". The
 * cases cover unknown keys (ignored, even when repeated) and duplicated known keys (rejected).
 * They also cover trailing content after the object, non-object bodies, and the separate null
 * rules for required, optional and defaulted fields.
 */
#include <gtest/gtest.h>

#include "api_records.hpp"

namespace halvoren {
namespace {

TEST(TokenResp, DecodesStrictly) {
  struct Case {
    const char* body;
    // The empty-string case next to the null cases shows that a decoded empty token is a success,
    // not a failure.
    const char* token;  // nullptr: decode error
  } cases[] = {
      {R"({"token":"abc","extra":42})", "abc"},
      {R"(  {"token":""}  )", ""},
      {R"({"token":"é✅"})", "é✅"},
      {R"({"extra":1,"extra":2,"token":"t"})", "t"},  // unknown keys may repeat
      {R"({})", nullptr},
      {R"({"token":null})", nullptr},
      {R"({"token":7})", nullptr},
      {R"({"token":"a","token":"b"})", nullptr},
      {R"({"token":"a"} x)", nullptr},
      {R"({"token":"a"}{})", nullptr},
      {R"(["a"])", nullptr},
      {"not json", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = decode_token_resp(c.body);
    if (c.token == nullptr) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().text, "error decoding response body");
    } else {
      ASSERT_TRUE(r) << c.body;
      EXPECT_EQ(r->token, c.token);
    }
  }
}

TEST(HomeIpResp, OptionalDefaultedAndRangeRules) {
  auto full = decode_home_ip_resp(
      R"({"ip":"192.0.2.7","port":4433,"status":"online","warning":"w","useRelay":true,)"
      R"("relayHost":"192.0.2.20","relayPort":8443,"other":[1,2]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->ip, "192.0.2.7");
  EXPECT_EQ(full->port, 4433);
  EXPECT_EQ(full->status, "online");
  EXPECT_EQ(full->warning, "w");
  EXPECT_TRUE(full->useRelay);
  EXPECT_EQ(full->relayHost, "192.0.2.20");
  EXPECT_EQ(full->relayPort, 8443);

  // Only status is required; missing optional fields stay unset, and useRelay defaults to false.
  auto minimal = decode_home_ip_resp(R"({"status":"offline"})");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->ip);
  EXPECT_FALSE(minimal->port);
  EXPECT_FALSE(minimal->useRelay);

  // Null is accepted for optional fields and treated as absent.
  auto nulls = decode_home_ip_resp(
      R"({"ip":null,"port":null,"status":"s","warning":null,"relayHost":null,"relayPort":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->ip);
  EXPECT_FALSE(nulls->relayPort);

  // Each body is rejected for a single reason: a missing or null required field, a wrong-typed
  // defaulted field, a port out of range or not a whole number, or a repeated known key.
  for (const char* bad : {
           R"({"ip":"192.0.2.7"})",                     // status required
           R"({"status":null})",                         //
           R"({"status":"s","useRelay":null})",          // defaulted: null is a type error
           R"({"status":"s","useRelay":"true"})",        //
           R"({"status":"s","port":70000})",             // out of range
           R"({"status":"s","port":-1})",                //
           R"({"status":"s","port":443.5})",             //
           R"({"status":"s","relayPort":"8443"})",       //
           R"({"status":"s","ip":"a","ip":"b"})",        // duplicate listed key
       }) {
    auto r = decode_home_ip_resp(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text, "error decoding response body");
  }
}

// Each key falls back to its own default on its own, but a present key of the wrong type, null
// included, fails the whole decode instead of defaulting.
TEST(DeviceConfig, DefaultsPerKey) {
  auto empty = decode_device_config("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->tunnelMode, "split");
  EXPECT_EQ(empty->lanSubnet, "192.168.0.0/24");

  auto full_only = decode_device_config(R"({"tunnelMode":"full"})");
  ASSERT_TRUE(full_only);
  EXPECT_EQ(full_only->tunnelMode, "full");
  EXPECT_EQ(full_only->lanSubnet, "192.168.0.0/24");

  EXPECT_FALSE(decode_device_config(R"({"tunnelMode":null})"));
  EXPECT_FALSE(decode_device_config(R"({"lanSubnet":5})"));
}

}  // namespace
}  // namespace halvoren
