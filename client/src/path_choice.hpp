#pragma once
#include <string>
#include <vector>

#include "api_records.hpp"
#include "settings.hpp"
#include "sys/error.hpp"

namespace halvoren {

// A console line with the stream it belongs on.
struct ConsoleLine {
  enum class Stream { out, err } stream;
  std::string text;
  bool operator==(const ConsoleLine&) const = default;
};

// How one connection attempt reaches the home server.
struct PathChoice {
  enum class Kind { direct, relay } kind;
  SocketAddress target;
  std::vector<ConsoleLine> lines;  // what the supervisor prints while choosing
};

// The relay target of a home answer: relayHost:relayPort when both are present and form a
// literal socket address, the configured relay address otherwise. No name is resolved.
SocketAddress relay_target_for(const HomeIpResp& answer, const SocketAddress& configured);

// The path for an attempt without a manual address, from the home address request's outcome.
PathChoice choose_path(const Result<HomeIpResp>& home, const SocketAddress& configured_relay);

// The path for an attempt with a manual server address.
PathChoice manual_path(const SocketAddress& manual);

}  // namespace halvoren
