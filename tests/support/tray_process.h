#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace zibtest {

// A system tray on a test's X server: a tint2 panel holding only a tray,
// across the bottom of the screen, from a configuration written to a
// temporary directory. Applications embed their tray icons in it (the X tray
// protocol), as on a desktop whose panel has a tray. The destructor stops it.
class TrayProcess {
public:
    explicit TrayProcess(const QProcessEnvironment& environment);
    TrayProcess(const TrayProcess&) = delete;
    TrayProcess& operator=(const TrayProcess&) = delete;
    ~TrayProcess();

    // Why this machine cannot run it (not installed); empty when it can.
    static QString unavailable();

    // Starts tint2; true once it owns the screen's tray selection.
    bool start();
    void stop();
    QString errorString() const;

private:
    bool ownsTray() const;

    QProcessEnvironment _environment;
    std::unique_ptr<QTemporaryDir> _directory;
    QString _errorString;
    QString _output;
    QProcess _process; // last: its handler writes the field above
};

} // namespace zibtest
