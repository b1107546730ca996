/*
 * Checks how the client picks a connection path from a home-IP lookup. choose_path takes either a
 * failed lookup or a decoded answer, plus the default relay address. It returns the path kind
 * (direct or relay), the target socket address and the console lines to print. Every line in these
 * cases goes to standard output. manual_path covers an address given by hand, which is direct.
 */
#include <gtest/gtest.h>

#include "path_choice.hpp"

namespace halvoren {
namespace {

using Kind = PathChoice::Kind;
using Stream = ConsoleLine::Stream;

TEST(PathChoice, FromTheHomeAnswer) {
  // Default relay target. It is used whenever the answer has no usable relay of its own: the cases
  // show a relayHost counts only when it is a literal address and comes with a relayPort.
  const SocketAddress relay = *parse_socket_address("198.51.100.1:443");
  auto answer = [](std::string json) { return decode_home_ip_resp(json); };
  struct Case {
    Result<HomeIpResp> home;
    Kind kind;
    std::string target;
    std::vector<std::string> lines;
  } cases[] = {
      {fail("HTTP status server error (500 Internal Server Error) for url (u)"), Kind::relay,
       "198.51.100.1:443",
       {"⚠️  Could not discover home IP: HTTP status server error (500 Internal Server Error) "
        "for url (u). Using relay..."}},
      {answer(R"({"ip":"192.0.2.7","status":"online"})"), Kind::direct, "192.0.2.7:443",
       {"🏠 Discovered home server: 192.0.2.7:443 (status: online)"}},
      {answer(R"({"ip":"[2001:db8::7]","port":4433,"status":"up","warning":"old agent"})"),
       Kind::direct, "[2001:db8::7]:4433",
       {"⚠️  old agent", "🏠 Discovered home server: [2001:db8::7]:4433 (status: up)"}},
      {answer(R"({"status":"offline"})"), Kind::relay, "198.51.100.1:443",
       {"🔗 API suggests using relay: 198.51.100.1:443"}},
      {answer(R"({"ip":"192.0.2.7","status":"s","useRelay":true,"relayHost":"192.0.2.20",)"
              R"("relayPort":8443})"),
       Kind::relay, "192.0.2.20:8443", {"🔗 API suggests using relay: 192.0.2.20:8443"}},
      {answer(R"({"status":"s","relayHost":"192.0.2.20"})"), Kind::relay, "198.51.100.1:443",
       {"🔗 API suggests using relay: 198.51.100.1:443"}},
      {answer(R"({"status":"s","relayHost":"relay.test","relayPort":8443})"), Kind::relay,
       "198.51.100.1:443", {"🔗 API suggests using relay: 198.51.100.1:443"}},
      {answer(R"({"ip":"2001:db8::7","status":"s","relayHost":"192.0.2.20","relayPort":1})"),
       Kind::relay, "192.0.2.20:1", {"⚠️  Invalid home IP format, falling back to relay"}},
      {answer(R"({"ip":"home.test","status":"s","warning":"w"})"), Kind::relay,
       "198.51.100.1:443", {"⚠️  w", "⚠️  Invalid home IP format, falling back to relay"}},
  };
  // A warning from the answer is printed before the discovery or fallback line. useRelay wins even
  // when an ip is present. An ip that is a host name, or an IPv6 address without brackets, falls
  // back to the relay.
  for (const auto& c : cases) {
    auto choice = choose_path(c.home, relay);
    EXPECT_EQ(choice.kind, c.kind) << c.target;
    EXPECT_EQ(format_socket_address(choice.target), c.target);
    std::vector<std::string> texts;
    for (const auto& line : choice.lines) {
      EXPECT_EQ(line.stream, Stream::out);
      texts.push_back(line.text);
    }
    EXPECT_EQ(texts, c.lines);
  }
}

TEST(PathChoice, ManualAddressIsDirect) {
  auto choice = manual_path(*parse_socket_address("192.0.2.10:4433"));
  EXPECT_EQ(choice.kind, Kind::direct);
  ASSERT_EQ(choice.lines.size(), 1u);
  EXPECT_EQ(choice.lines[0].text, "📍 Using manual server address: 192.0.2.10:4433");
}

}  // namespace
}  // namespace halvoren
