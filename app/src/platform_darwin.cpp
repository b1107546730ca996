/*
 * Gives the macOS answers to the platform queries. It returns fixed paths for the privileged
 * helper, the bundled client, the launch agent and the preferences file. It names osascript as the
 * administrator prompt and tail -f as the output FIFO reader.
 */
#include <QCoreApplication>
#include <QDir>

#include "platform.hpp"

namespace halvoren::platform {

QString helperPath() {
  return QStringLiteral("/Library/PrivilegedHelperTools/viv.edovuveruri.tunnel");
}

QString bundleDir() {
  // The executable sits in Contents/MacOS, so two levels up is the application bundle itself.
  return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../.."));
}

QString bundleClientPath(const QString& bundlePath) {
  // Takes the bundle path from bundleDir and points into its Resources directory.
  return bundlePath + QStringLiteral("/Contents/Resources/halvoren-client");
}

AdminPrompt adminPrompt() {
  return AdminPrompt::osascript;
}
QString adminRunner() {
  return QStringLiteral("/usr/bin/osascript");
}

QString fifoReader() {
  return QStringLiteral("/usr/bin/tail");
}
QStringList fifoReaderOptions() {
  // These options come before the FIFO path, so the reader runs as tail -f followed by the output
  // FIFO.
  return {QStringLiteral("-f")};
}

QString launchAgentPath() {
  return QDir::homePath() + QStringLiteral("/Library/LaunchAgents/vur.azuvazazozi.did.plist");
}

// The user-defaults domain's own file; QSettings would otherwise rewrite a dotted name.
std::unique_ptr<QSettings> openPreferences() {
  // An absolute path in native format makes QSettings use exactly this file.
  return std::make_unique<QSettings>(
      QDir::homePath() + QStringLiteral("/Library/Preferences/vur.azuvazazozi.did.plist"),
      QSettings::NativeFormat);
}

}  // namespace halvoren::platform
