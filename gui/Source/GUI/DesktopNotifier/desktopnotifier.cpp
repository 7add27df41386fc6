/*
 * Sends one Notify call over the session bus after checking that the notification service is
 * running or can be started, and returns false when the bus, its interface or the service is not
 * there.
 */
#include "gui/Source/GUI/DesktopNotifier/desktopnotifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace vks::gui {

namespace {

const char kService[] = "org.freedesktop.Notifications";
const char kPath[] = "/org/freedesktop/Notifications";

}  // namespace

bool sendDesktopNotification(const QString& appName, const QString& title, const QString& text,
                             NotificationUrgency urgency, int timeoutMs) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    // Activatable services count too: the desktop may start its notifier on demand.
    QDBusConnectionInterface* names = bus.interface();
    if (names == nullptr) return false;
    const QString service = QString::fromLatin1(kService);
    // A reply that failed yields false or an empty list here, so an error counts as no service.
    if (!names->isServiceRegistered(service).value() &&
        !names->activatableServiceNames().value().contains(service))
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(service, QString::fromLatin1(kPath), service,
                                                       QStringLiteral("Notify"));
    QVariantMap hints;
    // The urgency hint has to travel as a D-Bus byte; a plain int would be marshalled as a 32-bit
    // integer.
    hints.insert(QStringLiteral("urgency"),
                 QVariant::fromValue(static_cast<uchar>(static_cast<int>(urgency))));
    call << appName << static_cast<uint>(0) << QString() << title << text << QStringList() << hints
         << timeoutMs;
    // Not waited for: a hung notifier must not hold the GUI thread.
    return bus.send(call);
}

}  // namespace vks::gui
