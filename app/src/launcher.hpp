#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace halvoren {

// One single-quoted shell word; a quote inside becomes '\''.
QString shellQuote(const QString& value);

// Backslash and double quote escaped for an AppleScript string literal.
QString appleScriptEscape(const QString& text);

struct LauncherValues {
  QString deviceApiKey;
  QString authUrl;
  QString relayAddr;
  QString clientPath;
};

// The five-line launcher the administrator prompt runs as root. The client gets the lifeline
// variable, line-buffered output through stdbuf where the root shell has it, stderr joined.
QByteArray launcherScript(const LauncherValues& values);

// Writes through a temporary file in the same directory and renames it over the path, so a
// reader never sees a partial file. The file has `mode` from its creation on.
bool writeFileAtomically(const QString& path, const QByteArray& content, unsigned mode);

// A directory only this user can enter: $XDG_RUNTIME_DIR when it is a 0700 directory owned by
// the user, else /tmp/halvoren-<uid> (created 0700). Empty when neither is safe.
QString privateTempDir();

enum class AdminPrompt { pkexec, osascript };

struct AdminCommand {
  QString program;
  QStringList arguments;
};

// The privileged start of the launcher, with its output going into `outputFifo`. With
// osascript the lifeline is `controlFifo`, read by the launcher as its standard input; with
// pkexec the root shell inherits the runner's standard input.
AdminCommand adminCommand(AdminPrompt prompt, const QString& runner, const QString& launcherPath,
                          const QString& outputFifo, const QString& controlFifo);

}  // namespace halvoren
