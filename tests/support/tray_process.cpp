/*
 * Runs a tint2 process for a test and reports when its tray is usable. start() writes the
 * configuration, launches the program, then polls the X server through ownsTray() while the event
 * loop also collects the program's output for the error text. The X server is asked because a
 * started process need not have its tray ready yet. stop() ends the process and also runs from the
 * destructor.
 */
#include "tests/support/tray_process.h"

#include "tests/support/root_connection.h"
#include "tests/support/wait_until.h"

#include <QFile>
#include <QStandardPaths>
#include <cstdlib>

namespace zibtest {

namespace {

constexpr std::chrono::seconds kStartTimeout{20};
constexpr int kStopTimeoutMs = 10000;

// One panel along the bottom with nothing but the tray; icons 22 pixels. It
// reserves no room: windows may still cover the whole screen.
constexpr char kConfiguration[] = R"(panel_items = S
panel_size = 100% 30
panel_position = bottom center horizontal
panel_layer = bottom
strut_policy = none
systray_padding = 4 4 4
systray_icon_size = 22
systray_sort = ascending
)";

} // namespace

TrayProcess::TrayProcess(const QProcessEnvironment& environment)
    : _environment(environment) {
    // Merged, so that what tint2 writes to standard error also reaches _output and start()'s error
    // text.
    _process.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&_process, &QProcess::readyRead,
                     [this] { _output += QString::fromLocal8Bit(_process.readAll()); });
}

TrayProcess::~TrayProcess() {
    // Runs before any member is destroyed, so the temporary directory still exists while tint2
    // shuts down.
    stop();
}

QString TrayProcess::unavailable() {
    return QStandardPaths::findExecutable(QStringLiteral("tint2")).isEmpty()
               ? QStringLiteral("tint2 is not installed (package tint2)")
               : QString();
}

bool TrayProcess::start() {
    if (const QString missing = unavailable(); !missing.isEmpty()) {
        _errorString = missing;
        return false;
    }
    _directory = std::make_unique<QTemporaryDir>();
    const QString configuration = _directory->filePath(QStringLiteral("tint2rc"));
    QFile file(configuration);
    if (!_directory->isValid() || !file.open(QIODevice::WriteOnly) || file.write(kConfiguration) < 0) {
        _errorString = QStringLiteral("cannot write the tint2 configuration");
        return false;
    }
    // Closing flushes QFile's buffer; tint2 could otherwise read an incomplete configuration.
    file.close();
    // A copy: ownsTray() keeps reading DISPLAY from _environment.
    QProcessEnvironment environment = _environment;
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), _directory->path());
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), _directory->path());
    _process.setProcessEnvironment(environment);
    _process.start(QStringLiteral("tint2"), {QStringLiteral("-c"), configuration});
    // The wait also ends when tint2 exits, so an early exit fails without using up the 20 seconds;
    // hence the second ownsTray() call.
    if (!_process.waitForStarted() ||
        !waitUntil([&] { return ownsTray() || _process.state() == QProcess::NotRunning; }, kStartTimeout) ||
        !ownsTray()) {
        _errorString = QStringLiteral("tint2 did not take the tray: ") + _output;
        return false;
    }
    return true;
}

void TrayProcess::stop() {
    if (_process.state() == QProcess::NotRunning) {
        return;
    }
    _process.terminate();
    // Each wait has its own limit, so stopping can block for up to 20 seconds (10000 ms twice).
    if (!_process.waitForFinished(kStopTimeoutMs)) {
        _process.kill();
        _process.waitForFinished(kStopTimeoutMs);
    }
}

QString TrayProcess::errorString() const {
    return _errorString;
}

bool TrayProcess::ownsTray() const {
    const RootConnection x(_environment.value(QStringLiteral("DISPLAY")));
    if (!x.ok()) {
        return false;
    }
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
        x.connection, xcb_get_selection_owner(x.connection, x.atom("_NET_SYSTEM_TRAY_S0")), nullptr);
    // A failed request gives a null reply, which counts as not owned.
    const bool owned = owner != nullptr && owner->owner != XCB_NONE;
    std::free(owner);
    return owned;
}

} // namespace zibtest
