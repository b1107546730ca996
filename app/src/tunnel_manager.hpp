#pragma once
#include <QElapsedTimer>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <array>
#include <map>
#include <memory>
#include <optional>

#include "launcher.hpp"
#include "secret_store.hpp"
#include "tunnel_status.hpp"

class QNetworkAccessManager;
class QTimer;

namespace halvoren {

// Everything the controller touches outside itself; tests replace any of it.
struct TunnelManagerConfig {
  QString helperPath;
  // binaryPath's candidates, in the order they are tried.
  std::array<QString, 3> clientCandidates;
  // Private directory for the launcher script and the FIFOs; empty when there is none.
  QString tempDir;
  AdminPrompt adminPrompt = AdminPrompt::pkexec;
  QString adminRunner;
  QString fifoReader;
  QStringList fifoReaderOptions;
  QUrl ipEchoUrl;
  QString authUrl;
  QString relayAddr;
  QString installScriptUrl;
  std::shared_ptr<SecretStore> secretStore;
  std::shared_ptr<QSettings> preferences;

  // The build's platform values; HALVOREN_IP_ECHO_URL in the environment overrides the
  // built-in IP-echo URL.
  static TunnelManagerConfig platformDefaults();
};

// The app's one controller: connection status, stored settings, the client process and the
// interpretation of its output. Lives and changes on the main thread only.
class TunnelManager : public QObject {
  Q_OBJECT
  Q_PROPERTY(halvoren::TunnelStatus status READ status NOTIFY statusChanged)
  Q_PROPERTY(QString exitIP READ exitIPText NOTIFY exitIPChanged)
  Q_PROPERTY(QString serverLocation READ serverLocationText NOTIFY serverLocationChanged)
  Q_PROPERTY(QString lastLog READ lastLog NOTIFY lastLogChanged)
  Q_PROPERTY(bool helperInstalled READ helperInstalled NOTIFY helperInstalledChanged)
  Q_PROPERTY(QString apiKey READ apiKey WRITE setApiKey NOTIFY apiKeyChanged)

 public:
  explicit TunnelManager(TunnelManagerConfig config = TunnelManagerConfig::platformDefaults(),
                         QObject* parent = nullptr);
  // Closes every lifeline so that running clients clean up, waiting for them a bounded time.
  ~TunnelManager() override;

  TunnelStatus status() const { return status_; }
  std::optional<QString> exitIP() const { return exitIP_; }
  std::optional<QString> serverLocation() const { return serverLocation_; }
  QString exitIPText() const { return exitIP_.value_or(QString()); }
  QString serverLocationText() const { return serverLocation_.value_or(QString()); }
  QString lastLog() const { return lastLog_; }
  bool helperInstalled() const { return helperInstalled_; }
  QString apiKey() const { return apiKey_; }
  // Every assignment is stored, even of the same text.
  void setApiKey(const QString& key);

  // Computed once, on first use.
  static QString launchAgentPath();

  bool isConfigured() const;
  std::optional<QString> binaryPath() const;
  // Rechecks the helper file; the installers call this after each attempt.
  void refreshHelperInstalled();

  bool autoConnect() const;
  void setAutoConnect(bool on);
  bool startAtLogin() const;
  void setStartAtLogin(bool on);

  QProcess* tunnelProcess() const { return tunnelProcess_; }
  bool hasOutputPipe() const { return hasOutputPipe_; }
  const TunnelManagerConfig& config() const { return config_; }
  QString launcherPath() const;
  QString outputFifoPath() const;
  QString controlFifoPath() const;

 public slots:
  void toggle();
  void connect();
  void disconnect();
  void handleOutput(const QString& text);
  void fetchExitIP();
  void handleTermination(QProcess* process);
  void cleanupAfterDisconnect();

 signals:
  void statusChanged(halvoren::TunnelStatus status);
  void exitIPChanged();
  void serverLocationChanged();
  void lastLogChanged(const QString& lastLog);
  void helperInstalledChanged(bool installed);
  void apiKeyChanged(const QString& apiKey);

 private:
  // What the controller keeps about each process it started until that process is gone.
  struct Started {
    int controlFd = -1;          // osascript path: the app's end of the control FIFO
    quint64 fileGeneration = 0;  // which administrator start's files it runs on; 0 for none
    bool stopping = false;
    bool termSent = false;
    QElapsedTimer stopClock;
    QTimer* stopPoll = nullptr;
  };

  void startViaHelper();
  void startViaAdminPrompt();
  void track(QProcess* process, Started record);
  void beginStop(QProcess* process);
  void stopTick(QProcess* process);
  void forget(QProcess* process);
  void closeLifeline(QProcess* process, Started& record);
  void detachOutput();
  void removeSessionFiles();
  void deliver(const QByteArray& bytes);
  void setStatus(TunnelStatus status);
  void setLastLog(const QString& text);
  void setExitIP(std::optional<QString> value);
  void setServerLocation(std::optional<QString> value);

  TunnelManagerConfig config_;
  TunnelStatus status_ = TunnelStatus::disconnected;
  std::optional<QString> exitIP_;
  std::optional<QString> serverLocation_;
  QString lastLog_;
  bool helperInstalled_ = false;
  QString apiKey_;

  QPointer<QProcess> tunnelProcess_;
  bool hasOutputPipe_ = false;
  QMetaObject::Connection outputConnection_;
  QPointer<QProcess> fifoReaderProcess_;
  std::map<QProcess*, Started> started_;
  quint64 fileGeneration_ = 0;
  QNetworkAccessManager* network_ = nullptr;
};

}  // namespace halvoren
