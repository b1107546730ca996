/*
 * Gives each TunnelStatus the exact text the panel shows and maps such text back; the reverse
 * lookup tries every case in kAll and compares display texts, so only an exact match returns a
 * status.
 */
#include "tunnel_status.hpp"

#include <array>

namespace halvoren {

namespace {
// The cases the reverse lookup tries, in order; a case missing here could not be recovered from
// its text.
constexpr std::array kAll{TunnelStatus::disconnected, TunnelStatus::connecting,
                          TunnelStatus::connected, TunnelStatus::reconnecting, TunnelStatus::error};
}

QString displayText(TunnelStatus status) {
  switch (status) {
    case TunnelStatus::disconnected:
      return QStringLiteral("Disconnected");
    case TunnelStatus::connecting:
      return QStringLiteral("Connecting...");
    case TunnelStatus::connected:
      return QStringLiteral("Connected");
    case TunnelStatus::reconnecting:
      return QStringLiteral("Reconnecting...");
    case TunnelStatus::error:
      return QStringLiteral("Error");
  }
  // Reached only for a value outside the five named cases, which yields empty text.
  return {};
}

std::optional<TunnelStatus> tunnelStatusFromText(const QString& text) {
  for (TunnelStatus s : kAll) {
    if (displayText(s) == text) return s;
  }
  return std::nullopt;
}

}  // namespace halvoren
