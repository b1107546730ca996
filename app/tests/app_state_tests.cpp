/*
 * Qt test cases for the tunnel controller's state. Each case builds a TunnelManager from a fresh
 * Sandbox configuration, so files, preferences and the secret store stay inside a temporary
 * directory. The cases cover how status texts are shown and parsed, the values a new controller
 * starts with, how API keys are validated, and where keys are stored or moved from preferences.
 * They also cover the order in which client binaries are looked up, how preferences are saved, and
 * defaults read from environment variables. Each `_data` function supplies rows to the test of the
 * same name, which reads them with QFETCH.
 */
#include <QSignalSpy>
#include <QTest>

#include "halvoren/deployment.hpp"
#include "platform.hpp"
#include "test_support.hpp"

using namespace halvoren;
using halvoren::test::Sandbox;

class StateTests : public QObject {
  Q_OBJECT

 private slots:
  void statusTexts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("status");  // -1: no status has this text
    QTest::newRow("disconnected") << "Disconnected" << int(TunnelStatus::disconnected);
    QTest::newRow("connecting") << "Connecting..." << int(TunnelStatus::connecting);
    QTest::newRow("connected") << "Connected" << int(TunnelStatus::connected);
    QTest::newRow("reconnecting") << "Reconnecting..." << int(TunnelStatus::reconnecting);
    QTest::newRow("error") << "Error" << int(TunnelStatus::error);
    // The Unicode ellipsis row and the lowercase row show that parsing needs an exact match,
    // including three ASCII dots and the same letter case.
    QTest::newRow("ellipsis character") << QString::fromUtf8("Connecting\u2026") << -1;
    QTest::newRow("other case") << "connected" << -1;
    QTest::newRow("empty") << "" << -1;
  }
  void statusTexts() {
    QFETCH(QString, text);
    QFETCH(int, status);
    const std::optional<TunnelStatus> parsed = tunnelStatusFromText(text);
    // Rows with no matching status only check that parsing fails, because there is no status whose
    // text could be shown.
    if (status < 0) {
      QVERIFY(!parsed);
      return;
    }
    // Checks both directions: the status's display text equals the row's text, and parsing that
    // text gives the same status back.
    QCOMPARE(displayText(TunnelStatus(status)), text);
    QVERIFY(parsed);
    QCOMPARE(int(*parsed), status);
  }

  void initialState() {
    Sandbox box;
    TunnelManager manager(box.config());
    // A controller built on an empty sandbox has no exit IP, location, log, helper, key, process
    // or output pipe, so it is not configured.
    QCOMPARE(manager.status(), TunnelStatus::disconnected);
    QVERIFY(!manager.exitIP());
    QVERIFY(!manager.serverLocation());
    QVERIFY(manager.lastLog().isEmpty());
    QVERIFY(!manager.helperInstalled());
    QVERIFY(manager.apiKey().isEmpty());
    QVERIFY(!manager.tunnelProcess());
    QVERIFY(!manager.hasOutputPipe());
    QVERIFY(!manager.isConfigured());
  }

  void helperInstalledWhenFileExists() {
    Sandbox box;
    // The body is plain text, not a shell script, so nothing here can run; only the file's
    // presence makes helperInstalled true.
    box.script(QStringLiteral("libexec/helper"), "not a working helper\n");
    TunnelManager manager(box.config());
    QVERIFY(manager.helperInstalled());
  }

  void isConfigured_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("configured");
    // Each family repeat is one grapheme cluster but eight UTF-16 code units, and each accented
    // repeat is one cluster of two code units. With "dev_" as four clusters, six repeats give 10
    // clusters (not configured) and seven give 11 (configured), so length is counted in clusters,
    // not code units.
    const QString family = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    const QString accented = QString::fromUtf8("e\u0301");
    // "dev_012345" has 10 characters and fails, while "dev_0123456" has 11 and passes. The other
    // rows show the lowercase "dev_" prefix must start the key exactly.
    QTest::newRow("10 characters") << "dev_012345" << false;
    QTest::newRow("11 characters") << "dev_0123456" << true;
    QTest::newRow("prefix in upper case") << "Dev_0123456" << false;
    QTest::newRow("space before prefix") << " dev_0123456" << false;
    QTest::newRow("no prefix") << "key_0123456789" << false;
    QTest::newRow("10 clusters, 40 code units") << "dev_" + family.repeated(6) << false;
    QTest::newRow("11 clusters of joined emoji") << "dev_" + family.repeated(7) << true;
    QTest::newRow("10 clusters with combining marks") << "dev_" + accented.repeated(6) << false;
    QTest::newRow("11 clusters with combining marks") << "dev_" + accented.repeated(7) << true;
  }
  void isConfigured() {
    QFETCH(QString, key);
    QFETCH(bool, configured);
    Sandbox box;
    TunnelManager manager(box.config());
    manager.setApiKey(key);
    QCOMPARE(manager.isConfigured(), configured);
  }

  void apiKeyAssignmentIsStored() {
    Sandbox box;
    auto config = box.config();
    auto store = std::make_shared<MemorySecretStore>();
    config.secretStore = store;
    TunnelManager manager(config);
    QSignalSpy changed(&manager, &TunnelManager::apiKeyChanged);
    // Setting a key writes it to the secret store and emits apiKeyChanged once.
    manager.setApiKey(QStringLiteral("dev_it's a key"));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(store->value(), QStringLiteral("dev_it's a key"));
    // Setting the same key again still writes to the store (writes reaches 2), but it does not
    // emit apiKeyChanged again.
    manager.setApiKey(QStringLiteral("dev_it's a key"));
    QCOMPARE(store->writes(), 2);
    QCOMPARE(changed.count(), 1);
  }

  void keyLoadedFromStoreWithoutWriting() {
    Sandbox box;
    auto config = box.config();
    auto store = std::make_shared<MemorySecretStore>(kStoredKey);
    config.secretStore = store;
    // The legacy preferences entry holds a different key. The key already in the store wins, and
    // nothing is written back.
    config.preferences->setValue(QStringLiteral("halvoren_api_key"), QStringLiteral("dev_older"));
    TunnelManager manager(config);
    QCOMPARE(manager.apiKey(), kStoredKey);
    QCOMPARE(store->writes(), 0);
    // The old entry is only read when the store has nothing.
    QVERIFY(config.preferences->contains(QStringLiteral("halvoren_api_key")));
  }

  void legacyKeyMovesToStore() {
    Sandbox box;
    auto config = box.config();
    auto store = std::make_shared<MemorySecretStore>();
    config.secretStore = store;
    config.preferences->setValue(QStringLiteral("halvoren_api_key"), kStoredKey);
    // The sync puts the legacy entry into prefs.conf on disk, so the later check of the file shows
    // that its removal reached the disk.
    config.preferences->sync();
    {
      // The first controller is destroyed at the end of this block, before the store and the file
      // are checked.
      TunnelManager manager(config);
      QCOMPARE(manager.apiKey(), kStoredKey);
    }
    QCOMPARE(store->value(), kStoredKey);
    QSettings onDisk(box.path(QStringLiteral("prefs.conf")), QSettings::IniFormat);
    QVERIFY(!onDisk.contains(QStringLiteral("halvoren_api_key")));

    // The next start finds the key in the store.
    TunnelManager again(config);
    QCOMPARE(again.apiKey(), kStoredKey);
  }

  void legacyKeyKeptWhenStoreRefuses() {
    Sandbox box;
    auto config = box.config();
    auto store = std::make_shared<MemorySecretStore>();
    // With store writes refused, the key is still read from preferences, and the legacy entry is
    // left in place.
    store->setRefuseWrites(true);
    config.secretStore = store;
    config.preferences->setValue(QStringLiteral("halvoren_api_key"), kStoredKey);
    TunnelManager manager(config);
    QCOMPARE(manager.apiKey(), kStoredKey);
    QCOMPARE(config.preferences->value(QStringLiteral("halvoren_api_key")).toString(), kStoredKey);
  }

  void binaryPathOrderReadAfresh() {
    Sandbox box;
    TunnelManager manager(box.config());
    // The candidates come from Sandbox::config in bundle, home, /usr/local order. binaryPath
    // returns the first one that exists and checks again on every call.
    const auto candidates = box.config().clientCandidates;
    QVERIFY(!manager.binaryPath());
    for (const QString& c : candidates)
      box.script(QDir(box.path()).relativeFilePath(c), "#!/bin/sh\n");
    QCOMPARE(manager.binaryPath(), candidates[0]);
    QVERIFY(QFile::remove(candidates[0]));
    QCOMPARE(manager.binaryPath(), candidates[1]);
    QVERIFY(QFile::remove(candidates[1]));
    QCOMPARE(manager.binaryPath(), candidates[2]);
    // Existence is enough; the file need not be executable.
    QFile::setPermissions(candidates[2], QFile::ReadOwner);
    QCOMPARE(manager.binaryPath(), candidates[2]);
  }

  void preferences() {
    Sandbox box;
    auto config = box.config();
    {
      TunnelManager manager(config);
      QVERIFY(!manager.autoConnect());
      QVERIFY(!manager.startAtLogin());
      manager.setAutoConnect(true);
      manager.setStartAtLogin(true);
    }
    // Reading through a separate QSettings after the sync shows the values set by the
    // now-destroyed controller reached the INI file.
    config.preferences->sync();
    QSettings onDisk(box.path(QStringLiteral("prefs.conf")), QSettings::IniFormat);
    QCOMPARE(onDisk.value(QStringLiteral("halvoren_auto_connect")).toBool(), true);
    QCOMPARE(onDisk.value(QStringLiteral("halvoren_start_at_login")).toBool(), true);
  }

  void platformPreferencesFile() {
    QTemporaryDir config;
    // Pointing XDG_CONFIG_HOME at a temporary directory makes openPreferences create its file
    // there. The variable is unset afterwards so later tests see the real environment.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    const auto prefs = platform::openPreferences();
    QCOMPARE(prefs->fileName(), config.filePath(QStringLiteral("vur.azuvazazozi.did.conf")));
    qunsetenv("XDG_CONFIG_HOME");
  }

  void ipEchoUrlFromEnvironment() {
    // Unsetting the variable first keeps a value from the outer environment from hiding the
    // built-in default.
    qunsetenv("HALVOREN_IP_ECHO_URL");
    QCOMPARE(TunnelManagerConfig::platformDefaults().ipEchoUrl,
             QUrl(QString::fromUtf8(deployment::kIpEchoUrl)));
    qputenv("HALVOREN_IP_ECHO_URL", "http://127.0.0.1:8/ip");
    QCOMPARE(TunnelManagerConfig::platformDefaults().ipEchoUrl,
             QUrl(QStringLiteral("http://127.0.0.1:8/ip")));
    qunsetenv("HALVOREN_IP_ECHO_URL");
  }

 private:
  // Shared key for the store and migration tests. It has the "dev_" prefix and 16 characters, so
  // it passes the length check.
  const QString kStoredKey = QStringLiteral("dev_stored_key_1");
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication. The moc include supplies the
// meta-object code that Q_OBJECT needs for a class defined in a .cpp file.
QTEST_GUILESS_MAIN(StateTests)
#include "app_state_tests.moc"
