#pragma once
#include <QByteArray>
#include <QString>
#include <optional>

namespace halvoren {

// The client's lines, sorted into the groups that drive the status; the first group that
// matches decides.
enum class OutputGroup { routes, linkUp, reconnect, failure, server, none };

OutputGroup classifyLine(const QString& line);

// The word after the first "server: ", empty when nothing follows; none without "server: ".
std::optional<QString> serverLocationFrom(const QString& line);

// A pipe chunk as text, or none when it is not valid UTF-8 (for example cut inside a character).
std::optional<QString> decodeChunk(const QByteArray& bytes);

}  // namespace halvoren
