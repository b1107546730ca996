/*
 * Runs the tunnel client as a child process and turns its output into status. connect either
 * starts the installed helper directly, or starts a root launcher script behind an administrator
 * prompt. The launcher writes to an output FIFO that a separate reader process copies back. Every
 * started process gets a Started record in started_. track makes a new process the current one and
 * stops its predecessor. beginStop and stopTick escalate from closing the lifeline to terminate
 * and kill. Output flows through deliver and handleOutput into status, last log, exit IP and
 * server location. Each of these emits only on change.
 */
#include "tunnel_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTextBoundaryFinder>
#include <QTimer>

#include "client_output.hpp"
#include "halvoren/deployment.hpp"
#include "platform.hpp"

namespace halvoren {

namespace {

// The key's old home in the preferences, read only to move the key into the secret store.
const QString kLegacyKeyEntry = QStringLiteral("halvoren_api_key");
const QString kAutoConnectEntry = QStringLiteral("halvoren_auto_connect");
const QString kStartAtLoginEntry = QStringLiteral("halvoren_start_at_login");

// The client gets this long to clean up after its lifeline closes before it is asked to
// terminate; the kill follows at kKillAfterMs.
constexpr qint64 kTerminateAfterMs = 1000;
constexpr qint64 kKillAfterMs = 3000;
// The stop is driven by polling at this interval, not by blocking waits, so the event loop keeps
// running.
constexpr int kStopPollMs = 100;
// The FIFO reader starts this long after the administrator prompt has started.
constexpr int kFifoReaderDelayMs = 1000;
// How long a started process may take to exec before its launch counts as failed.
constexpr int kLaunchWaitMs = 10000;

// Counts user-perceived characters: "e" followed by a combining acute accent counts as 1, not 2.
qsizetype graphemeCount(const QString& text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype count = 0;
  while (finder.toNextBoundary() != -1) ++count;
  return count;
}

void makeFifo(const QString& path) {
  // Any leftover entry at the path is removed first, because mkfifo does not replace an existing
  // name.
  const QByteArray native = QFile::encodeName(path);
  ::unlink(native.constData());
  ::mkfifo(native.constData(), 0600);
}

}  // namespace

TunnelManagerConfig TunnelManagerConfig::platformDefaults() {
  TunnelManagerConfig c;
  c.helperPath = platform::helperPath();
  // binaryPath searches these in order and takes the first that exists: bundle, then home
  // directory, then /usr/local/bin.
  c.clientCandidates = {platform::bundleClientPath(platform::bundleDir()),
                        QDir::homePath() + QStringLiteral("/.halvoren/halvoren-client"),
                        QStringLiteral("/usr/local/bin/halvoren-client")};
  c.tempDir = privateTempDir();
  c.adminPrompt = platform::adminPrompt();
  c.adminRunner = platform::adminRunner();
  c.fifoReader = platform::fifoReader();
  c.fifoReaderOptions = platform::fifoReaderOptions();
  // The environment variable overrides the built-in echo URL; an empty value counts as unset.
  const QByteArray echo = qgetenv("HALVOREN_IP_ECHO_URL");
  c.ipEchoUrl =
      QUrl(echo.isEmpty() ? QString::fromUtf8(deployment::kIpEchoUrl) : QString::fromUtf8(echo));
  c.authUrl = QString::fromUtf8(deployment::kApiBase);
  c.relayAddr = QString::fromUtf8(deployment::kRelayAddr);
  c.installScriptUrl =
      QString::fromUtf8(deployment::kWebsite) + QStringLiteral("/downloads/install-client.sh");
  c.secretStore = makeKeychainSecretStore();
  c.preferences = platform::openPreferences();
  return c;
}

TunnelManager::TunnelManager(TunnelManagerConfig config, QObject* parent)
    : QObject(parent), config_(std::move(config)) {
  // Parented to the manager, so it is deleted with it.
  network_ = new QNetworkAccessManager(this);

  // The key moves out of the old defaults entry once; the entry goes only after the store
  // took the key, so a refused write loses nothing.
  std::optional<QString> stored = config_.secretStore->read();
  // Migration happens only when the store has nothing, so a key already in the store wins over the
  // legacy entry.
  if (!stored && config_.preferences->contains(kLegacyKeyEntry)) {
    const QString legacy = config_.preferences->value(kLegacyKeyEntry).toString();
    stored = legacy;
    // Held weakly, so a write that finishes after the preferences are gone does nothing.
    std::weak_ptr<QSettings> prefs = config_.preferences;
    config_.secretStore->write(legacy, [prefs](bool ok) {
      if (auto p = prefs.lock(); ok && p) {
        p->remove(kLegacyKeyEntry);
        p->sync();
      }
    });
  }
  // Without any key this is an empty string, which isConfigured rejects.
  apiKey_ = stored.value_or(QString());
  helperInstalled_ = QFileInfo::exists(config_.helperPath);
}

TunnelManager::~TunnelManager() {
  // Each tracked process first loses its links to this object, so no handler runs against a
  // manager being destroyed, and then its lifeline is closed.
  for (auto& [process, record] : started_) {
    QObject::disconnect(process, nullptr, this, nullptr);
    closeLifeline(process, record);
  }
  if (fifoReaderProcess_) QObject::disconnect(fifoReaderProcess_, nullptr, this, nullptr);
  // Give clients the same time to clean up as a disconnect does before the kill.
  QDeadlineTimer deadline(kKillAfterMs);
  for (auto& [process, record] : started_) {
    if (process->state() != QProcess::NotRunning)
      process->waitForFinished(static_cast<int>(deadline.remainingTime()));
  }
  // Only now: a client whose output reader is gone could die on its clean-up lines.
  if (QProcess* reader = fifoReaderProcess_) {
    reader->kill();
    reader->waitForFinished(1000);
  }
}

void TunnelManager::setApiKey(const QString& key) {
  // Emits only when the key changes, but always writes it to the store, with no completion
  // callback.
  if (apiKey_ != key) {
    apiKey_ = key;
    emit apiKeyChanged(apiKey_);
  }
  config_.secretStore->write(key, nullptr);
}

QString TunnelManager::launchAgentPath() {
  // Computed on the first call only; later changes to the home directory are not seen.
  static const QString path = platform::launchAgentPath();
  return path;
}

bool TunnelManager::isConfigured() const {
  // Example: "dev_abcdefg" has 11 graphemes and passes, while "dev_abcdef" has 10 and fails.
  return apiKey_.startsWith(QStringLiteral("dev_")) && graphemeCount(apiKey_) > 10;
}

std::optional<QString> TunnelManager::binaryPath() const {
  for (const QString& candidate : config_.clientCandidates) {
    // Empty candidates are skipped, so a blank entry never matches the current directory.
    if (!candidate.isEmpty() && QFileInfo::exists(candidate)) return candidate;
  }
  return std::nullopt;
}

void TunnelManager::refreshHelperInstalled() {
  const bool installed = QFileInfo::exists(config_.helperPath);
  if (installed != helperInstalled_) {
    helperInstalled_ = installed;
    emit helperInstalledChanged(installed);
  }
}

bool TunnelManager::autoConnect() const {
  // A missing entry reads as false; the same holds for startAtLogin.
  return config_.preferences->value(kAutoConnectEntry, false).toBool();
}
void TunnelManager::setAutoConnect(bool on) {
  config_.preferences->setValue(kAutoConnectEntry, on);
}
bool TunnelManager::startAtLogin() const {
  return config_.preferences->value(kStartAtLoginEntry, false).toBool();
}
void TunnelManager::setStartAtLogin(bool on) {
  config_.preferences->setValue(kStartAtLoginEntry, on);
}

QString TunnelManager::launcherPath() const {
  // These names would point at / when tempDir is empty, which is why startViaAdminPrompt and
  // removeSessionFiles refuse an empty tempDir.
  return config_.tempDir + QStringLiteral("/halvoren-launcher.sh");
}
QString TunnelManager::outputFifoPath() const {
  return config_.tempDir + QStringLiteral("/halvoren-output.fifo");
}
QString TunnelManager::controlFifoPath() const {
  return config_.tempDir + QStringLiteral("/halvoren-control.fifo");
}

void TunnelManager::toggle() {
  if (status_ == TunnelStatus::disconnected || status_ == TunnelStatus::error) {
    connect();
  } else {
    disconnect();
  }
}

void TunnelManager::connect() {
  // An unconfigured key changes only the log; the status stays as it is.
  if (!isConfigured()) {
    setLastLog(QStringLiteral("API key not configured"));
    return;
  }
  // The client must exist even when the helper will be used, because this check comes first.
  if (!binaryPath()) {
    setStatus(TunnelStatus::error);
    setLastLog(QStringLiteral("halvoren-client not found. Install: curl -sSL ") +
               config_.installScriptUrl + QStringLiteral(" | sh"));
    return;
  }
  // A connect while a session is starting or running does nothing.
  if (status_ != TunnelStatus::disconnected && status_ != TunnelStatus::error) return;
  setStatus(TunnelStatus::connecting);
  setLastLog(QStringLiteral("Starting VPN..."));
  // helperInstalled_ comes from construction or refreshHelperInstalled and is not rechecked here.
  if (helperInstalled_) {
    startViaHelper();
  } else {
    startViaAdminPrompt();
  }
}

void TunnelManager::startViaHelper() {
  auto* process = new QProcess(this);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The key reaches the helper only through its environment, never as an argument.
  env.insert(QStringLiteral("DEVICE_API_KEY"), apiKey_);
  env.insert(QStringLiteral("AUTH_URL"), config_.authUrl);
  env.insert(QStringLiteral("RELAY_ADDR"), config_.relayAddr);
  env.insert(QStringLiteral("HALVOREN_LIFELINE"), QStringLiteral("1"));
  process->setProcessEnvironment(env);
  process->setProgram(config_.helperPath);

  // Standard error stays connected for the process's whole life. Standard output goes through
  // outputConnection_ so that detachOutput can cut it.
  QObject::connect(process, &QProcess::readyReadStandardError, this,
                   [this, process] { deliver(process->readAllStandardError()); });
  QObject::connect(process, &QProcess::finished, this,
                   [this, process] { handleTermination(process); });
  // track must come before the output connection: when a previous process exists, track calls
  // detachOutput, which would otherwise cut this new connection.
  track(process, Started{});
  outputConnection_ =
      QObject::connect(process, &QProcess::readyReadStandardOutput, this,
                       [this, process] { deliver(process->readAllStandardOutput()); });
  hasOutputPipe_ = true;

  // Standard input stays a pipe held only by this process: the client's lifeline.
  process->start(QIODevice::ReadWrite);
  if (!process->waitForStarted(kLaunchWaitMs)) {
    setStatus(TunnelStatus::error);
    setLastLog(QStringLiteral("Failed to start helper: ") + process->errorString());
  }
}

void TunnelManager::startViaAdminPrompt() {
  const std::optional<QString> client = binaryPath();
  // connect checked this already; it is checked again because the client file may have gone since.
  if (!client) return;
  if (config_.tempDir.isEmpty()) {
    // The launcher holds the key and runs as root: it is never written where others can reach.
    setStatus(TunnelStatus::error);
    setLastLog(QStringLiteral("Failed to start: no private temporary directory"));
    return;
  }

  // The reader is set up now but started only after the prompt process has started, in the timer
  // below.
  auto* reader = new QProcess(this);
  reader->setProgram(config_.fifoReader);
  reader->setArguments(config_.fifoReaderOptions + QStringList{outputFifoPath()});
  reader->setStandardInputFile(QProcess::nullDevice());
  // The reader's own errors go to the app's standard error; only its standard output is delivered.
  reader->setProcessChannelMode(QProcess::ForwardedErrorChannel);

  // The launcher holds the key, so it is written with mode 0700 from the moment it is created.
  writeFileAtomically(launcherPath(),
                      launcherScript({apiKey_, config_.authUrl, config_.relayAddr, *client}), 0700);
  makeFifo(outputFifoPath());
  Started record;
  // Each admin session gets a new generation number. handleTermination compares it so that a late
  // stop only removes files belonging to the current session. Helper sessions keep 0.
  record.fileGeneration = ++fileGeneration_;
  if (config_.adminPrompt == AdminPrompt::osascript) {
    // The root shell reads the control FIFO as the client's standard input. Opened for
    // reading and writing so that neither side blocks; closing it is the client's end of file.
    makeFifo(controlFifoPath());
    // Only the app holds this descriptor, and O_CLOEXEC keeps it out of child processes, so
    // closing it here is what ends the client's input.
    record.controlFd = ::open(QFile::encodeName(controlFifoPath()).constData(), O_RDWR | O_CLOEXEC);
  }

  const AdminCommand command = adminCommand(config_.adminPrompt, config_.adminRunner,
                                            launcherPath(), outputFifoPath(), controlFifoPath());
  auto* process = new QProcess(this);
  process->setProgram(command.program);
  process->setArguments(command.arguments);
  // The prompt program's own output goes straight to the app's console and is never parsed.
  process->setProcessChannelMode(QProcess::ForwardedChannels);
  if (config_.adminPrompt == AdminPrompt::osascript)
    process->setStandardInputFile(QProcess::nullDevice());
  QObject::connect(process, &QProcess::finished, this,
                   [this, process] { handleTermination(process); });

  // Like the helper path, track runs before the new reader and connection are stored, since
  // track's detachOutput would otherwise drop them.
  track(process, record);
  fifoReaderProcess_ = reader;
  outputConnection_ =
      QObject::connect(reader, &QProcess::readyReadStandardOutput, this,
                       [this, reader] { deliver(reader->readAllStandardOutput()); });
  hasOutputPipe_ = true;

  process->start(QIODevice::ReadWrite);
  if (process->waitForStarted(kLaunchWaitMs)) {
    // The QPointer and the equality test skip the start when the reader was deleted or replaced by
    // another session in the meantime.
    QTimer::singleShot(kFifoReaderDelayMs, this, [this, reader = QPointer<QProcess>(reader)] {
      if (reader && reader == fifoReaderProcess_) reader->start(QIODevice::ReadOnly);
    });
  } else {
    // On a failed start the launcher is removed at once, since it holds the key.
    QFile::remove(launcherPath());
    setStatus(TunnelStatus::error);
    setLastLog(QStringLiteral("Failed to start: ") + process->errorString());
  }
}

void TunnelManager::track(QProcess* process, Started record) {
  // A new session has already been started at this point, and the old one is stopped only after
  // the new record is in started_.
  QProcess* previous = tunnelProcess_;
  if (previous) {
    // The previous client must not outlive its replacement, nor talk into the new session.
    QObject::disconnect(previous, &QProcess::readyReadStandardError, this, nullptr);
    detachOutput();
  }
  tunnelProcess_ = process;
  started_.emplace(process, std::move(record));
  if (previous) {
    // A previous process that is still running is stopped gracefully; one that has already ended
    // is dropped at once.
    if (previous->state() != QProcess::NotRunning) {
      beginStop(previous);
    } else {
      forget(previous);
    }
  }
}

void TunnelManager::disconnect() {
  if (tunnelProcess_) {
    beginStop(tunnelProcess_);
    return;
  }
  setStatus(TunnelStatus::disconnected);
  setExitIP(std::nullopt);
  setServerLocation(std::nullopt);
}

void TunnelManager::beginStop(QProcess* process) {
  auto it = started_.find(process);
  // Unknown or already-stopping processes are ignored, so repeated disconnect clicks do not
  // restart the stop clock or add timers.
  if (it == started_.end() || it->second.stopping) return;
  Started& record = it->second;
  record.stopping = true;
  // A root client may be beyond the app's signals; the closed lifeline reaches it anyway.
  closeLifeline(process, record);
  // The clock starts after the lifeline closes, so the escalation times are measured from that
  // moment.
  record.stopClock.start();
  record.stopPoll = new QTimer(this);
  record.stopPoll->setInterval(kStopPollMs);
  QObject::connect(record.stopPoll, &QTimer::timeout, this, [this, process] { stopTick(process); });
  record.stopPoll->start();
}

void TunnelManager::stopTick(QProcess* process) {
  auto it = started_.find(process);
  if (it == started_.end()) return;
  Started& record = it->second;
  if (process->state() == QProcess::NotRunning) {
    // Never launched: no end will be noticed, so the stop finishes here.
    if (tunnelProcess_ == process) cleanupAfterDisconnect();
    forget(process);
    return;
  }
  const qint64 elapsed = record.stopClock.elapsed();
  // Example: with ticks every 100 ms, terminate goes out on the first tick at or after 1000 ms and
  // kill on the first tick at or after 3000 ms.
  if (!record.termSent && elapsed >= kTerminateAfterMs) {
    record.termSent = true;
    process->terminate();
  }
  if (elapsed >= kKillAfterMs) {
    process->kill();
    // The poll stops after the kill, but the record stays until finished arrives;
    // handleTermination then forgets it.
    record.stopPoll->stop();
    // The status goes to disconnected at kill time, without waiting for finished.
    if (tunnelProcess_ == process) cleanupAfterDisconnect();
  }
}

void TunnelManager::handleTermination(QProcess* process) {
  auto it = started_.find(process);
  if (it != started_.end() && it->second.stopping) {
    // An asked-for end is no failure. A stop from an earlier session leaves the current
    // session's state and files alone.
    if (tunnelProcess_ == process) cleanupAfterDisconnect();
    // Only an admin session whose generation is still the latest removes the shared launcher and
    // FIFO files.
    if (it->second.fileGeneration != 0 && it->second.fileGeneration == fileGeneration_)
      removeSessionFiles();
    forget(process);
    return;
  }
  // An unexpected end: the current pointer is cleared first so that no later call treats this
  // process as live.
  if (tunnelProcess_ && tunnelProcess_ == process) tunnelProcess_ = nullptr;
  detachOutput();
  // Only a status other than disconnected turns into an error.
  if (status_ != TunnelStatus::disconnected) {
    setStatus(TunnelStatus::error);
    setLastLog(QStringLiteral("VPN process exited unexpectedly"));
    setExitIP(std::nullopt);
  }
  removeSessionFiles();
  // After the reset above, the test also holds for the current process, so any tracked record is
  // dropped here.
  if (it != started_.end() && tunnelProcess_ != process) forget(process);
}

void TunnelManager::cleanupAfterDisconnect() {
  // The pointer is cleared before the status changes, so handlers reacting to disconnected see no
  // current process.
  tunnelProcess_ = nullptr;
  detachOutput();
  setStatus(TunnelStatus::disconnected);
  setExitIP(std::nullopt);
  setServerLocation(std::nullopt);
}

void TunnelManager::forget(QProcess* process) {
  auto it = started_.find(process);
  if (it == started_.end()) return;
  // The lifeline is closed here too, so a control FIFO descriptor never outlives its record.
  closeLifeline(process, it->second);
  // forget() may run inside the timer's own timeout.
  if (QTimer* poll = it->second.stopPoll) {
    poll->stop();
    poll->deleteLater();
  }
  started_.erase(it);
  if (tunnelProcess_ == process) tunnelProcess_ = nullptr;
  // deleteLater, not delete, because forget may run inside this process's own finished signal.
  QObject::disconnect(process, nullptr, this, nullptr);
  process->deleteLater();
}

void TunnelManager::closeLifeline(QProcess* process, Started& record) {
  if (record.controlFd >= 0) {
    ::close(record.controlFd);
    record.controlFd = -1;
  }
  // Closing the write channel gives a helper-run client end of file on its standard input.
  if (process->state() != QProcess::NotRunning) process->closeWriteChannel();
}

void TunnelManager::detachOutput() {
  QObject::disconnect(outputConnection_);
  outputConnection_ = {};
  hasOutputPipe_ = false;
  if (QProcess* reader = fifoReaderProcess_) {
    // The FIFO reader would otherwise wait forever on a FIFO that no one opens any more.
    fifoReaderProcess_ = nullptr;
    QObject::disconnect(reader, nullptr, this, nullptr);
    if (reader->state() != QProcess::NotRunning) {
      // A running reader is deleted only after it has finished, so its QProcess is never destroyed
      // while the process still runs.
      QObject::connect(reader, &QProcess::finished, reader, &QObject::deleteLater);
      reader->kill();
    } else {
      reader->deleteLater();
    }
  }
}

void TunnelManager::removeSessionFiles() {
  // Without a private directory no session files were written, and the paths would point at /.
  if (config_.tempDir.isEmpty()) return;
  QFile::remove(launcherPath());
  QFile::remove(outputFifoPath());
  QFile::remove(controlFifoPath());
}

void TunnelManager::deliver(const QByteArray& bytes) {
  // Each chunk is decoded and split on its own, so a line cut across two reads is handled as two
  // pieces.
  if (bytes.isEmpty()) return;
  if (std::optional<QString> text = decodeChunk(bytes)) handleOutput(*text);
}

void TunnelManager::handleOutput(const QString& text) {
  // Every non-empty line becomes the last log in turn, so the final line of a chunk is the one
  // left shown.
  for (const QString& line : text.split(u'\n')) {
    if (line.isEmpty()) continue;
    setLastLog(line);
    switch (classifyLine(line)) {
      case OutputGroup::routes:
        setStatus(TunnelStatus::connected);
        // Every routes line starts a fresh exit-IP request.
        fetchExitIP();
        break;
      case OutputGroup::linkUp:
        if (status_ == TunnelStatus::connecting)
          setLastLog(QStringLiteral("Tunnel connected, setting up routes..."));
        break;
      case OutputGroup::reconnect:
        setStatus(TunnelStatus::reconnecting);
        break;
      case OutputGroup::failure:
        // A failure line counts as an error only while connecting; when already connected it
        // changes only the log.
        if (status_ == TunnelStatus::connecting) setStatus(TunnelStatus::error);
        break;
      case OutputGroup::server:
        if (std::optional<QString> server = serverLocationFrom(line)) setServerLocation(*server);
        break;
      case OutputGroup::none:
        break;
    }
  }
}

void TunnelManager::fetchExitIP() {
  QNetworkReply* reply = network_->get(QNetworkRequest(config_.ipEchoUrl));
  QObject::connect(reply, &QNetworkReply::finished, this, [this, reply] {
    reply->deleteLater();
    // Any answer counts, whatever its status; only no answer at all is ignored.
    if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) return;
    if (std::optional<QString> body = decodeChunk(reply->readAll())) setExitIP(body->trimmed());
  });
}

void TunnelManager::setStatus(TunnelStatus status) {
  // Each setter emits only on a real change, so repeated identical lines do not cause extra
  // refreshes.
  if (status_ == status) return;
  status_ = status;
  emit statusChanged(status_);
}

void TunnelManager::setLastLog(const QString& text) {
  if (lastLog_ == text) return;
  lastLog_ = text;
  emit lastLogChanged(lastLog_);
}

void TunnelManager::setExitIP(std::optional<QString> value) {
  // optional comparison treats none and an empty string as different values, so switching between
  // them does emit.
  if (exitIP_ == value) return;
  exitIP_ = std::move(value);
  emit exitIPChanged();
}

void TunnelManager::setServerLocation(std::optional<QString> value) {
  if (serverLocation_ == value) return;
  serverLocation_ = std::move(value);
  emit serverLocationChanged();
}

}  // namespace halvoren
