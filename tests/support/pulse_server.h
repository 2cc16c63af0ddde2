#pragma once

#include "tests/support/relay_process.h"
#include "tests/support/wait_until.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace zibtest {

// A private PulseAudio server for the tests of system audio capture: its one
// sink is a null sink (nothing reaches a sound card) and it is the default,
// so "@DEFAULT_MONITOR@" records what is played into it. It listens on a
// socket in a temporary directory only, and keeps its state there too, so the
// user's sound server is never touched. The destructor stops it and whatever
// it plays.
//
//   PulseServer pulse;
//   ASSERT_TRUE(pulse.start()) << pulse.errorString();
//   process.setProcessEnvironment(pulse.environment());   // PULSE_SERVER=unix:...
//   (or qputenv("PULSE_SERVER", ...serverAddress()) for capture in the test's own process)
//   ASSERT_TRUE(pulse.playSine(1000)) << pulse.errorString();
//
// Playing and recording use gst-launch-1.0 with pulsesink and pulsesrc.
class PulseServer {
public:
    static constexpr int kRecordRate = 48000;

    PulseServer() {
        _server.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&_server, &QProcess::readyRead,
                         [this] { _log += QString::fromLocal8Bit(_server.readAll()); });
        _player.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&_player, &QProcess::readyRead,
                         [this] { _playerOutput += QString::fromLocal8Bit(_player.readAll()); });
    }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;
    ~PulseServer() {
        stopPlaying();
        stop();
    }

    static QString sinkName() { return QStringLiteral("zib_test_sink"); }

    // Starts the server; true once clients can connect.
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
        if (program.isEmpty()) {
            return fail(QStringLiteral("pulseaudio is not installed (package pulseaudio)"));
        }
        if (!_directory.isValid()) {
            return fail(QStringLiteral("cannot make a temporary directory"));
        }
        const QString home = _directory.filePath(QStringLiteral("home"));
        const QString runtime = _directory.filePath(QStringLiteral("runtime"));
        const QString script = _directory.filePath(QStringLiteral("server.pa"));
        QFile scriptFile(script);
        // The socket comes last: once it accepts, the sink is there and is
        // the default.
        const QByteArray commands = "load-module module-null-sink sink_name=" + sinkName().toUtf8() +
                                    " rate=" + QByteArray::number(kRecordRate) +
                                    "\n"
                                    "set-default-sink " +
                                    sinkName().toUtf8() +
                                    "\n"
                                    "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                                    socketPath().toUtf8() + "\n";
        if (!QDir().mkpath(home) || !QDir().mkpath(runtime) ||
            !QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) ||
            !scriptFile.open(QIODevice::WriteOnly) || scriptFile.write(commands) != commands.size()) {
            return fail(QStringLiteral("cannot prepare %1").arg(_directory.path()));
        }
        scriptFile.close();

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        environment.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/.local/state"));
        // No session bus of the user, and no X display for it to start one on.
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           QStringLiteral("unix:path=") + _directory.filePath(QStringLiteral("no-bus")));
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("PULSE_SERVER"));
        _server.setProcessEnvironment(environment);
        // -n: none of the system's default modules (sound cards, D-Bus, X11);
        // the script loads all there is. Running as root only draws a warning.
        _server.start(program, {QStringLiteral("--daemonize=no"), QStringLiteral("-n"),
                                QStringLiteral("--file=") + script, QStringLiteral("--exit-idle-time=-1"),
                                QStringLiteral("--use-pid-file=no"), QStringLiteral("--realtime=no"),
                                QStringLiteral("--high-priority=no"), QStringLiteral("--log-target=stderr")});
        if (!_server.waitForStarted(10000)) {
            return fail(QStringLiteral("cannot run %1: %2").arg(program, _server.errorString()));
        }
        if (!waitUntil([this] { return _server.state() == QProcess::NotRunning || socketAccepts(); },
                       timeout) ||
            _server.state() == QProcess::NotRunning) {
            stop();
            return fail(QStringLiteral("pulseaudio did not open %1").arg(socketPath()));
        }
        return true;
    }

    // What PULSE_SERVER takes: "unix:<temporary directory>/native".
    QString serverAddress() const { return QStringLiteral("unix:") + socketPath(); }
    // The system environment with PULSE_SERVER set to this server.
    QProcessEnvironment environment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PULSE_SERVER"), serverAddress());
        return environment;
    }

    // Plays a sine of hz into the default sink until stopPlaying(); true
    // once the stream runs.
    bool playSine(double hz, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        stopPlaying();
        _playerOutput.clear();
        _player.setProcessEnvironment(environment());
        _player.start(gstLaunch(),
                      {QStringLiteral("audiotestsrc"), QStringLiteral("wave=sine"),
                       QStringLiteral("freq=%1").arg(hz), QStringLiteral("volume=0.5"),
                       QStringLiteral("is-live=true"), QStringLiteral("!"), QStringLiteral("audioconvert"),
                       QStringLiteral("!"), QStringLiteral("audioresample"), QStringLiteral("!"),
                       QStringLiteral("pulsesink")});
        // gst-launch picks the sink's clock once the pipeline plays, and
        // pulsesink's stream is connected by then.
        if (!waitUntil(
                [this] {
                    return _playerOutput.contains(QLatin1String("New clock")) ||
                           _player.state() == QProcess::NotRunning;
                },
                timeout) ||
            _player.state() == QProcess::NotRunning) {
            stopPlaying();
            return fail(QStringLiteral("the sine did not play:\n") + _playerOutput);
        }
        return true;
    }

    void stopPlaying() { terminateProcess(_player, _playerOutput); }

    // Whether a client can record from the default sink's monitor, as the
    // host's system audio capture does.
    bool monitorRecordingWorks() {
        return runGstLaunch({QStringLiteral("pulsesrc"), QStringLiteral("device=@DEFAULT_MONITOR@"),
                             QStringLiteral("num-buffers=10"), QStringLiteral("!"),
                             QStringLiteral("fakesink")});
    }

    // Records about milliseconds of the default sink's monitor as mono 16-bit
    // samples at kRecordRate; nullopt with errorString() when it fails.
    std::optional<std::vector<int16_t>> recordMonitor(int milliseconds) {
        const QString file = _directory.filePath(QStringLiteral("recording.raw"));
        QFile::remove(file);
        // pulsesrc hands out 10 ms buffers.
        const int buffers = std::max(1, milliseconds / 10);
        if (!runGstLaunch({QStringLiteral("pulsesrc"), QStringLiteral("device=@DEFAULT_MONITOR@"),
                           QStringLiteral("num-buffers=%1").arg(buffers), QStringLiteral("!"),
                           QStringLiteral("audio/x-raw,format=S16LE,rate=%1,channels=1").arg(kRecordRate),
                           QStringLiteral("!"), QStringLiteral("filesink"),
                           QStringLiteral("location=") + file})) {
            return std::nullopt;
        }
        QFile recording(file);
        if (!recording.open(QIODevice::ReadOnly)) {
            fail(QStringLiteral("the recording left no file"));
            return std::nullopt;
        }
        const QByteArray bytes = recording.readAll();
        std::vector<int16_t> samples(static_cast<size_t>(bytes.size()) / sizeof(int16_t));
        std::memcpy(samples.data(), bytes.constData(), samples.size() * sizeof(int16_t));
        return samples;
    }

    void stop() { terminateProcess(_server, _log); }

    bool isRunning() const { return _server.state() != QProcess::NotRunning; }
    QString errorString() const { return _errorString; }
    // What the server wrote so far.
    QString log() const { return _log; }

private:
    static QString gstLaunch() { return QStringLiteral("gst-launch-1.0"); }

    QString socketPath() const { return _directory.filePath(QStringLiteral("native")); }

    bool socketAccepts() const {
        const QByteArray path = socketPath().toLocal8Bit();
        sockaddr_un address{};
        if (static_cast<size_t>(path.size()) >= sizeof address.sun_path) {
            return false;
        }
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return false;
        }
        const bool connected =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
    }

    // Runs a gst-launch-1.0 pipeline against this server to its end.
    bool runGstLaunch(const QStringList& pipeline,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setProcessEnvironment(environment());
        process.start(gstLaunch(), pipeline);
        if (!process.waitForStarted(10000)) {
            return fail(QStringLiteral("cannot run gst-launch-1.0 (package gstreamer1.0-tools): ") +
                        process.errorString());
        }
        // The event loop runs meanwhile, so the server's and the player's
        // output is read as it comes.
        if (!waitUntil([&] { return process.state() == QProcess::NotRunning; }, timeout)) {
            process.kill();
            process.waitForFinished(10000);
            return fail(QStringLiteral("gst-launch-1.0 did not finish: ") +
                        QString::fromLocal8Bit(process.readAll()));
        }
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            return fail(QStringLiteral("gst-launch-1.0 failed: ") +
                        QString::fromLocal8Bit(process.readAll()));
        }
        return true;
    }

    bool fail(const QString& reason) {
        _errorString = reason;
        if (!_log.isEmpty()) {
            _errorString += QStringLiteral("\n--- pulseaudio ---\n") + _log;
        }
        return false;
    }

    QTemporaryDir _directory;
    QString _errorString;
    QString _log;
    QString _playerOutput;
    QProcess _server;
    QProcess _player;
};

} // namespace zibtest
