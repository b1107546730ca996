/*
 * Turns the client's raw output into status input. decodeChunk turns one pipe chunk into text,
 * classifyLine puts each line into one group by ordered substring tests, and serverLocationFrom
 * takes the word after "server: ". None of the functions keeps state, so callers may use them in
 * any order.
 */
#include "client_output.hpp"

#include <QStringDecoder>
#include <array>
#include <utility>

namespace halvoren {

namespace {

using Needles = std::initializer_list<QStringView>;

bool containsAny(const QString& line, Needles needles) {
  for (QStringView n : needles) {
    if (line.contains(n, Qt::CaseSensitive)) return true;
  }
  return false;
}

}  // namespace

// The tests run in this order and the first hit wins, so a line holding both "applied routes" and
// "error" counts as routes. Matching is case sensitive, so a line with only "ERROR" falls through
// to none.
OutputGroup classifyLine(const QString& line) {
  if (containsAny(line,
                  {u"Full-tunnel:", u"Split-tunnel routes:", u"applied routes", u"setup_routing"}))
    return OutputGroup::routes;
  if (containsAny(line, {u"Direct connection established", u"Connected to relay"}))
    return OutputGroup::linkUp;
  if (containsAny(line, {u"Reconnecting", u"Network changed"})) return OutputGroup::reconnect;
  if (containsAny(line, {u"error", u"Error", u"failed"})) return OutputGroup::failure;
  if (containsAny(line, {u"Discovered home server:", u"server:"})) return OutputGroup::server;
  return OutputGroup::none;
}

std::optional<QString> serverLocationFrom(const QString& line) {
  static const QString marker = QStringLiteral("server: ");
  const qsizetype at = line.indexOf(marker);
  if (at < 0) return std::nullopt;
  const QString rest = line.mid(at + marker.size());
  const qsizetype space = rest.indexOf(u' ');
  // Example: "Discovered home server: fra-1 (ok)" gives "fra-1", and a line ending in "server: "
  // gives an empty string rather than none.
  return space < 0 ? rest : rest.left(space);
}

std::optional<QString> decodeChunk(const QByteArray& bytes) {
  // Stateless: a character cut at the end of the chunk is an error, not carried over.
  QStringDecoder decoder(QStringDecoder::Utf8,
                         QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
  QString text = decoder.decode(bytes);
  // A chunk with any bad byte yields none, so the caller drops the whole chunk, not just the
  // broken part.
  if (decoder.hasError()) return std::nullopt;
  return text;
}

}  // namespace halvoren
