/*
 * Turns the home address answer, or a manual address, into a PathChoice together with the lines
 * the supervisor prints. The relay target is worked out before the direct address is examined and
 * kept whenever the direct path cannot be used, so every relay outcome carries a target.
 */
#include "path_choice.hpp"

namespace halvoren {

SocketAddress relay_target_for(const HomeIpResp& answer, const SocketAddress& configured) {
  if (answer.relayHost && answer.relayPort) {
    // A relay host given as a name fails to parse because no name is resolved, and the configured
    // relay is used instead.
    auto text = *answer.relayHost + ":" + std::to_string(*answer.relayPort);
    if (auto parsed = parse_socket_address(text)) return *parsed;
  }
  return configured;
}

PathChoice choose_path(const Result<HomeIpResp>& home, const SocketAddress& configured_relay) {
  using Stream = ConsoleLine::Stream;
  // A failed request still gives a relay path, with the error text carried in the printed line.
  if (!home) {
    return {PathChoice::Kind::relay,
            configured_relay,
            {{Stream::out,
              "⚠️  Could not discover home IP: " + home.error().text + ". Using relay..."}}};
  }
  PathChoice choice{PathChoice::Kind::relay, relay_target_for(*home, configured_relay), {}};
  if (home->warning) choice.lines.push_back({Stream::out, "⚠️  " + *home->warning});
  // useRelay wins even when an ip is present, and a missing ip also means relay.
  if (home->useRelay || !home->ip) {
    choice.lines.push_back(
        {Stream::out, "🔗 API suggests using relay: " + format_socket_address(choice.target)});
    return choice;
  }
  auto direct = parse_socket_address(*home->ip + ":" + std::to_string(home->port.value_or(443)));
  if (!direct) {
    choice.lines.push_back({Stream::out, "⚠️  Invalid home IP format, falling back to relay"});
    return choice;
  }
  choice.kind = PathChoice::Kind::direct;
  choice.target = *direct;
  choice.lines.push_back(
      {Stream::out, "🏠 Discovered home server: " + format_socket_address(*direct) +
                        " (status: " + home->status + ")"});
  return choice;
}

PathChoice manual_path(const SocketAddress& manual) {
  return {PathChoice::Kind::direct,
          manual,
          {{ConsoleLine::Stream::out,
            "📍 Using manual server address: " + format_socket_address(manual)}}};
}

}  // namespace halvoren
