#pragma once
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "tunnel_manager.hpp"

namespace halvoren::test {

// A private directory with room for fake helpers, runners and clients, and a controller
// configuration that points only into it.
class Sandbox {
 public:
  Sandbox() {
    QDir(path()).mkpath(QStringLiteral("tmp"));
    ::chmod(QFile::encodeName(path(QStringLiteral("tmp"))).constData(), 0700);
  }

  QString path(const QString& name = {}) const {
    return name.isEmpty() ? dir_.path() : dir_.filePath(name);
  }

  // Writes an executable shell script and returns its path.
  QString script(const QString& name, const QByteArray& body) const {
    const QString file = path(name);
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
      qFatal("cannot write %s", qPrintable(file));
    f.write(body);
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return file;
  }

  QByteArray read(const QString& name) const {
    QFile f(path(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  TunnelManagerConfig config() const {
    TunnelManagerConfig c;
    c.helperPath = path(QStringLiteral("libexec/helper"));
    c.clientCandidates = {path(QStringLiteral("bundle/halvoren-client")),
                          path(QStringLiteral("home/.halvoren/halvoren-client")),
                          path(QStringLiteral("usr/local/bin/halvoren-client"))};
    c.tempDir = path(QStringLiteral("tmp"));
    c.adminPrompt = AdminPrompt::pkexec;
    c.adminRunner = path(QStringLiteral("bin/pkexec"));
    c.fifoReader = QStringLiteral("/bin/cat");
    c.ipEchoUrl = QUrl(QStringLiteral("http://127.0.0.1:1/ip"));
    c.authUrl = QStringLiteral("http://127.0.0.1:9/api");
    c.relayAddr = QStringLiteral("127.0.0.1:9");
    c.installScriptUrl = QStringLiteral("https://halvoren.example/downloads/install-client.sh");
    c.secretStore = std::make_shared<MemorySecretStore>();
    c.preferences =
        std::make_shared<QSettings>(path(QStringLiteral("prefs.conf")), QSettings::IniFormat);
    return c;
  }

 private:
  QTemporaryDir dir_;
};

inline const QString kGoodKey = QStringLiteral("dev_0123456789");

// A helper that stays until its standard input closes, like a client holding its lifeline.
inline QString fakeHelperThatWaits(const Sandbox& box) {
  return box.script(QStringLiteral("libexec/helper"),
                    "#!/bin/sh\nexec timeout 30 cat >/dev/null\n");
}

// Brings a fresh controller into `status` the way the app gets there; the busy statuses with
// a running (fake) helper.
inline void enterStatus(const Sandbox& box, TunnelManager& manager, TunnelStatus status) {
  if (status == TunnelStatus::disconnected) return;
  manager.setApiKey(kGoodKey);
  if (status == TunnelStatus::error) {
    manager.connect();  // no client anywhere
  } else {
    fakeHelperThatWaits(box);
    box.script(QStringLiteral("usr/local/bin/halvoren-client"), "#!/bin/sh\n");
    manager.refreshHelperInstalled();
    manager.connect();
    if (status == TunnelStatus::connected)
      manager.handleOutput(QStringLiteral("Full-tunnel: 0/1 + 128/1 via utun9"));
    if (status == TunnelStatus::reconnecting)
      manager.handleOutput(QStringLiteral("Reconnecting in 5s..."));
  }
  QCOMPARE(manager.status(), status);
}

}  // namespace halvoren::test
