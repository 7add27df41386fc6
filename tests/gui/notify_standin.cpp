// A stand-in for the desktop's notification service: owns org.freedesktop.Notifications on the
// session bus it is started with and writes one line per Notify call to stdout:
// "Notify<TAB>app<TAB>summary<TAB>body<TAB>urgency", body with its line breaks as "\n".
// With --watcher it is also a StatusNotifierItem host's watcher (org.kde.StatusNotifierWatcher,
// a host registered) and writes "Register<TAB>service" for every item that registers.
// It prints "ready" once the names are owned.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QStringList>
#include <QVariantMap>
#include <cstdio>

namespace {

// The public slots are the bus methods: main exports them under the interface named in
// Q_CLASSINFO. Their names and parameter types form the signature callers see, so the unused
// parameters have to stay.
class Notifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    using QObject::QObject;

public slots:
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints,
                int timeout) {
        (void)replaces;
        (void)icon;
        (void)actions;
        (void)timeout;
        QString text = body;
        // A line break would split the record, so each one becomes a backslash and an n, which
        // keeps one call on one line.
        text.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
        // The arg() call with several strings fills all places in one pass, so a "%1" inside a
        // summary is not taken for a placeholder. A missing urgency hint is written as -1.
        const QString line =
            QStringLiteral("Notify\t%1\t%2\t%3\t%4\n")
                .arg(app, summary, text,
                     QString::number(hints.value(QStringLiteral("urgency"), -1).toInt()));
        std::fputs(line.toUtf8().constData(), stdout);
        // Output to a pipe is buffered in blocks; without the flush a waiting reader would not see
        // the line.
        std::fflush(stdout);
        // Counts up before returning, so the first id is 1. A call that replaces a notification
        // gets a new id too.
        return ++m_id;
    }
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
    // The return value is the first output of the bus reply, and the three reference parameters
    // follow it as further outputs.
    QString GetServerInformation(QString& vendor, QString& version, QString& spec) {
        vendor = QStringLiteral("test");
        version = QStringLiteral("1");
        spec = QStringLiteral("1.2");
        return QStringLiteral("notify-standin");
    }
    void CloseNotification(uint) {}

private:
    uint m_id = 0;
};

class Watcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    using QObject::QObject;
    // Constantly true, so items find a host although none has called RegisterStatusNotifierHost.
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return m_items; }

public slots:
    void RegisterStatusNotifierItem(const QString& service) {
        // Nothing is filtered: a service that registers twice is listed twice and writes two
        // lines.
        m_items << service;
        std::fputs(QStringLiteral("Register\t%1\n").arg(service).toUtf8().constData(), stdout);
        std::fflush(stdout);
    }
    void RegisterStatusNotifierHost(const QString&) {}

private:
    QStringList m_items;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    Notifications service;
    // The object is registered before the name, so whoever sees the name appear can already call
    // it.
    if (!bus.isConnected() ||
        !bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                            QDBusConnection::ExportAllSlots) ||
        !bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
        std::fputs("no bus\n", stderr);
        return 1;
    }
    // Created in every run, but put on the bus only with --watcher.
    Watcher watcher;
    if (app.arguments().contains(QStringLiteral("--watcher")) &&
        (!bus.registerObject(
             QStringLiteral("/StatusNotifierWatcher"), &watcher,
             QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) ||
         !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")))) {
        std::fputs("no watcher\n", stderr);
        return 1;
    }
    // Printed after the last registration, so a parent that waits for this line can send calls at
    // once; they are handled when exec() runs the event loop.
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    return QCoreApplication::exec();
}

#include "notify_standin.moc"
