#pragma once
#include <QSettings>
#include <QString>
#include <QStringList>
#include <memory>

#include "launcher.hpp"

namespace halvoren::platform {

// Fixed paths and programs of the build's OS; one file per OS implements these.
QString helperPath();
// The application bundle (macOS) or the executable's directory (Linux).
QString bundleDir();
QString bundleClientPath(const QString& bundleDir);
AdminPrompt adminPrompt();
QString adminRunner();
// The program that copies the output FIFO to the app, and its options before the FIFO path.
QString fifoReader();
QStringList fifoReaderOptions();
// Where the launch-at-login entry goes.
QString launchAgentPath();
// The preferences store of the domain "vur.azuvazazozi.did".
std::unique_ptr<QSettings> openPreferences();

}  // namespace halvoren::platform
