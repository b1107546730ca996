/*
 * Test fixtures for the tunnel controller. Sandbox owns a temporary directory and builds a
 * TunnelManagerConfig whose helper, client, runner, temp and preferences paths all point into it,
 * with service URLs on loopback. EchoServer is a small HTTP server on localhost that answers
 * connections with canned replies in order and counts what it received and sent. The free
 * functions write a fake helper and drive a controller into a chosen status. Tests usually create
 * a Sandbox, write fake scripts with script(), then construct a TunnelManager from config().
 */
#pragma once
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QHash>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "tunnel_manager.hpp"

namespace halvoren::test {

// A private directory with room for fake helpers, runners and clients, and a controller
// configuration that points only into it.
class Sandbox {
 public:
  // The tmp directory is created with mode 0700 when the Sandbox is built, so the config's tempDir
  // already exists and is owner-only before any controller uses it.
  Sandbox() {
    QDir(path()).mkpath(QStringLiteral("tmp"));
    ::chmod(QFile::encodeName(path(QStringLiteral("tmp"))).constData(), 0700);
  }

  // An empty name returns the sandbox root itself.
  QString path(const QString& name = {}) const {
    return name.isEmpty() ? dir_.path() : dir_.filePath(name);
  }

  // Writes an executable shell script and returns its path.
  QString script(const QString& name, const QByteArray& body) const {
    const QString file = path(name);
    // Parent directories are created so nested names such as "libexec/helper" work. If the file
    // can't be opened, qFatal aborts the whole test process.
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
    // Returns an empty array when the file is missing or unreadable, the same result as for an
    // empty file.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  // Each call returns a new config with its own MemorySecretStore and a new QSettings on the same
  // prefs.conf. Two configs from one Sandbox therefore share the preferences file but not the
  // secret store.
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
  // QTemporaryDir deletes the directory and everything in it when the Sandbox is destroyed.
  QTemporaryDir dir_;
};

// Answers each request with the next canned reply, optionally after a delay.
class EchoServer : public QObject {
 public:
  // One canned response: `status` goes into the status line, and `delayMs` is how long to wait
  // after the full request headers arrive before answering.
  struct Reply {
    QByteArray body;
    int delayMs = 0;
    int status = 200;
  };

  explicit EchoServer(QList<Reply> replies) : replies_(std::move(replies)) {
    // Each accepted connection takes the next reply in order. When the list runs out, QList::value
    // gives a default Reply: empty body, status 200 and no delay.
    QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        const Reply reply = replies_.value(next_++);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, reply] {
          // Bytes are buffered per socket until the blank line that ends the headers. Anything
          // after that line is not waited for.
          QByteArray& request = buffers_[socket];
          request += socket->readAll();
          if (!request.contains("\r\n\r\n")) return;
          request_ = request;
          request.clear();
          ++requests_;
          // The timer uses the socket as its context, so the reply is dropped if the socket is
          // deleted before the delay ends.
          QTimer::singleShot(reply.delayMs, socket, [this, socket, reply] {
            socket->write("HTTP/1.1 " + QByteArray::number(reply.status) +
                          " X\r\nContent-Type: text/plain\r\nContent-Length: " +
                          QByteArray::number(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                          reply.body);
            socket->disconnectFromHost();
            // served counts replies written and requests counts complete headers received. The two
            // differ while a delayed reply is pending.
            ++served_;
          });
        });
        // Each socket deletes itself once the peer disconnects, which happens after the
        // "Connection: close" reply.
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
    // No port is given, so the system picks a free one; url() reads it back.
    server_.listen(QHostAddress::LocalHost);
  }

  QUrl url() const {
    // The "/ip" path is fixed. The server answers the same way whatever path is requested.
    return QUrl(QStringLiteral("http://127.0.0.1:%1/ip").arg(server_.serverPort()));
  }
  int served() const { return served_; }
  int requests() const { return requests_; }
  QByteArray lastRequest() const { return request_; }

 private:
  QTcpServer server_;
  QList<Reply> replies_;
  int next_ = 0;
  int served_ = 0;
  int requests_ = 0;
  QByteArray request_;
  QHash<QTcpSocket*, QByteArray> buffers_;
};

// A 14-character key with the "dev_" prefix, long enough for isConfigured.
inline const QString kGoodKey = QStringLiteral("dev_0123456789");

// A helper that stays until its standard input closes, like a client holding its lifeline.
inline QString fakeHelperThatWaits(const Sandbox& box) {
  // `timeout 30` stops the helper after thirty seconds even if its standard input never closes.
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
    // Only the last client candidate is created, and it is enough because binaryPath takes the
    // first one that exists. The helper was written after the manager was built, so its installed
    // flag is read again before connecting.
    box.script(QStringLiteral("usr/local/bin/halvoren-client"), "#!/bin/sh\n");
    manager.refreshHelperInstalled();
    manager.connect();
    if (status == TunnelStatus::connected)
      manager.handleOutput(QStringLiteral("Full-tunnel: 0/1 + 128/1 via utun9"));
    if (status == TunnelStatus::reconnecting)
      manager.handleOutput(QStringLiteral("Reconnecting in 5s..."));
  }
  // On a mismatch, QCOMPARE records a failure and returns from this helper only. The caller keeps
  // running unless it checks QTest::currentTestFailed().
  QCOMPARE(manager.status(), status);
}

}  // namespace halvoren::test
