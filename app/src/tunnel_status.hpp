#pragma once
#include <QObject>
#include <QString>
#include <optional>

namespace halvoren {
Q_NAMESPACE

enum class TunnelStatus { disconnected, connecting, connected, reconnecting, error };
Q_ENUM_NS(TunnelStatus)

// The text the panel shows verbatim.
QString displayText(TunnelStatus status);

// The case whose display text matches exactly; none for any other text.
std::optional<TunnelStatus> tunnelStatusFromText(const QString& text);

}  // namespace halvoren
