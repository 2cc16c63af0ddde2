#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

// The desktop's screen saver service as the tests of idle prevention see it:
// a stand-in that records the calls made to it, served on a session bus (the
// test's own dbus-run-session bus, or a PrivateSessionBus).
namespace zibtest {

class FakeScreenSaver : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")

public:
    QStringList calls;
    static constexpr uint kCookie = 4242;

public slots:
    uint Inhibit(const QString& application, const QString& reason) {
        calls << QStringLiteral("Inhibit ") + application + QStringLiteral(" / ") + reason;
        return kCookie;
    }
    void UnInhibit(uint cookie) { calls << QStringLiteral("UnInhibit ") + QString::number(cookie); }
};

// The fake service exported at path on a connection of its own to bus.
class ScreenSaverService {
public:
    ScreenSaverService(const QString& path, QDBusConnection bus)
        : _bus(std::move(bus)) {
        _registered = _bus.registerObject(path, &fake, QDBusConnection::ExportAllSlots) &&
                      _bus.registerService(QStringLiteral("org.freedesktop.ScreenSaver"));
    }
    // On the session bus of this process.
    explicit ScreenSaverService(const QString& path)
        : ScreenSaverService(path, QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                                 QStringLiteral("fake-screen-saver"))) {}
    ~ScreenSaverService() {
        _bus.unregisterService(QStringLiteral("org.freedesktop.ScreenSaver"));
        QDBusConnection::disconnectFromBus(_bus.name());
    }
    ScreenSaverService(const ScreenSaverService&) = delete;
    ScreenSaverService& operator=(const ScreenSaverService&) = delete;

    bool registered() const { return _registered; }

    FakeScreenSaver fake;

private:
    QDBusConnection _bus;
    bool _registered = false;
};

// A session bus of the test's own (a dbus-daemon it starts and stops), for a
// host process the test starts: its address goes into that process's
// environment. The services the bus starts get environment (the display a
// desktop session has, say).
class PrivateSessionBus {
public:
    explicit PrivateSessionBus(
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
        _daemon.setProcessEnvironment(environment);
        _daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                      QStringLiteral("--print-address=1")});
        if (_daemon.waitForStarted(10000) && _daemon.waitForReadyRead(10000)) {
            _address = QString::fromUtf8(_daemon.readLine()).trimmed();
        }
    }
    ~PrivateSessionBus() {
        _daemon.terminate();
        if (!_daemon.waitForFinished(10000)) {
            _daemon.kill();
            _daemon.waitForFinished(10000);
        }
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // The bus's address; empty when it did not start.
    QString address() const { return _address; }
    // A connection of this process to it, under name.
    QDBusConnection connect(const QString& name) const {
        return QDBusConnection::connectToBus(_address, name);
    }

private:
    QProcess _daemon;
    QString _address;
};

} // namespace zibtest
