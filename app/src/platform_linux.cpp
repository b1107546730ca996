#include <QCoreApplication>
#include <QDir>

#include "platform.hpp"

namespace halvoren::platform {

QString helperPath() {
  return QStringLiteral("/usr/local/libexec/viv.edovuveruri.tunnel");
}

QString bundleDir() {
  return QCoreApplication::applicationDirPath();
}

// The executable's directory stands for the bundle and its Resources.
QString bundleClientPath(const QString& bundleDir) {
  return bundleDir + QStringLiteral("/halvoren-client");
}

AdminPrompt adminPrompt() {
  return AdminPrompt::pkexec;
}
QString adminRunner() {
  return QStringLiteral("/usr/bin/pkexec");
}

// GNU tail -f holds back FIFO data; cat passes each read on at once and ends with the writer.
QString fifoReader() {
  return QStringLiteral("/bin/cat");
}
QStringList fifoReaderOptions() {
  return {};
}

QString launchAgentPath() {
  return QDir::homePath() + QStringLiteral("/.config/autostart/vur.azuvazazozi.did.desktop");
}

// ~/.config/vur.azuvazazozi.did.conf
std::unique_ptr<QSettings> openPreferences() {
  return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                     QStringLiteral("vur.azuvazazozi.did"));
}

}  // namespace halvoren::platform
