/*
 * Table-driven tests of how TunnelManager reads the client's output. Each handleOutput row puts a
 * manager into a starting status, feeds it text chunks, and checks the statusChanged emissions,
 * lastLog and serverLocation. The decodeChunk rows check that only complete, valid UTF-8 decodes
 * and that it round-trips byte for byte. The exit-IP tests answer fetchExitIP from a local
 * EchoServer: the body is trimmed, an empty body still sets a value, undecodable bodies and
 * unanswered requests change nothing, and the reply that arrives last wins.
 */
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "client_output.hpp"
#include "test_support.hpp"

using namespace halvoren;
using halvoren::test::EchoServer;
using halvoren::test::Sandbox;

namespace {

// Builds QStrings from the UTF-8 literals, emoji included, that the rows use.
QString u8(const char* s) {
  return QString::fromUtf8(s);
}

}  // namespace

class OutputTests : public QObject {
  Q_OBJECT

 private slots:
  // Columns: the starting status as int, the chunks in feed order, the display texts of every
  // statusChanged emission, the expected lastLog, and the expected serverLocation, where "-" means
  // unset and "" means set but empty.
  void handleOutput_data() {
    QTest::addColumn<int>("before");
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<QStringList>("statusesSeen");
    QTest::addColumn<QString>("lastLog");
    QTest::addColumn<QString>("server");  // "-" for absent

    const int connecting = int(TunnelStatus::connecting);
    const int connected = int(TunnelStatus::connected);
    const int reconnecting = int(TunnelStatus::reconnecting);
    const QString routes = u8("🔀 Split-tunnel routes: 192.168.0.0/24 -> utun3");
    // Relay success emits no status change; the log gets a fixed phrase instead of the line, and
    // Connected waits for a routes line.
    QTest::newRow("relay connected while connecting")
        << connecting << QStringList{u8("✅ Connected to relay server!\n")} << QStringList{}
        << "Tunnel connected, setting up routes..."
        << "-";
    QTest::newRow("link up while connected changes only the log")
        << connected << QStringList{u8("✅ Direct connection established!")} << QStringList{}
        << u8("✅ Direct connection established!") << "-";
    // Traced: the failure line gives Error, the relay line emits nothing, the routes line gives
    // Connected; lastLog is the last line with its newline removed.
    QTest::newRow("direct failure, relay, routes")
        << connecting
        << QStringList{u8("❌ Direct connection failed: timed out. Trying relay...\n"),
                       u8("✅ Connected to relay server!\n"), routes + u'\n'}
        << QStringList{"Error", "Connected"} << routes << "-";
    // Two lines in one chunk are handled one after the other, so both changes are emitted in line
    // order.
    QTest::newRow("several status changes in one chunk")
        << connecting
        << QStringList{u8("🌐 Full-tunnel: 0/1 + 128/1 via utun3\n📡 Network changed (a → b), "
                          "reconnecting...\n")}
        << QStringList{"Connected", "Reconnecting..."}
        << u8("📡 Network changed (a → b), reconnecting...") << "-";
    QTest::newRow("tunnel error is a reconnect")
        << connecting << QStringList{u8("❌ Tunnel error: reset. Reconnecting in 5s...")}
        << QStringList{"Reconnecting..."} << u8("❌ Tunnel error: reset. Reconnecting in 5s...")
        << "-";
    QTest::newRow("failure while connected changes only the log")
        << connected << QStringList{u8("❌ Direct connection failed: x")} << QStringList{}
        << u8("❌ Direct connection failed: x") << "-";
    QTest::newRow("failure while reconnecting changes only the log")
        << reconnecting << QStringList{"an error"} << QStringList{} << "an error"
        << "-";
    // Compared with the next row: the capitalised word alone does not trigger Error, but the
    // lowercase word error anywhere in the line does.
    QTest::newRow("capitalised Failed does not match")
        << connecting << QStringList{u8("❌ Failed to get JWT token: HTTP 401")} << QStringList{}
        << u8("❌ Failed to get JWT token: HTTP 401") << "-";
    QTest::newRow("Failed with an error word inside")
        << connecting << QStringList{u8("❌ Failed to get JWT token: connect error")}
        << QStringList{"Error"} << u8("❌ Failed to get JWT token: connect error") << "-";
    QTest::newRow("other route markers")
        << connecting << QStringList{"applied routes\n", "setup_routing done\n"}
        << QStringList{"Connected"} << "setup_routing done"
        << "-";
    QTest::newRow("removal lines match nothing")
        << connected << QStringList{u8("🗑️  Full-tunnel routes removed\n")} << QStringList{}
        << u8("🗑️  Full-tunnel routes removed") << "-";
    QTest::newRow("discovered server, address only")
        << connecting
        << QStringList{u8("🏠 Discovered home server: 203.0.113.7:4433 (status: online)\n")}
        << QStringList{} << u8("🏠 Discovered home server: 203.0.113.7:4433 (status: online)")
        << "203.0.113.7:4433";
    // Nothing after "server: " still sets a location, the empty string, which differs from unset.
    QTest::newRow("server: with nothing after it")
        << connecting << QStringList{"relay server: "} << QStringList{} << "relay server: "
        << "";
    QTest::newRow("server: without a space")
        << connecting << QStringList{"server:203.0.113.7"} << QStringList{} << "server:203.0.113.7"
        << "-";
    // Chunks are not joined, so a line cut across two chunks is read as two lines: the location
    // becomes the cut-off 203.0.11 and lastLog the second half.
    QTest::newRow("chunk split mid-line is two lines")
        << connecting
        << QStringList{u8("🏠 Discovered home server: 203.0.11"), u8("3.7:4433 (status: online)\n")}
        << QStringList{} << u8("3.7:4433 (status: online)") << "203.0.11";
    // The empty piece between two newlines and the lone newline chunk leave lastLog alone; the
    // trailing \r is not stripped, so lastLog ends "second\r".
    QTest::newRow("empty pieces skipped, carriage return kept")
        << connecting << QStringList{"first\n\nsecond\r\n", "\n"} << QStringList{} << "second\r"
        << "-";
  }

  void handleOutput() {
    QFETCH(int, before);
    QFETCH(QStringList, chunks);
    QFETCH(QStringList, statusesSeen);
    QFETCH(QString, lastLog);
    QFETCH(QString, server);

    Sandbox box;
    TunnelManager manager(box.config());
    // The spy is attached only after the starting status is entered, so only the changes caused by
    // the chunks are recorded.
    halvoren::test::enterStatus(box, manager, TunnelStatus(before));
    QSignalSpy statuses(&manager, &TunnelManager::statusChanged);
    for (const QString& chunk : chunks) manager.handleOutput(chunk);

    QStringList seen;
    for (const auto& args : statuses) seen << displayText(args.at(0).value<TunnelStatus>());
    QCOMPARE(seen, statusesSeen);
    QCOMPARE(manager.lastLog(), lastLog);
    if (server == "-") {
      QVERIFY(!manager.serverLocation());
    } else {
      QCOMPARE(manager.serverLocation(), std::optional<QString>(server));
    }
  }

  // Each row gives raw bytes and whether decodeChunk must accept them.
  void decodeChunk_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("valid");
    QTest::newRow("ascii") << QByteArray("plain line\n") << true;
    QTest::newRow("whole emoji") << QByteArray("\xF0\x9F\x94\x80 routes") << true;
    // A chunk that ends partway through a multi-byte character is rejected as a whole, not decoded
    // in part.
    QTest::newRow("cut inside a character") << QByteArray("ok \xF0\x9F\x94") << false;
    QTest::newRow("stray byte") << QByteArray(
                                       "a\xFF"
                                       "b")
                                << false;
  }
  void decodeChunk() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, valid);
    const std::optional<QString> text = halvoren::decodeChunk(bytes);
    QCOMPARE(bool(text), valid);
    // An accepted chunk must encode back to exactly the bytes it came from.
    if (valid) QCOMPARE(text->toUtf8(), bytes);
  }

  // Each body answers one fetchExitIP in turn; the expected value is the one left after the last
  // of them.
  void exitIPFromEchoServer_data() {
    QTest::addColumn<QList<QByteArray>>("bodies");
    QTest::addColumn<QString>("exitIP");
    QTest::newRow("trimmed") << QList<QByteArray>{" \t198.51.100.7\r\n"} << "198.51.100.7";
    // The empty second body replaces the earlier address with an empty but present value.
    QTest::newRow("empty body is a value") << QList<QByteArray>{"198.51.100.7", ""} << "";
    // The undecodable second body is ignored, so the first address stays.
    QTest::newRow("non-UTF-8 ignored")
        << QList<QByteArray>{"198.51.100.7\n", "\xFF\xFE"} << "198.51.100.7";
  }
  void exitIPFromEchoServer() {
    QFETCH(QList<QByteArray>, bodies);
    QFETCH(QString, exitIP);
    QList<EchoServer::Reply> replies;
    for (const QByteArray& b : bodies) replies << EchoServer::Reply{b};
    EchoServer server(replies);
    Sandbox box;
    auto config = box.config();
    config.ipEchoUrl = server.url();
    TunnelManager manager(config);
    QSignalSpy changed(&manager, &TunnelManager::exitIPChanged);
    // Each fetch waits until the server has served it, so the bodies are used in row order.
    for (int i = 0; i < bodies.size(); ++i) {
      manager.fetchExitIP();
      QTRY_COMPARE_WITH_TIMEOUT(server.served(), i + 1, 10000);
      // Let the reply reach the controller before the next request.
      QTest::qWait(200);
    }
    QTRY_COMPARE_WITH_TIMEOUT(manager.exitIP(), std::optional<QString>(exitIP), 10000);
    // The request is a plain HTTP/1.1 GET of /ip.
    QVERIFY(server.lastRequest().startsWith("GET /ip HTTP/1.1\r\n"));
  }

  void exitIPRoutesLineStartsFetch_LastReplyWins() {
    // The first request is answered after the second: the later answer is the one kept.
    EchoServer server({{"198.51.100.1\n", 600}, {"198.51.100.2\n", 0}});
    Sandbox box;
    auto config = box.config();
    config.ipEchoUrl = server.url();
    TunnelManager manager(config);
    manager.handleOutput(u8("🌐 Full-tunnel: 0/1 + 128/1 via utun3\n"));
    // Waiting for the first request before the second routes line makes the server receive the two
    // requests in that order.
    QTRY_COMPARE_WITH_TIMEOUT(server.requests(), 1, 10000);
    manager.handleOutput(u8("🔀 Split-tunnel routes: 10.0.0.0/8 -> utun3\n"));
    // The undelayed second reply arrives first and is stored; the first reply, held back 600 ms,
    // arrives afterwards and overwrites it, so arrival order decides, not request order.
    QTRY_COMPARE_WITH_TIMEOUT(manager.exitIP(), std::optional<QString>("198.51.100.2"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(manager.exitIP(), std::optional<QString>("198.51.100.1"), 10000);
    // The routes lines also leave the status Connected.
    QCOMPARE(manager.status(), TunnelStatus::connected);
  }

  // No server answers, so after 500 ms no exitIPChanged has fired and the value is still unset
  // rather than empty.
  void exitIPUnchangedWithoutAnswer() {
    Sandbox box;
    auto config = box.config();  // points at a closed port
    TunnelManager manager(config);
    QSignalSpy changed(&manager, &TunnelManager::exitIPChanged);
    manager.fetchExitIP();
    QTest::qWait(500);
    QCOMPARE(changed.count(), 0);
    QVERIFY(!manager.exitIP());
  }
};

QTEST_GUILESS_MAIN(OutputTests)
#include "app_output_tests.moc"
