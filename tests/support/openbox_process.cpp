/*
 * Runs openbox as a child process on a test's X server, with its configuration, cache and start
 * marker in a temporary directory. start succeeds only after the marker file exists, the process
 * still runs, the root window names a window manager and a last property change has been accepted.
 * The X checks each open a short-lived connection to the DISPLAY of the given environment.
 * Failures pass through fail, which adds the output collected so far.
 */
#include "tests/support/openbox_process.h"

#include "tests/support/root_connection.h"
#include "tests/support/wait_until.h"

#include <QFile>
#include <QStandardPaths>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace zibtest {

namespace {

constexpr std::chrono::seconds kStartTimeout{20};
// Applies twice in stop, after terminate and again after kill, so stopping can take up to 20
// seconds.
constexpr int kStopTimeoutMs = 10000;

// Focus goes to new windows and stays where the pointer leaves it; windows
// that ask for no decorations get no border either, so their frame is the
// window itself.
constexpr char kConfiguration[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus>
    <focusNew>yes</focusNew>
    <followMouse>no</followMouse>
  </focus>
  <placement>
    <policy>Smart</policy>
  </placement>
  <theme>
    <name>Clearlooks</name>
    <keepBorder>no</keepBorder>
  </theme>
  <desktops>
    <number>1</number>
  </desktops>
  <applications/>
</openbox_config>
)";

} // namespace

OpenboxProcess::OpenboxProcess(const QProcessEnvironment& environment)
    : _environment(environment) {
    // Merging puts standard error into the same stream, so _output also holds openbox's error
    // messages.
    _process.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&_process, &QProcess::readyRead,
                     [this] { _output += QString::fromLocal8Bit(_process.readAll()); });
}

OpenboxProcess::~OpenboxProcess() {
    // Ends the process while the directory it uses and the strings its output handler writes still
    // exist.
    stop();
}

QString OpenboxProcess::unavailable() {
    return QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty()
               ? QStringLiteral("openbox is not installed (package openbox)")
               : QString();
}

bool OpenboxProcess::start() {
    if (const QString missing = unavailable(); !missing.isEmpty()) {
        return fail(missing);
    }
    // A new directory for each start means that a marker left by an earlier run cannot be taken
    // for this one's.
    _directory = std::make_unique<QTemporaryDir>();
    const QString configuration = _directory->filePath(QStringLiteral("rc.xml"));
    QFile file(configuration);
    if (!_directory->isValid() || !file.open(QIODevice::WriteOnly) ||
        file.write(kConfiguration) != static_cast<qint64>(std::strlen(kConfiguration))) {
        return fail(QStringLiteral("cannot write the openbox configuration"));
    }
    // Closing flushes QFile's buffer, so the whole configuration is on disk before openbox reads
    // it.
    file.close();
    const QString startedFile = _directory->filePath(QStringLiteral("started"));
    QProcessEnvironment environment = _environment;
    // Its menus and session files stay in the temporary directory too.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), _directory->path());
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), _directory->path());
    _process.setProcessEnvironment(environment);
    // openbox runs the --startup command once it is up, so the file that touch creates signals
    // that point.
    _process.start(QStringLiteral("openbox"),
                   {QStringLiteral("--sm-disable"), QStringLiteral("--config-file"), configuration,
                    QStringLiteral("--startup"), QStringLiteral("touch ") + startedFile});
    if (!_process.waitForStarted()) {
        return fail(QStringLiteral("openbox did not start: ") + _process.errorString());
    }
    // The wait also ends when the process exits, so a crash is reported at once instead of after
    // 20 seconds; the second isRunning tells that case from success.
    if (!waitUntil([&] { return QFile::exists(startedFile) || !isRunning(); }, kStartTimeout) ||
        !isRunning()) {
        return fail(QStringLiteral("openbox did not finish starting"));
    }
    if (!managesScreen()) {
        return fail(QStringLiteral("openbox did not take over the screen"));
    }
    // Events that reached openbox while it was starting may wait in its
    // queue until the next one arrives: one more makes it take them in.
    return wake() || fail(QStringLiteral("cannot reach the X server"));
}

void OpenboxProcess::stop() {
    if (!isRunning()) {
        return;
    }
    _process.terminate();
    if (!_process.waitForFinished(kStopTimeoutMs)) {
        // Reached when openbox has not exited within the timeout after the polite request; kill
        // cannot be ignored.
        _process.kill();
        _process.waitForFinished(kStopTimeoutMs);
    }
}

bool OpenboxProcess::isRunning() const {
    // A process that is still starting counts as running, so stop acts on it too.
    return _process.state() != QProcess::NotRunning;
}

QString OpenboxProcess::errorString() const {
    return _errorString;
}

// Returns false so that callers can record the reason and leave in one statement, as in "return
// fail(missing)".
bool OpenboxProcess::fail(const QString& reason) {
    _errorString = reason + (_output.isEmpty() ? QString() : QStringLiteral("\n") + _output);
    return false;
}

bool OpenboxProcess::managesScreen() const {
    const RootConnection x(_environment.value(QStringLiteral("DISPLAY")));
    if (!x.ok()) {
        return false;
    }
    xcb_get_property_reply_t* check = xcb_get_property_reply(
        x.connection,
        xcb_get_property(x.connection, 0, x.root, x.atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1),
        nullptr);
    // One window ID is 32 bits, so 4 bytes mean the property is set with the type WINDOW; if it is
    // absent or has another type, the length is 0.
    const bool managed = check != nullptr && xcb_get_property_value_length(check) == 4;
    std::free(check);
    return managed;
}

// Any change of a root window property reaches the window manager.
bool OpenboxProcess::wake() const {
    const RootConnection x(_environment.value(QStringLiteral("DISPLAY")));
    if (!x.ok()) {
        return false;
    }
    // Appending zero bytes leaves the value as it was, yet the server still sends a PropertyNotify
    // event. The checked form waits for the server's verdict, so the change has been processed
    // before the connection closes.
    xcb_generic_error_t* error = xcb_request_check(
        x.connection, xcb_change_property_checked(x.connection, XCB_PROP_MODE_APPEND, x.root,
                                                  x.atom("_ZIB_TEST_WAKE"), XCB_ATOM_STRING, 8, 0, nullptr));
    std::free(error);
    return error == nullptr;
}

} // namespace zibtest
