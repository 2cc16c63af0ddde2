#pragma once

#include "tests/support/x_pattern.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <optional>

namespace zibtest {

// A private X server for the tests of screen capture, on a display number of
// its own: the user's X session is never touched. Either Xvfb (fixed screen
// size) or Xorg with the dummy video driver (a RandR output whose mode can be
// changed). The destructor stops the server.
//
//   XServer server;
//   ASSERT_TRUE(server.startXvfb()) << server.errorString();
//   process.setProcessEnvironment(server.environment());   // DISPLAY=:N
//
// Clients find it as display() (":N"); the server listens on its Unix socket
// only and lets any local client in.
class XServer {
public:
    XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    ~XServer();

    // Starts Xvfb with one screen of width x height at depth 24 and the
    // extensions a capturer uses (DAMAGE, MIT-SHM, RANDR, XFIXES, XTEST).
    // True once a client can connect; false with errorString() otherwise.
    bool startXvfb(int width = 1920, int height = 1080);

    // Starts Xorg with the dummy video driver and one output, DUMMY0, in the
    // first of dummyModes(). The output offers all of dummyModes() (1366 wide
    // among them: a width that is no multiple of 8) and also the server's
    // standard modes that fit into the largest. Runs without a virtual
    // terminal or input devices, from a configuration written to a temporary
    // directory.
    bool startDummyXorg();
    static QList<QSize> dummyModes();
    // Why this machine cannot run the dummy Xorg (the server or its driver is
    // not installed); empty when it can. A test skips with this.
    static QString dummyXorgUnavailable();

    bool isRunning() const;
    // ":N"; empty before the first start.
    QString display() const;
    int displayNumber() const;
    // The system environment with DISPLAY set to this server.
    QProcessEnvironment environment() const;

    // Kills the server with SIGKILL, as a crash would: its clients lose their
    // connections, its socket and lock file stay behind. The display number
    // stays this server's for restart(): this process holds the display's
    // abstract socket name meanwhile, so that other servers looking for a
    // free display number (other tests running at the same time) pass it by.
    void kill();
    // Starts the server again, as it was started last, on the same display
    // number; true once a client can connect.
    bool restart();
    // Stops the server with SIGTERM.
    void stop();

    // Sets the screen to the RandR mode of this size on the first connected
    // output (the dummy Xorg: one of dummyModes()) and the root window to the
    // same size. True once the server has done it.
    bool resize(int width, int height);
    // The root window's size now; an empty size when no client can connect.
    QSize screenSize() const;
    // The root window's pixels, read with GetImage (the pointer is not in
    // them); nullopt with errorString() when they cannot be read.
    std::optional<RgbImage> grabRoot();

    // Why the last start, restart, resize or grab failed, with the end of the
    // server's log.
    QString errorString() const;
    // What the server wrote so far (its log file for Xorg).
    QString log() const;

    static constexpr std::chrono::milliseconds kStartTimeout{30000};

private:
    bool launch(const QStringList& displayArguments);
    bool fail(const QString& reason);
    QString lockFile() const;
    // Whether the display's lock file names that process.
    bool lockNames(qint64 pid) const;
    // Lets go of the display number that kill() kept.
    void releaseDisplayNumber();

    QString _program;
    QStringList _arguments; // everything but the display number or -displayfd
    QString _logFile;       // Xorg's; Xvfb writes to standard error
    std::unique_ptr<QTemporaryDir> _directory;
    int _displayNumber = -1;
    qint64 _serverPid = 0; // of the last start, also once it has ended
    int _heldSocket = -1;  // the display's abstract socket name, held between kill() and restart()
    QString _errorString;
    QByteArray _stdout;
    QString _stderr;
    QProcess _process;
};

} // namespace zibtest
