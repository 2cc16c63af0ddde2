#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace zibtest {

// A real window manager on a test's X server: openbox, from a minimal
// configuration written to a temporary directory (one desktop, new windows
// focused, no borders on windows that ask for none). It frames, stacks,
// focuses and moves windows and keeps the window manager standard's root
// properties, as a desktop's window manager does. The destructor stops it.
//
//   OpenboxProcess windowManager(server.environment());
//   ASSERT_TRUE(windowManager.start()) << windowManager.errorString();
class OpenboxProcess {
public:
    // environment: the X server's (XServer::environment(), with DISPLAY).
    explicit OpenboxProcess(const QProcessEnvironment& environment);
    OpenboxProcess(const OpenboxProcess&) = delete;
    OpenboxProcess& operator=(const OpenboxProcess&) = delete;
    ~OpenboxProcess();

    // Why this machine cannot run it (not installed); empty when it can.
    static QString unavailable();

    // Starts openbox; true once it has started up and manages the screen
    // (it has named itself in the root window's _NET_SUPPORTING_WM_CHECK).
    bool start();
    void stop();
    bool isRunning() const;

    QString errorString() const;

private:
    bool fail(const QString& reason);
    bool managesScreen() const;
    bool wake() const;

    QProcessEnvironment _environment;
    std::unique_ptr<QTemporaryDir> _directory;
    QString _errorString;
    QString _output;
    QProcess _process; // last: its handlers write the fields above
};

} // namespace zibtest
