#pragma once

#include "tests/support/relay_process.h"
#include "tests/support/wait_until.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <chrono>

namespace zibtest {

// The real zib-host, headless, for end-to-end tests: its HOME and XDG folders
// under a folder the test owns, ZIB_HEADLESS=1 (or, run as a server, no
// display and no session bus to find), the relay's address in
// ZIB_SERVER_URL. Collects everything the host prints (its log lines and the
// pairing banner). The destructor stops it with SIGTERM. A test target that
// uses it calls zib_test_uses_host(<target>) in CMake, which builds the host,
// zib-phone and the relay first and defines their paths.
class HostProcess {
public:
    static constexpr std::chrono::seconds kStartTimeout{20};
    static constexpr std::chrono::seconds kStopTimeout{20};

    // The relay is read when the host starts; it must outlive the host.
    HostProcess(const RelayProcess& relay, QString home, QString name = QStringLiteral("Test Host"))
        : _relay(relay)
        , _home(std::move(home))
        , _name(std::move(name)) {
        _process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&_process, &QProcess::readyRead,
                         [this] { _output += QString::fromUtf8(_process.readAll()); });
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;
    ~HostProcess() { stop(); }

    // What the host (and zib-phone, run for it) sees: the folders under home,
    // headless, the relay.
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QDir home(_home);
        env.insert(QStringLiteral("HOME"), _home);
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
        if (!_display.isEmpty()) {
            // A desktop session on the test's own X server: the identity key
            // stays in the file the headless runs used (no keyring to find),
            // and no session bus of the user's is reached.
            for (const char* name :
                 {"ZIB_HEADLESS", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "QT_QPA_PLATFORM"}) {
                env.remove(QString::fromLatin1(name));
            }
            if (!_sessionBus.isEmpty()) {
                env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), _sessionBus);
            }
            env.insert(QStringLiteral("DISPLAY"), _display);
            env.insert(QStringLiteral("ZIB_IDENTITY_KEY_FILE"),
                       home.filePath(QStringLiteral("data/ZIB Host/identity/host_ed25519_private_key_v1")));
        } else if (_asServer) {
            // A fresh server: no display, no session bus, nothing that says
            // headless; the host has to find all of that out itself.
            for (const char* name : {"ZIB_HEADLESS", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                     "QT_QPA_PLATFORM", "ZIB_IDENTITY_KEY_FILE"}) {
                env.remove(QString::fromLatin1(name));
            }
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("run")));
        } else {
            env.insert(QStringLiteral("ZIB_HEADLESS"), QStringLiteral("1"));
        }
        if (!_shell.isEmpty()) {
            env.insert(QStringLiteral("SHELL"), _shell);
        }
        env.insert(_variables);
        env.insert(QStringLiteral("ZIB_HOST_NAME"), _name);
        env.insert(QStringLiteral("ZIB_SERVER_URL"), serverUrl().toString());
        return env;
    }

    // Runs the host as on a server as it comes: without ZIB_HEADLESS, a
    // display or a session bus. For the starts that follow.
    void runAsServer() { _asServer = true; }
    // Runs the host on the X display given (":N"), as on a desktop, with the
    // identity of the headless runs before. For the starts that follow.
    void runOnDisplay(const QString& display) { _display = display; }
    // With a display, the session bus the host reaches (a test's own); none when empty.
    void useSessionBus(const QString& address) { _sessionBus = address; }
    // The program the host's terminal sessions start (SHELL); the user's own when empty.
    void useShell(const QString& program) { _shell = program; }
    // One more environment variable for the starts that follow.
    void setVariable(const QString& name, const QString& value) { _variables.insert(name, value); }

    // Starts the host with a fresh output record; true once it connected to
    // the signaling server.
    bool start(const QStringList& arguments = {}) {
        launch(arguments);
        return waitForOutput(QStringLiteral("[Signaling] Connected successfully"), kStartTimeout);
    }

    // Starts the host with a fresh output record, without waiting for anything.
    void launch(const QStringList& arguments = {}) {
        stop();
        _output.clear();
        _process.setProcessEnvironment(environment());
        _process.start(QStringLiteral(ZIB_HOST_BINARY), arguments);
    }

    // The newest pairing code the host printed ("ABCDEF"), waiting for one;
    // empty when none comes.
    QString waitForPairingCode(std::chrono::milliseconds timeout = kStartTimeout) {
        static const QRegularExpression banner(QStringLiteral("PAIRING CODE:  ([A-Z]{3})-([A-Z]{3})"));
        QString code;
        (void)waitUntil(
            [&] {
                for (const auto& match : banner.globalMatch(_output)) {
                    code = match.captured(1) + match.captured(2);
                }
                return !code.isEmpty();
            },
            timeout);
        return code;
    }

    QUrl serverUrl() const { return _relay.baseUrl(); }
    QString output() const { return _output; }
    qsizetype count(const QString& text) const { return _output.count(text); }
    bool waitForOutput(const QString& text, std::chrono::milliseconds timeout = kStartTimeout) {
        return waitUntil([&] { return _output.contains(text) || !running(); }, timeout) &&
               _output.contains(text);
    }
    // Waits until text was printed at least n times.
    bool waitForCount(const QString& text, qsizetype n, std::chrono::milliseconds timeout = kStartTimeout) {
        return waitUntil([&] { return count(text) >= n; }, timeout);
    }

    bool running() const { return _process.state() != QProcess::NotRunning; }
    // The running host's process id (benchmarks read its CPU time); 0 when none.
    qint64 processId() const { return _process.processId(); }

    // The exit code of a host that ended by itself; -1 when it crashed or
    // still runs.
    int exitCode() const {
        return !running() && _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
    }

    // Stops the host with SIGTERM; its exit code, -1 when it crashed or had to
    // be killed.
    int stop() { return terminateProcess(_process, _output, kStopTimeout); }

private:
    const RelayProcess& _relay;
    QString _home;
    QString _name;
    bool _asServer = false;
    QString _display; // empty: headless
    QString _sessionBus;
    QString _shell;
    QProcessEnvironment _variables;
    QString _output; // declared before the process, whose output handler writes it
    QProcess _process;
};

// One run of zib-phone to its end.
struct PhoneRun {
    int status = -1; // -1 when it crashed or did not end in time
    QString output;  // standard output and error
};

// Runs zib-phone with its state in stateFolder, at the host's relay and in
// the host's environment, followed by arguments; input is its whole standard
// input.
inline PhoneRun runPhone(const HostProcess& host, const QString& stateFolder, const QStringList& arguments,
                         std::chrono::milliseconds timeout = std::chrono::seconds(90),
                         const QByteArray& input = {}) {
    QProcess process;
    process.setProcessEnvironment(host.environment());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(ZIB_PHONE_BINARY),
                  QStringList{QStringLiteral("--state"), stateFolder, QStringLiteral("--server"),
                              host.serverUrl().toString()} +
                      arguments);
    process.write(input);
    process.closeWriteChannel();
    PhoneRun run;
    const bool ended = waitUntil(
        [&] {
            run.output += QString::fromUtf8(process.readAll());
            return process.state() == QProcess::NotRunning;
        },
        timeout);
    if (!ended) {
        process.kill();
        process.waitForFinished(10000);
    }
    run.output += QString::fromUtf8(process.readAll());
    run.status = ended && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

// Pairs each phone state folder with the host through zib-phone pair, one
// after another. A headless host shows one pairing code per run and stops
// pairing once a phone paired, so every phone gets a run of the host started
// with --pair; the host is stopped afterwards. Returns an empty text on
// success, otherwise what went wrong.
inline QString pairPhones(HostProcess& host, const QStringList& stateFolders) {
    for (const QString& folder : stateFolders) {
        if (!host.start({QStringLiteral("--pair")})) {
            return QStringLiteral("the host did not start:\n") + host.output();
        }
        const QString code = host.waitForPairingCode();
        if (code.isEmpty()) {
            return QStringLiteral("no pairing code:\n") + host.output();
        }
        const QString name = QDir(folder).dirName();
        const PhoneRun paired =
            runPhone(host, folder, {QStringLiteral("--name"), name, QStringLiteral("pair"), code});
        if (paired.status != 0 ||
            !host.waitForOutput(QStringLiteral("[Pairing] Pairing successful with ") + name)) {
            return QStringLiteral("pairing %1 failed:\n%2\n%3").arg(name, paired.output, host.output());
        }
        if (host.stop() != 0) {
            return QStringLiteral("the host did not stop cleanly:\n") + host.output();
        }
    }
    return {};
}

// A relay and phone state folders paired with a host, for a test suite whose
// tests each start the host on them. failure says what went wrong, if any.
struct PairedHost {
    QTemporaryDir home;
    RelayProcess relay;
    HostProcess host{relay, home.path()};
    QStringList phoneFolders;
    QString failure;

    explicit PairedHost(int phones) {
        if (!relay.start()) {
            failure = QStringLiteral("the relay did not start: ") + relay.output();
            return;
        }
        for (int i = 0; i < phones; ++i) {
            phoneFolders << home.filePath(QStringLiteral("phone%1").arg(i));
        }
        failure = pairPhones(host, phoneFolders);
    }
};

} // namespace zibtest
