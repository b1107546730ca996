/*
 * Builds the root launcher script and the command that runs it behind an administrator prompt. It
 * also holds the file helpers a session needs: an atomic write and a directory only this user can
 * enter, for the script and FIFOs. Every value goes through shellQuote before it enters shell
 * text. For osascript the whole shell line is then escaped once more as an AppleScript string.
 */
#include "launcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>

namespace halvoren {

QString shellQuote(const QString& value) {
  QString quoted = value;
  // Example: it's becomes 'it'\''s'. The first quote closes, an escaped quote follows, and a new
  // quote reopens, so the shell reads one literal word.
  quoted.replace(u'\'', QStringLiteral("'\\''"));
  return u'\'' + quoted + u'\'';
}

QString appleScriptEscape(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (QChar c : text) {
    // Only backslash and double quote need escaping inside an AppleScript string; every other
    // character is copied unchanged.
    if (c == u'\\' || c == u'"') out += u'\\';
    out += c;
  }
  return out;
}

QByteArray launcherScript(const LauncherValues& v) {
  const QString client = shellQuote(v.clientPath);
  // Each value is single-quoted, so a key with spaces, $ or quotes stays one literal word. exec
  // replaces the shell, so the client directly inherits the shell's standard input and its
  // redirected output.
  const QString script =
      QStringLiteral("#!/bin/bash\n") + QStringLiteral("export DEVICE_API_KEY=") +
      shellQuote(v.deviceApiKey) + u'\n' + QStringLiteral("export AUTH_URL=") +
      shellQuote(v.authUrl) + u'\n' + QStringLiteral("export RELAY_ADDR=") +
      shellQuote(v.relayAddr) + u'\n' +
      QStringLiteral(
          "if command -v stdbuf >/dev/null 2>&1; then HALVOREN_LIFELINE=1 exec stdbuf "
          "-oL ") +
      client + QStringLiteral(" 2>&1; else HALVOREN_LIFELINE=1 exec ") + client +
      QStringLiteral(" 2>&1; fi");
  return script.toUtf8();
}

bool writeFileAtomically(const QString& path, const QByteArray& content, unsigned mode) {
  // mkstemp fills in the six X in place and creates the file beside the target, so the later
  // rename stays within one directory.
  QByteArray tmpl = QFile::encodeName(path) + ".XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return false;
  // The mode is set on the open descriptor before any byte is written, so the content never exists
  // under other permissions.
  bool ok = ::fchmod(fd, mode) == 0;
  qsizetype written = 0;
  while (ok && written < content.size()) {
    const ssize_t n = ::write(fd, content.constData() + written, content.size() - written);
    // An interrupted write is retried. A zero-byte write counts as failure, so the loop cannot
    // spin forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      written += n;
  }
  // close runs even after a failed write, so the descriptor is never leaked, and a failed close
  // also fails the result.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmpl.constData(), QFile::encodeName(path).constData()) == 0;
  // After any failure the temporary file is removed and the target path is left untouched.
  if (!ok) ::unlink(tmpl.constData());
  return ok;
}

namespace {

bool isPrivateDir(const QByteArray& path) {
  struct stat st {};
  // lstat does not follow links, so a symlink there is rejected. The entry must be a directory
  // owned by this user with permission bits exactly 0700.
  return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 0777) == 0700;
}

}  // namespace

QString privateTempDir() {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && isPrivateDir(runtime)) return QFile::decodeName(runtime);
  const QByteArray fallback = "/tmp/halvoren-" + QByteArray::number(::getuid());
  // EEXIST is allowed because the directory may remain from an earlier run; whether it is still
  // private is checked next.
  if (::mkdir(fallback.constData(), 0700) != 0 && errno != EEXIST) return {};
  // An existing entry counts only when it is ours and closed to others: /tmp is shared.
  return isPrivateDir(fallback) ? QFile::decodeName(fallback) : QString();
}

AdminCommand adminCommand(AdminPrompt prompt, const QString& runner, const QString& launcherPath,
                          const QString& outputFifo, const QString& controlFifo) {
  if (prompt == AdminPrompt::pkexec) {
    const QString shell = shellQuote(launcherPath) + QStringLiteral(" > ") +
                          shellQuote(outputFifo) + QStringLiteral(" 2>&1");
    // With pkexec only output is redirected; standard input is the runner's own and is passed
    // down.
    return {runner, {QStringLiteral("/bin/sh"), QStringLiteral("-c"), shell}};
  }
  const QString shell = shellQuote(launcherPath) + QStringLiteral(" < ") + shellQuote(controlFifo) +
                        QStringLiteral(" > ") + shellQuote(outputFifo) + QStringLiteral(" 2>&1");
  // Example: launcher /r/l.sh, control /r/c.fifo and output /r/o.fifo give do shell script
  // "'/r/l.sh' < '/r/c.fifo' > '/r/o.fifo' 2>&1" with administrator privileges.
  return {runner,
          {QStringLiteral("-e"), QStringLiteral("do shell script \"") + appleScriptEscape(shell) +
                                     QStringLiteral("\" with administrator privileges")}};
}

}  // namespace halvoren
