/*
 * Tests of how TunnelManager starts, tracks and stops the client. They cover shell quoting, the
 * launcher script, the commands built for pkexec and osascript, the status table for connect,
 * toggle and disconnect, launch failures, and the stop sequence from closed lifeline through
 * SIGTERM to SIGKILL. Clients, helpers and administrator runners are scripts written into a
 * Sandbox; the fake client prints lines shaped like the real client's and, with
 * HALVOREN_LIFELINE=1, cleans up and exits 0 at the end of its standard input. With
 * HALVOREN_TEST_CLIENT and the testbed server variables set, two tests run the real client
 * instead.
 */
#include <signal.h>
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include "launcher.hpp"
#include "test_support.hpp"

using namespace halvoren;
using halvoren::test::EchoServer;
using halvoren::test::enterStatus;
using halvoren::test::kGoodKey;
using halvoren::test::Sandbox;

namespace {

QString u8(const char* s) {
  return QString::fromUtf8(s);
}

// A key that would break any quoting short of the '\'' rule.
const QString kAwkwardKey = u8("dev_it's a key  with $HOME, `id`, \\ and \"quotes\"");

// The log text expected when a client the manager did not stop ends; tests compare against it to
// tell a clean stop from a failure.
const QString kUnexpectedEnd = QStringLiteral("VPN process exited unexpectedly");

// Behaves towards the app like the client: records what it was given, prints its lines, and
// with the lifeline set cleans up and exits 0 at the end of its standard input.
QString writeFakeClient(const Sandbox& box) {
  // The record directory receives the key, the lifeline value and, after a clean stop, the file
  // named ended.
  const QByteArray record = QFile::encodeName(box.path(QStringLiteral("record")));
  QDir().mkpath(box.path(QStringLiteral("record")));
  // The read loop runs while lines arrive; read -t 30 returns above 128 on timeout, so a silent
  // lifeline makes it exit 3 without cleaning up, and only a real end of input prints the removal
  // lines to stderr and writes clean to record/ended.
  return box.script(QStringLiteral("usr/local/bin/halvoren-client"),
                    "#!/bin/bash\n"
                    "printf '%s' \"$DEVICE_API_KEY\" > '" +
                        record +
                        "/key'\n"
                        "printf '%s' \"$HALVOREN_LIFELINE\" > '" +
                        record +
                        "/lifeline'\n"
                        "echo '🔄 Starting connection attempt...'\n"
                        "echo '🏠 Discovered home server: 203.0.113.7:4433 (status: online)'\n"
                        "echo '✅ Direct connection established!'\n"
                        "echo '🌐 Full-tunnel: 0/1 + 128/1 via utun3'\n"
                        "if [ \"$HALVOREN_LIFELINE\" = 1 ]; then\n"
                        "  while :; do read -r -t 30 _; rc=$?; [ $rc -eq 0 ] || break; done\n"
                        "  [ $rc -gt 128 ] && exit 3\n"
                        "  printf '\\n🗑️  Ctrl+C — removing routes...\\n' >&2\n"
                        "  echo '🗑️  Routes removed.' >&2\n"
                        "  echo clean > '" +
                        record +
                        "/ended'\n"
                        "  exit 0\n"
                        "fi\n"
                        "sleep 30\n");
}

// The client a runner starts: HALVOREN_TEST_CLIENT when set (the real one; set it only inside a
// network namespace with the testbed's loopback servers), else the fake.
QString clientForRunner(const Sandbox& box) {
  // An unset or empty variable both choose the fake client.
  const QString real = qEnvironmentVariable("HALVOREN_TEST_CLIENT");
  return real.isEmpty() ? writeFakeClient(box) : real;
}

// The real client must only ever talk to the testbed: the servers it is given come from the
// environment that started it in the lab.
template <class Config>
Config withTestServers(Config config) {
  // Only variables that are set override; an unset one keeps the sandbox's value.
  if (qEnvironmentVariableIsSet("HALVOREN_TEST_AUTH_URL"))
    config.authUrl = qEnvironmentVariable("HALVOREN_TEST_AUTH_URL");
  if (qEnvironmentVariableIsSet("HALVOREN_TEST_RELAY_ADDR"))
    config.relayAddr = qEnvironmentVariable("HALVOREN_TEST_RELAY_ADDR");
  return config;
}

// Stands in for pkexec: runs the root shell's command as the current user, its standard input
// passed on.
void writeFakePkexec(const Sandbox& box) {
  // Accepts only the three-argument /bin/sh -c form that pkexec is given; any other call exits
  // 127, so a changed command shape fails the test instead of running something.
  box.script(QStringLiteral("bin/pkexec"),
             "#!/bin/sh\n"
             "[ \"$1\" = /bin/sh ] && [ \"$2\" = -c ] && [ $# -eq 3 ] || exit 127\n"
             "exec /bin/sh -c \"$3\"\n");
}

// Stands in for osascript: unpacks the do-shell-script statement and runs it.
void writeFakeOsascript(const Sandbox& box) {
  // Exits 126 unless the argument carries the exact prefix and suffix; the sed then drops one
  // backslash before each character, undoing the string escaping, so an escaped quote in a path
  // becomes a plain quote before sh runs the command.
  box.script(
      QStringLiteral("bin/osascript"),
      "#!/bin/bash\n"
      "[ \"$1\" = -e ] || exit 127\n"
      "s=$2\n"
      "prefix='do shell script \"'; suffix='\" with administrator privileges'\n"
      "[ \"${s#\"$prefix\"}\" != \"$s\" ] && [ \"${s%\"$suffix\"}\" != \"$s\" ] || exit 126\n"
      "s=${s#\"$prefix\"}; s=${s%\"$suffix\"}\n"
      "cmd=$(printf '%s' \"$s\" | sed 's/\\\\\\(.\\)/\\1/g')\n"
      "exec /bin/sh -c \"$cmd\"\n");
}

// lstat reports the path itself rather than a link target; a missing path gives 0, which is
// neither a FIFO nor any permission the tests expect.
mode_t modeOf(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return 0;
  return st.st_mode;
}

// Signal 0 only checks that the process exists; pids of 0 or below are excluded because kill would
// then address process groups.
bool alive(qint64 pid) {
  return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

// Turns recorded statusChanged arguments into display texts, such as {"Connecting...",
// "Connected"}, for comparison.
QStringList displayed(const QSignalSpy& spy) {
  QStringList seen;
  for (const auto& args : spy) seen << displayText(args.at(0).value<TunnelStatus>());
  return seen;
}

}  // namespace

class ProcessTests : public QObject {
  Q_OBJECT

 private slots:
  // Quoting wraps the value in single quotes and turns each single quote into '\''.
  void shellQuote_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("quoted");
    QTest::newRow("plain") << "abc"
                           << "'abc'";
    QTest::newRow("empty") << ""
                           << "''";
    QTest::newRow("single quote") << "it's"
                                  << "'it'\\''s'";
    // Worked example: two quotes become opening ', then '\'' twice, then closing ', giving
    // ''\'''\'''.
    QTest::newRow("only quotes") << "''"
                                 << "''\\'''\\'''";
    // Inside single quotes $, backticks, backslashes and double quotes need no escaping.
    QTest::newRow("shell characters stay literal") << "$x `y` \\ \"z\""
                                                   << "'$x `y` \\ \"z\"'";
  }
  void shellQuote() {
    QFETCH(QString, value);
    QFETCH(QString, quoted);
    QCOMPARE(halvoren::shellQuote(value), quoted);
  }

  void launcherScriptIsFiveLines() {
    const QByteArray script = launcherScript(
        {QStringLiteral("dev_a'b"), QStringLiteral("https://x/api"),
         QStringLiteral("192.0.2.1:443"), QStringLiteral("/opt/my client/halvoren-client")});
    // Exactly five pieces means nothing, not even a newline, follows the exec line.
    const QList<QByteArray> lines = script.split('\n');
    QCOMPARE(lines.size(), 5);
    QCOMPARE(lines[0], QByteArray("#!/bin/bash"));
    QCOMPARE(lines[1], QByteArray("export DEVICE_API_KEY='dev_a'\\''b'"));
    QCOMPARE(lines[2], QByteArray("export AUTH_URL='https://x/api'"));
    QCOMPARE(lines[3], QByteArray("export RELAY_ADDR='192.0.2.1:443'"));
    // The fifth line sets the lifeline, line-buffers output with stdbuf -oL, quotes the client
    // path with its space, and merges stderr into stdout.
    QVERIFY(lines[4].contains(
        "HALVOREN_LIFELINE=1 exec stdbuf -oL '/opt/my client/halvoren-client' 2>&1"));
  }

  void launcherRunsWithAndWithoutStdbuf_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("stdbuf on the search path") << "/usr/bin:/bin";
    QTest::newRow("no stdbuf") << "/nonexistent";
  }
  // With PATH=/nonexistent stdbuf cannot be found, yet the expected output still appears, so the
  // launcher must run the client without it too.
  void launcherRunsWithAndWithoutStdbuf() {
    QFETCH(QString, path);
    Sandbox box;
    const QString client = box.script(
        QStringLiteral("client"),
        "#!/bin/bash\nprintf '%s|%s|%s|%s' \"$DEVICE_API_KEY\" \"$AUTH_URL\" \"$RELAY_ADDR\" "
        "\"$HALVOREN_LIFELINE\"\necho oops >&2\n");
    const QString launcher = box.path(QStringLiteral("launcher.sh"));
    QVERIFY(writeFileAtomically(launcher,
                                launcherScript({kAwkwardKey, QStringLiteral("https://a/api"),
                                                QStringLiteral("192.0.2.1:443"), client}),
                                0700));
    // The mode must be exactly 0700, unaffected by the process umask.
    QCOMPARE(modeOf(launcher) & 07777, mode_t(0700));
    QProcess shell;
    // The environment holds only PATH, so the variables the client prints can come only from the
    // launcher's exports.
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), path);
    shell.setProcessEnvironment(env);
    shell.start(QStringLiteral("/bin/bash"), {launcher});
    QVERIFY(shell.waitForFinished(10000));
    // printf adds no newline, so the stderr word oops follows 1 directly in the same stream,
    // showing stderr is merged and the lifeline is set.
    QCOMPARE(QString::fromUtf8(shell.readAllStandardOutput()),
             kAwkwardKey + u8("|https://a/api|192.0.2.1:443|1oops\n"));
  }

  // pkexec gets sh -c with the quoted launcher writing to the output FIFO; osascript also reads
  // the control FIFO as standard input and backslash-escapes the double quote in the path for its
  // string.
  void adminCommandQuotesEveryPath() {
    const AdminCommand pk = adminCommand(AdminPrompt::pkexec, QStringLiteral("/usr/bin/pkexec"),
                                         QStringLiteral("/t/it's/l.sh"),
                                         QStringLiteral("/t/o.fifo"), QStringLiteral("/t/c.fifo"));
    QCOMPARE(pk.arguments, (QStringList{"/bin/sh", "-c", "'/t/it'\\''s/l.sh' > '/t/o.fifo' 2>&1"}));
    const AdminCommand osa = adminCommand(
        AdminPrompt::osascript, QStringLiteral("/usr/bin/osascript"),
        QStringLiteral("/t/a\"b/l.sh"), QStringLiteral("/t/o.fifo"), QStringLiteral("/t/c.fifo"));
    QCOMPARE(osa.program, QStringLiteral("/usr/bin/osascript"));
    QCOMPARE(osa.arguments,
             (QStringList{"-e",
                          "do shell script \"'/t/a\\\"b/l.sh' < '/t/c.fifo' > '/t/o.fifo' "
                          "2>&1\" with administrator privileges"}));
  }

  // setup badKey installs a key the manager refuses, noClient removes the client file; lastLog "="
  // means unchanged from before the action.
  void statusTransitions_data() {
    QTest::addColumn<int>("before");
    QTest::addColumn<QString>("setup");  // "", "badKey", "noClient"
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("after");
    QTest::addColumn<QString>("lastLog");  // "=" unchanged
    const int disconnected = int(TunnelStatus::disconnected),
              connecting = int(TunnelStatus::connecting), connected = int(TunnelStatus::connected),
              reconnecting = int(TunnelStatus::reconnecting), error = int(TunnelStatus::error);
    const QString hint = QStringLiteral(
        "halvoren-client not found. Install: curl -sSL "
        "https://halvoren.example/downloads/install-client.sh | sh");
    // A refused key changes only the log; the status stays Disconnected here and Error in the next
    // row.
    QTest::newRow("bad key changes only the log")
        << disconnected << "badKey"
        << "connect" << disconnected << "API key not configured";
    QTest::newRow("bad key in error") << error << "badKey"
                                      << "connect" << error << "API key not configured";
    QTest::newRow("no client") << disconnected << "noClient"
                               << "connect" << error << hint;
    // A connect while connected rechecks the client: its absence gives Error, but the running
    // process is kept, as checked below.
    QTest::newRow("client removed while running") << connected << "noClient"
                                                  << "connect" << error << hint;
    QTest::newRow("connect starts") << disconnected << ""
                                    << "connect" << connecting << "Starting VPN...";
    QTest::newRow("toggle in error connects") << error << ""
                                              << "toggle" << connecting << "Starting VPN...";
    // connect is ignored in the three active states: status and log stay as they were.
    QTest::newRow("connect while connecting") << connecting << ""
                                              << "connect" << connecting << "=";
    QTest::newRow("connect while connected") << connected << ""
                                             << "connect" << connected << "=";
    QTest::newRow("connect while reconnecting") << reconnecting << ""
                                                << "connect" << reconnecting << "=";
    // toggle stops in the active states and connects from Disconnected and Error.
    QTest::newRow("toggle while connecting stops") << connecting << ""
                                                   << "toggle" << disconnected << "=";
    QTest::newRow("toggle while connected stops") << connected << ""
                                                  << "toggle" << disconnected << "=";
    QTest::newRow("toggle while reconnecting stops") << reconnecting << ""
                                                     << "toggle" << disconnected << "=";
    QTest::newRow("disconnect with nothing running") << disconnected << ""
                                                     << "disconnect" << disconnected << "=";
  }
  void statusTransitions() {
    QFETCH(int, before);
    QFETCH(QString, setup);
    QFETCH(QString, action);
    QFETCH(int, after);
    QFETCH(QString, lastLog);
    Sandbox box;
    TunnelManager manager(box.config());
    enterStatus(box, manager, TunnelStatus(before));
    // Only the idle starting states get a waiting helper, a client file and a good key, so that
    // connect can pass its checks.
    if (before == int(TunnelStatus::disconnected) || before == int(TunnelStatus::error)) {
      fakeClientAndHelper(box, manager);
      manager.setApiKey(kGoodKey);
    }
    // Kept so a failed client check can be shown to leave this process running.
    QProcess* running = manager.tunnelProcess();
    if (setup == "badKey") manager.setApiKey(QStringLiteral("Dev_0123456789"));
    if (setup == "noClient")
      QFile::remove(box.path(QStringLiteral("usr/local/bin/halvoren-client")));
    const QString logBefore = manager.lastLog();

    if (action == "connect") manager.connect();
    if (action == "toggle") manager.toggle();
    if (action == "disconnect") manager.disconnect();

    // Stopping ends asynchronously, so the final status is polled.
    QTRY_COMPARE_WITH_TIMEOUT(int(manager.status()), after, 10000);
    QCOMPARE(manager.lastLog(), lastLog == "=" ? logBefore : lastLog);
    if (setup == "noClient" && running) {
      // The failed check leaves the running client alone.
      QCOMPARE(manager.tunnelProcess(), running);
      QCOMPARE(running->state(), QProcess::Running);
    }
    // Reaching Disconnected clears the exit IP, the location and the tracked process.
    if (after == int(TunnelStatus::disconnected)) {
      QVERIFY(!manager.exitIP());
      QVERIFY(!manager.serverLocation());
      QVERIFY(!manager.tunnelProcess());
    }
  }

  // With no process to wait for, disconnect clears at once; the last output line stays in the log.
  void disconnectWithNothingRunningClearsAtOnce() {
    Sandbox box;
    TunnelManager manager(box.config());
    manager.handleOutput(
        u8("🏠 Discovered home server: 203.0.113.7:4433 (status: online)\n"
           "🌐 Full-tunnel: 0/1 + 128/1 via utun3"));
    QVERIFY(manager.serverLocation());
    manager.disconnect();
    QCOMPARE(manager.status(), TunnelStatus::disconnected);
    QVERIFY(!manager.serverLocation());
    QVERIFY(!manager.exitIP());
    QCOMPARE(manager.lastLog(), u8("🌐 Full-tunnel: 0/1 + 128/1 via utun3"));
  }

  // The helper records its environment, prints a location and a routes line, then exits 1 on its
  // own: Connecting, Connected, Error; the location is kept and the exit IP cleared.
  void helperThatExitsEndsInError() {
    Sandbox box;
    const QByteArray env = QFile::encodeName(box.path(QStringLiteral("helper.env")));
    box.script(QStringLiteral("libexec/helper"),
               "#!/bin/sh\n"
               "printf '%s\\n' \"$DEVICE_API_KEY\" \"$AUTH_URL\" \"$RELAY_ADDR\" "
               "\"$HALVOREN_LIFELINE\" > '" +
                   env +
                   "'\n"
                   "echo '🏠 Discovered home server: 203.0.113.7:4433 (status: online)'\n"
                   "echo '✅ Direct connection established!'\n"
                   "echo '🌐 Full-tunnel: 0/1 + 128/1 via utun3'\n"
                   "echo 'something on stderr' >&2\n"
                   "exit 1\n");
    box.script(QStringLiteral("usr/local/bin/halvoren-client"), "#!/bin/sh\n");
    TunnelManager manager(box.config());
    QVERIFY(manager.helperInstalled());
    manager.setApiKey(kAwkwardKey);
    QSignalSpy statuses(&manager, &TunnelManager::statusChanged);
    manager.connect();
    QTRY_COMPARE_WITH_TIMEOUT(manager.lastLog(), kUnexpectedEnd, 10000);
    QCOMPARE(manager.status(), TunnelStatus::error);
    QCOMPARE(displayed(statuses), (QStringList{"Connecting...", "Connected", "Error"}));
    QCOMPARE(manager.serverLocation(), std::optional<QString>("203.0.113.7:4433"));
    QVERIFY(!manager.exitIP());
    QVERIFY(!manager.tunnelProcess());
    QVERIFY(!manager.hasOutputPipe());
    // The awkward key reaches the helper byte for byte, alongside the sandbox's auth URL, relay
    // address and lifeline 1.
    QCOMPARE(box.read(QStringLiteral("helper.env")),
             kAwkwardKey.toUtf8() + "\nhttp://127.0.0.1:9/api\n127.0.0.1:9\n1\n");
  }

  void launchFailures_data() {
    QTest::addColumn<bool>("helper");
    QTest::addColumn<QString>("prefix");
    QTest::newRow("helper") << true << "Failed to start helper: ";
    QTest::newRow("administrator prompt") << false << "Failed to start: ";
  }
  // An unexecutable helper fails with the helper prefix; with no helper and no runner at
  // bin/pkexec, the administrator path fails with the plain prefix.
  void launchFailures() {
    QFETCH(bool, helper);
    QFETCH(QString, prefix);
    Sandbox box;
    if (helper) {
      box.script(QStringLiteral("libexec/helper"), "#!/bin/sh\n");
      QFile::setPermissions(box.path(QStringLiteral("libexec/helper")), QFile::ReadOwner);
    }
    box.script(QStringLiteral("usr/local/bin/halvoren-client"), "#!/bin/sh\n");
    TunnelManager manager(box.config());  // no runner at bin/pkexec
    manager.setApiKey(kGoodKey);
    manager.connect();
    QCOMPARE(manager.status(), TunnelStatus::error);
    QVERIFY2(manager.lastLog().startsWith(prefix), qPrintable(manager.lastLog()));
    // The prefix must be followed by a reason.
    QVERIFY(manager.lastLog().size() > prefix.size());
    // A failed start leaves no launcher file behind.
    QVERIFY(!QFile::exists(manager.launcherPath()));
    // The never-started process stays recorded; stopping it must not fail.
    QVERIFY(manager.tunnelProcess());
    manager.disconnect();
    QTRY_COMPARE_WITH_TIMEOUT(manager.tunnelProcess(), nullptr, 5000);
    QCOMPARE(manager.status(), TunnelStatus::disconnected);
  }

  void administratorPromptCarriesAwkwardKey_data() {
    QTest::addColumn<int>("prompt");
    QTest::newRow("pkexec") << int(AdminPrompt::pkexec);
    QTest::newRow("osascript") << int(AdminPrompt::osascript);
  }
  // Runs the administrator path through each fake runner with the awkward key, which must survive
  // both quoting layers.
  void administratorPromptCarriesAwkwardKey() {
    QFETCH(int, prompt);
    Sandbox box;
    writeFakeClient(box);
    writeFakePkexec(box);
    writeFakeOsascript(box);
    auto config = box.config();
    config.adminPrompt = AdminPrompt(prompt);
    if (config.adminPrompt == AdminPrompt::osascript)
      config.adminRunner = box.path(QStringLiteral("bin/osascript"));
    TunnelManager manager(config);
    manager.setApiKey(kAwkwardKey);
    QSignalSpy statuses(&manager, &TunnelManager::statusChanged);
    manager.connect();
    QCOMPARE(manager.status(), TunnelStatus::connecting);
    // The launcher is 0700 and the FIFOs 0600; the control FIFO exists only for osascript.
    QCOMPARE(modeOf(manager.launcherPath()) & 07777, mode_t(0700));
    QVERIFY(S_ISFIFO(modeOf(manager.outputFifoPath())));
    QCOMPARE(modeOf(manager.outputFifoPath()) & 07777, mode_t(0600));
    if (config.adminPrompt == AdminPrompt::osascript) {
      QVERIFY(S_ISFIFO(modeOf(manager.controlFifoPath())));
      QCOMPARE(modeOf(manager.controlFifoPath()) & 07777, mode_t(0600));
    }

    // The output comes through the FIFO and its reader.
    QTRY_COMPARE_WITH_TIMEOUT(manager.status(), TunnelStatus::connected, 10000);
    QCOMPARE(manager.serverLocation(), std::optional<QString>("203.0.113.7:4433"));
    QCOMPARE(QString::fromUtf8(box.read(QStringLiteral("record/key"))), kAwkwardKey);
    QCOMPARE(box.read(QStringLiteral("record/lifeline")), QByteArray("1"));

    // The closed lifeline ends the client cleanly; its end is not a failure.
    manager.disconnect();
    QTRY_COMPARE_WITH_TIMEOUT(manager.status(), TunnelStatus::disconnected, 10000);
    QCOMPARE(displayed(statuses), (QStringList{"Connecting...", "Connected", "Disconnected"}));
    // After the stop the launcher and FIFOs are removed and the log does not report an unexpected
    // end.
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(manager.launcherPath()), 5000);
    QVERIFY(!QFile::exists(manager.outputFifoPath()));
    QVERIFY(!QFile::exists(manager.controlFifoPath()));
    QVERIFY(manager.lastLog() != kUnexpectedEnd);
  }

  // Lifeline first, SIGTERM a second later, SIGKILL at three seconds.
  void stopSequence_data() {
    QTest::addColumn<QByteArray>("trap");
    QTest::addColumn<int>("minimumMs");
    // Each minimum is 100 ms under its scheduled signal, leaving slack for timers.
    QTest::newRow("ends on SIGTERM") << QByteArray() << 900;
    QTest::newRow("ignores SIGTERM, killed") << QByteArray("trap '' TERM") << 2900;
  }
  void stopSequence() {
    QFETCH(QByteArray, trap);
    QFETCH(int, minimumMs);
    Sandbox box;
    const QByteArray pidFile = QFile::encodeName(box.path(QStringLiteral("helper.pid")));
    // Deaf to its lifeline: it drops its standard input at once.
    box.script(QStringLiteral("libexec/helper"), "#!/bin/bash\n" + trap +
                                                     "\n"
                                                     "exec 0</dev/null\n"
                                                     "echo $$ > '" +
                                                     pidFile +
                                                     "'\n"
                                                     "for i in $(seq 1 300); do sleep 0.1; done\n");
    box.script(QStringLiteral("usr/local/bin/halvoren-client"), "#!/bin/sh\n");
    TunnelManager manager(box.config());
    manager.setApiKey(kGoodKey);
    manager.connect();
    // The trailing newline shows the pid file is completely written before it is read.
    QTRY_VERIFY_WITH_TIMEOUT(box.read(QStringLiteral("helper.pid")).endsWith('\n'), 10000);
    const qint64 pid = box.read(QStringLiteral("helper.pid")).trimmed().toLongLong();
    QVERIFY(alive(pid));

    QElapsedTimer clock;
    clock.start();
    manager.disconnect();
    QCOMPARE(manager.status(), TunnelStatus::connecting);  // disconnect() returns at once
    QTRY_COMPARE_WITH_TIMEOUT(manager.status(), TunnelStatus::disconnected, 10000);
    // At least minimumMs elapsing shows the manager waited for the scheduled signal rather than
    // killing at once.
    QVERIFY2(clock.elapsed() >= minimumMs, qPrintable(QString::number(clock.elapsed())));
    // The helper's pid must be gone as well, not just the manager's status.
    QTRY_VERIFY_WITH_TIMEOUT(!alive(pid), 5000);
    QVERIFY(!manager.tunnelProcess());
    QVERIFY(manager.lastLog() != kUnexpectedEnd);
  }

  // The whole helper path: a test helper runs the client (HALVOREN_TEST_CLIENT, inside a
  // network namespace with HALVOREN_TEST_AUTH_URL and HALVOREN_TEST_RELAY_ADDR naming the
  // testbed's loopback servers; else the fake client).
  void helperPathReachesConnected() {
    EchoServer echo({{"198.51.100.9\n"}});
    Sandbox box;
    const QString client = clientForRunner(box);
    // The real client lives outside the sandbox, so a file at the candidate path is still needed
    // for binaryPath to find a client.
    if (!QFile::exists(box.path(QStringLiteral("usr/local/bin/halvoren-client"))))
      box.script(QStringLiteral("usr/local/bin/halvoren-client"), "#!/bin/sh\n");
    // The helper simply becomes the client, passing its arguments on.
    box.script(QStringLiteral("libexec/helper"),
               "#!/bin/bash\nexec '" + QFile::encodeName(client) + "' \"$@\"\n");
    auto config = withTestServers(box.config());
    config.ipEchoUrl = echo.url();
    TunnelManager manager(config);
    manager.setApiKey(kGoodKey);
    QSignalSpy statuses(&manager, &TunnelManager::statusChanged);
    manager.connect();
    QTRY_COMPARE_WITH_TIMEOUT(manager.status(), TunnelStatus::connected, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(manager.exitIP(), std::optional<QString>("198.51.100.9"), 10000);
    QCOMPARE(displayed(statuses), (QStringList{"Connecting...", "Connected"}));
    QVERIFY(manager.serverLocation() && !manager.serverLocation()->isEmpty());
    // The exact location is known only for the fake client's output.
    if (!qEnvironmentVariableIsSet("HALVOREN_TEST_CLIENT"))
      QCOMPARE(manager.serverLocation(), std::optional<QString>("203.0.113.7:4433"));

    manager.disconnect();
    QTRY_COMPARE_WITH_TIMEOUT(manager.status(), TunnelStatus::disconnected, 10000);
    QVERIFY(!manager.exitIP());
  }

  // The app's signals reach only the runner, never the client; the closed lifeline still
  // ends the client with its clean-up and status 0.
  void lifelineEndsClientBeyondTheAppsSignals() {
    Sandbox box;
    const QString client = clientForRunner(box);
    if (!QFile::exists(box.path(QStringLiteral("usr/local/bin/halvoren-client"))))
      box.script(QStringLiteral("usr/local/bin/halvoren-client"), "#!/bin/sh\n");
    const QByteArray record = QFile::encodeName(box.path(QStringLiteral("record")));
    QDir().mkpath(box.path(QStringLiteral("record")));
    // The client inherits the helper's standard input, the lifeline; the helper ignores SIGTERM
    // and sleeps on, so only the kill ends it while the client must end from the closed lifeline
    // alone.
    box.script(QStringLiteral("libexec/helper"),
               "#!/bin/bash\n"
               "trap '' TERM\n"
               "'" +
                   QFile::encodeName(client) + "' > '" + record +
                   "/client.out' 2>&1\n"
                   "echo $? > '" +
                   record +
                   "/client.status'\n"
                   "sleep 10\n");  // outlives the client: only the kill ends the runner
    TunnelManager manager(withTestServers(box.config()));
    manager.setApiKey(kGoodKey);
    manager.connect();
    // Waiting for a routes line makes sure the client is fully set up before the stop.
    const QRegularExpression routesInstalled(QStringLiteral("Full-tunnel|Split-tunnel routes"));
    QTRY_VERIFY2_WITH_TIMEOUT(
        QString::fromUtf8(box.read(QStringLiteral("record/client.out"))).contains(routesInstalled),
        box.read(QStringLiteral("record/client.out")).constData(), 10000);
    manager.disconnect();
    QTRY_COMPARE_WITH_TIMEOUT(box.read(QStringLiteral("record/client.status")), QByteArray("0\n"),
                              10000);
    const QByteArray out = box.read(QStringLiteral("record/client.out"));
    // The clean-up lines, written to stderr and captured in client.out, show the client took its
    // normal Ctrl+C path.
    QVERIFY(out.contains("\n🗑️  Ctrl+C — removing routes...\n"));
    QVERIFY(out.endsWith("🗑️  Routes removed.\n"));
    QTRY_COMPARE_WITH_TIMEOUT(manager.status(), TunnelStatus::disconnected, 10000);
  }

  void appGoingAwayClosesTheLifeline() {
    Sandbox box;
    writeFakeClient(box);
    // No helper is written, so connect goes through the fake pkexec.
    writeFakePkexec(box);
    {
      TunnelManager manager(box.config());
      manager.setApiKey(kGoodKey);
      manager.connect();
      QTRY_COMPARE_WITH_TIMEOUT(manager.status(), TunnelStatus::connected, 10000);
    }
    // The client saw the end of its input and cleaned up.
    QTRY_COMPARE_WITH_TIMEOUT(box.read(QStringLiteral("record/ended")), QByteArray("clean\n"),
                              10000);
  }

  // A termination report for a process the manager does not track is still treated as an
  // unexpected end of the session.
  void terminationOfAnotherProcess() {
    Sandbox box;
    TunnelManager manager(box.config());
    enterStatus(box, manager, TunnelStatus::connected);
    manager.handleOutput(u8("🏠 Discovered home server: 203.0.113.7:4433 (status: online)"));
    QProcess* tracked = manager.tunnelProcess();
    QVERIFY(tracked);
    QVERIFY(manager.hasOutputPipe());
    // Ordinary files are placed where the session files go so their removal can be checked.
    box.script(QStringLiteral("tmp/halvoren-launcher.sh"), "#!/bin/bash\n");
    box.script(QStringLiteral("tmp/halvoren-output.fifo"), "");

    QProcess other;
    manager.handleTermination(&other);
    QCOMPARE(manager.tunnelProcess(), tracked);
    // The output pipe is dropped, status becomes Error and the exit IP is cleared, while the
    // location stays and the tracked process keeps running.
    QVERIFY(!manager.hasOutputPipe());
    QCOMPARE(manager.status(), TunnelStatus::error);
    QCOMPARE(manager.lastLog(), kUnexpectedEnd);
    QVERIFY(!manager.exitIP());
    QCOMPARE(manager.serverLocation(), std::optional<QString>("203.0.113.7:4433"));
    QVERIFY(!QFile::exists(manager.launcherPath()));
    QVERIFY(!QFile::exists(manager.outputFifoPath()));
    QCOMPARE(tracked->state(), QProcess::Running);
  }

  // While Disconnected, a termination report changes neither status nor log.
  void terminationWhileDisconnectedIsNotReported() {
    Sandbox box;
    TunnelManager manager(box.config());
    QProcess other;
    manager.handleTermination(&other);
    QCOMPARE(manager.status(), TunnelStatus::disconnected);
    QVERIFY(manager.lastLog().isEmpty());
  }

  // A new start while an old client still runs (status Error after a failure line) stops the
  // old one; its end then leaves the new session alone.
  void replacedClientIsStoppedWithoutTouchingTheNewSession() {
    Sandbox box;
    TunnelManager manager(box.config());
    enterStatus(box, manager, TunnelStatus::connecting);
    QProcess* first = manager.tunnelProcess();
    QPointer<QProcess> watch(first);
    // The pid is kept because the QProcess object itself is deleted once the process ends, which
    // the QPointer watches.
    const qint64 firstPid = first->processId();
    // The failure line gives Error while the first process still runs.
    manager.handleOutput(u8("❌ Direct connection failed: timed out. Trying relay..."));
    QCOMPARE(manager.status(), TunnelStatus::error);

    QSignalSpy statuses(&manager, &TunnelManager::statusChanged);
    // From Error connect starts a second process and stops the first; the first's end must not
    // touch the new session's process, pipe, status or log.
    manager.connect();
    QProcess* second = manager.tunnelProcess();
    QVERIFY(second && second != first);
    QTRY_VERIFY_WITH_TIMEOUT(!alive(firstPid), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(watch.isNull(), 5000);
    QCOMPARE(manager.tunnelProcess(), second);
    QVERIFY(manager.hasOutputPipe());
    QCOMPARE(manager.status(), TunnelStatus::connecting);
    // Only the new session's Connecting is emitted; the old process's end adds nothing.
    QCOMPARE(displayed(statuses), QStringList{"Connecting..."});
    QCOMPARE(manager.lastLog(), QStringLiteral("Starting VPN..."));
  }

 private:
  // Writes a waiting helper and a client file after construction; refreshHelperInstalled makes the
  // manager recheck the helper it did not find at start.
  static void fakeClientAndHelper(const Sandbox& box, TunnelManager& manager) {
    halvoren::test::fakeHelperThatWaits(box);
    box.script(QStringLiteral("usr/local/bin/halvoren-client"), "#!/bin/sh\n");
    manager.refreshHelperInstalled();
  }
};

QTEST_GUILESS_MAIN(ProcessTests)
#include "app_process_tests.moc"
