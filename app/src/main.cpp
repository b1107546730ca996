/*
 * Runs the tray application. One TunnelManager drives a context menu with a disabled status line,
 * a Connect/Disconnect toggle and Quit, plus a round coloured icon. A single refresh lambda runs
 * on every status or log change and once at start. It keeps the menu texts, icon, tooltip and
 * fallback label in step. When no system tray exists, the label is shown as a small window
 * instead.
 */
#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "tunnel_manager.hpp"

namespace {

// Drawn by the app so that it looks the same everywhere.
QIcon statusIcon(halvoren::TunnelStatus status) {
  // The status picks the fill colour, and every status other than connected, error and
  // disconnected shares the last colour.
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor colour = status == halvoren::TunnelStatus::connected      ? QColor(0x2e, 0xa0, 0x43)
                        : status == halvoren::TunnelStatus::error        ? QColor(0xd0, 0x3b, 0x2f)
                        : status == halvoren::TunnelStatus::disconnected ? QColor(0x8a, 0x8a, 0x8a)
                                                                         : QColor(0xe0, 0xa0, 0x20);
  painter.setBrush(colour);
  painter.setPen(Qt::NoPen);
  // A 24-pixel circle, inset by 4 on each side of the transparent 32-pixel square.
  painter.drawEllipse(4, 4, 24, 24);
  return QIcon(pixmap);
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  // Closing the fallback window must not end the app; it ends only through Quit.
  app.setQuitOnLastWindowClosed(false);
  halvoren::TunnelManager manager;

  QMenu menu;
  QAction* statusLine = menu.addAction(halvoren::displayText(manager.status()));
  statusLine->setEnabled(false);
  QAction* toggle = menu.addAction(QStringLiteral("Connect"));
  menu.addSeparator();
  QAction* quit = menu.addAction(QStringLiteral("Quit"));

  QSystemTrayIcon tray(statusIcon(manager.status()));
  tray.setContextMenu(&menu);
  QLabel fallback;  // without a tray, a small window shows the status instead

  // Captures the locals by reference, which holds because they all live until app.exec returns.
  auto refresh = [&] {
    const auto status = manager.status();
    statusLine->setText(halvoren::displayText(status));
    // The toggle text follows TunnelManager::toggle, which connects from disconnected or error and
    // disconnects from any other status.
    const bool off =
        status == halvoren::TunnelStatus::disconnected || status == halvoren::TunnelStatus::error;
    toggle->setText(off ? QStringLiteral("Connect") : QStringLiteral("Disconnect"));
    tray.setIcon(statusIcon(status));
    tray.setToolTip(halvoren::displayText(status) + u'\n' + manager.lastLog());
    fallback.setText(halvoren::displayText(status) + u'\n' + manager.lastLog());
  };
  // With menu as the context object, both connections are dropped when the menu is destroyed.
  QObject::connect(&manager, &halvoren::TunnelManager::statusChanged, &menu, refresh);
  QObject::connect(&manager, &halvoren::TunnelManager::lastLogChanged, &menu, refresh);
  QObject::connect(toggle, &QAction::triggered, &manager, &halvoren::TunnelManager::toggle);
  QObject::connect(quit, &QAction::triggered, &app, [&] {
    // disconnect only starts the stop. Quitting right away leaves the wait to the TunnelManager
    // destructor, which gives clients up to kKillAfterMs.
    manager.disconnect();
    QApplication::quit();
  });
  // No signal has fired yet, so this sets the initial texts and icon.
  refresh();

  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray.show();
  } else {
    fallback.setWindowTitle(QStringLiteral("Halvoren"));
    fallback.setMinimumWidth(320);
    fallback.show();
  }
  return app.exec();
}
