/*
 * Runs a private X server as a child process for tests, either Xvfb or Xorg with the dummy video
 * driver, then resizes its screen and reads back its pixels over xcb. Both start methods prepare a
 * program and arguments and hand them to one launch step, which learns the display number and
 * waits until a client can connect. That number outlives the process, so a restart returns on the
 * same display, and a bound socket keeps it reserved after a kill. Screen operations open their
 * own short connection. Failures pass through one helper that records the reason with the end of
 * the server's log.
 */
#include "tests/support/x_server.h"

#include "tests/support/wait_until.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

namespace zibtest {
namespace {

// Owns a reply or error that xcb allocated with malloc.
template <typename T>
using XcbPointer = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
XcbPointer<T> owned(T* pointer) {
    // A null pointer is fine here: unique_ptr does not call its deleter for null, and the callers
    // test the result to see whether the request failed.
    return XcbPointer<T>(pointer, &std::free);
}

// A client connection to display, closed when it goes.
class Connection {
public:
    // xcb_connect returns an object even when it fails, so the destructor can disconnect
    // unconditionally and failure shows up in ok(). It also writes the screen number parsed from
    // the display name, which is why _screenNumber must stay declared before _connection: in the
    // other order its initialiser would reset the value to 0 afterwards.
    explicit Connection(const QString& display)
        : _connection(xcb_connect(display.toLocal8Bit().constData(), &_screenNumber)) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { xcb_disconnect(_connection); }

    bool ok() const { return xcb_connection_has_error(_connection) == 0; }
    xcb_connection_t* get() const { return _connection; }
    const xcb_setup_t* setup() const { return xcb_get_setup(_connection); }
    // Steps from the first root to the screen named by the display string, and gives null if the
    // server has fewer screens. The result points into the connection's setup data, so it is valid
    // only while this object lives, and its sizes are those at connection time.
    xcb_screen_t* screen() const {
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup());
        for (int i = 0; i < _screenNumber && screens.rem > 0; ++i) {
            xcb_screen_next(&screens);
        }
        return screens.rem > 0 ? screens.data : nullptr;
    }

private:
    int _screenNumber = 0;
    xcb_connection_t* _connection;
};

// The probe connection closes again at the end of the statement. Both start methods pass -noreset,
// so losing this possibly last client does not make the server reset.
bool canConnect(const QString& display) {
    return Connection(display).ok();
}

// Text that ends in a newline has an empty last line, and that one counts: "a\nb\n" with a count
// of 2 gives "b\n".
QString lastLines(const QString& text, int count) {
    QStringList lines = text.split(QLatin1Char('\n'));
    if (lines.size() > count) {
        lines = lines.mid(lines.size() - count);
    }
    return lines.join(QLatin1Char('\n'));
}

QString findXorg() {
    // The server itself rather than the /usr/bin/Xorg script, which may hand
    // over to a set-uid wrapper that only lets console users in.
    const QString direct = QStringLiteral("/usr/lib/xorg/Xorg");
    if (QFileInfo(direct).isExecutable()) {
        return direct;
    }
    return QStandardPaths::findExecutable(QStringLiteral("Xorg"));
}

QString findDummyDriver() {
    for (const char* directory : {"/usr/lib/xorg/modules/drivers", "/usr/lib64/xorg/modules/drivers",
                                  "/usr/lib/x86_64-linux-gnu/xorg/modules/drivers"}) {
        const QString path = QString::fromLatin1(directory) + QStringLiteral("/dummy_drv.so");
        if (QFileInfo::exists(path)) {
            return path;
        }
    }
    return {};
}

// Standard 60 Hz timings; the dummy driver only checks them against the
// monitor's ranges. The first mode is the one the server starts in.
struct DummyMode {
    QSize size;
    // Pixel clock in MHz, four horizontal and four vertical timings, then the sync flags. For the
    // first mode 148.50 MHz / (2200 * 1125) gives 60 Hz, and 148.50 MHz / 2200 gives 67.5 kHz;
    // both must lie within the VertRefresh and HorizSync ranges of the configuration below.
    const char* modeline;
};
const DummyMode kDummyModes[] = {
    {{1920, 1080}, "148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync"},
    {{1280, 720}, "74.25 1280 1390 1430 1650 720 725 730 750 +hsync +vsync"},
    {{1366, 768}, "85.50 1366 1436 1579 1792 768 771 774 798 +hsync +vsync"},
};

// Builds the whole xorg.conf from kDummyModes, so a mode added there reaches the Modeline entries,
// the Modes list and the Virtual size together. Virtual takes the largest width and the largest
// height separately, here 1920 1080, because the screen cannot grow beyond it later.
QByteArray dummyXorgConfig() {
    QByteArray modelines;
    QByteArray names;
    int maxWidth = 0;
    int maxHeight = 0;
    for (const DummyMode& mode : kDummyModes) {
        // The quotes are part of the name. The Modes line has to repeat the Modeline's name
        // exactly, or the server would not find the timing.
        const QByteArray name =
            '"' + QByteArray::number(mode.size.width()) + 'x' + QByteArray::number(mode.size.height()) + '"';
        modelines += "    Modeline " + name + ' ' + mode.modeline + '\n';
        names += ' ' + name;
        maxWidth = std::max(maxWidth, mode.size.width());
        maxHeight = std::max(maxHeight, mode.size.height());
    }
    // No input devices are added (the tests inject input with XTEST) and no
    // virtual terminal is switched to.
    return "Section \"ServerFlags\"\n"
           "    Option \"AutoAddDevices\" \"false\"\n"
           "    Option \"AutoEnableDevices\" \"false\"\n"
           "    Option \"AutoAddGPU\" \"false\"\n"
           "    Option \"DontVTSwitch\" \"true\"\n"
           "EndSection\n"
           "Section \"Device\"\n"
           "    Identifier \"dummy\"\n"
           "    Driver \"dummy\"\n"
           "    VideoRam 65536\n"
           "EndSection\n"
           "Section \"Monitor\"\n"
           "    Identifier \"monitor\"\n"
           "    HorizSync 5.0-1000.0\n"
           "    VertRefresh 5.0-200.0\n" +
           modelines +
           "EndSection\n"
           "Section \"Screen\"\n"
           "    Identifier \"screen\"\n"
           "    Device \"dummy\"\n"
           "    Monitor \"monitor\"\n"
           "    DefaultDepth 24\n"
           "    SubSection \"Display\"\n"
           "        Depth 24\n"
           "        Modes" +
           names +
           "\n"
           "        Virtual " +
           QByteArray::number(maxWidth) + ' ' + QByteArray::number(maxHeight) +
           "\n"
           "    EndSubSection\n"
           "EndSection\n";
}

// A short write counts as failure, as does the -1 that write returns on an error. The file is
// closed on return, so its contents are flushed before a server is started on it.
bool writeFile(const QString& path, const QByteArray& contents) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(contents) == contents.size();
}

} // namespace

// The channels stay apart because the server reports its display number on standard output, while
// standard error is collected as log text. Both handlers append, since the output may arrive in
// several pieces.
XServer::XServer() {
    _process.setProcessChannelMode(QProcess::SeparateChannels);
    QObject::connect(&_process, &QProcess::readyReadStandardOutput,
                     [this] { _stdout += _process.readAllStandardOutput(); });
    QObject::connect(&_process, &QProcess::readyReadStandardError,
                     [this] { _stderr += QString::fromLocal8Bit(_process.readAllStandardError()); });
}

// The order matters: stop() may fall back to kill(), which reserves the display number again, so
// the release has to follow it. The files are removed only if the lock still names this object's
// last server; another server may have taken the number since.
XServer::~XServer() {
    stop();
    releaseDisplayNumber();
    // A server that was killed and not started again leaves its lock file
    // and socket behind; later servers would take them for stale anyway, but
    // the test should not leave them.
    if (_displayNumber >= 0 && lockNames(_serverPid)) {
        QFile::remove(QStringLiteral("/tmp/.X11-unix/X%1").arg(_displayNumber));
        QFile::remove(lockFile());
    }
}

QString XServer::lockFile() const {
    return QStringLiteral("/tmp/.X%1-lock").arg(_displayNumber);
}

// The lock file holds the owner's process id as padded text, hence the trimming. Text that is not
// a number converts to 0, which the pid > 0 test keeps from counting as a match.
bool XServer::lockNames(qint64 pid) const {
    QFile lock(lockFile());
    return pid > 0 && lock.open(QIODevice::ReadOnly) && lock.readAll().trimmed().toLongLong() == pid;
}

bool XServer::startXvfb(int width, int height) {
    _program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (_program.isEmpty()) {
        return fail(QStringLiteral("Xvfb is not installed (package xvfb)"));
    }
    // Without this, log() would go on reading the file of an earlier Xorg start.
    _logFile.clear();
    // The display is left out of the stored arguments: a first start puts -displayfd before them
    // and a restart puts the known display there, with everything else unchanged.
    _arguments = QStringList{
        QStringLiteral("-screen"),   QStringLiteral("0"),   QStringLiteral("%1x%2x24").arg(width).arg(height),
        QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset"),
        QStringLiteral("-br")};
    for (const char* extension : {"DAMAGE", "MIT-SHM", "RANDR", "XFIXES", "XTEST", "MIT-SCREEN-SAVER"}) {
        _arguments << QStringLiteral("+extension") << QString::fromLatin1(extension);
    }
    // Descriptor 1 is standard output, which the constructor's handler collects and launch()
    // searches for the number.
    return launch({QStringLiteral("-displayfd"), QStringLiteral("1")});
}

// The sizes resize() can find on the dummy server, in configuration order, so the first is the
// size it starts with.
QList<QSize> XServer::dummyModes() {
    QList<QSize> sizes;
    for (const DummyMode& mode : kDummyModes) {
        sizes << mode.size;
    }
    return sizes;
}

// An empty result means that both the server and the driver were found; otherwise it is the reason
// to report.
QString XServer::dummyXorgUnavailable() {
    if (findXorg().isEmpty()) {
        return QStringLiteral("Xorg is not installed (package xserver-xorg-core)");
    }
    if (findDummyDriver().isEmpty()) {
        return QStringLiteral("the dummy video driver is not installed (package xserver-xorg-video-dummy)");
    }
    return {};
}

bool XServer::startDummyXorg() {
    if (const QString missing = dummyXorgUnavailable(); !missing.isEmpty()) {
        return fail(missing);
    }
    _program = findXorg();
    // The directory has to outlive this call, since restart() passes the same configuration path
    // again and log() reads the log file inside it. Assigning a new one deletes the directory of
    // an earlier start.
    _directory = std::make_unique<QTemporaryDir>();
    if (!_directory->isValid()) {
        return fail(QStringLiteral("cannot make a temporary directory"));
    }
    const QString config = _directory->filePath(QStringLiteral("xorg.conf"));
    // Xorg reads its configuration directories too; this one replaces
    // /etc/X11/xorg.conf.d, and a directory without a file counts as missing.
    const QString configDirectory = _directory->filePath(QStringLiteral("xorg.conf.d"));
    // The checks run left to right, so the directory exists before the placeholder file is written
    // into it.
    if (!writeFile(config, dummyXorgConfig()) || !QDir().mkpath(configDirectory) ||
        !writeFile(configDirectory + QStringLiteral("/00-none.conf"), "# everything is in xorg.conf\n")) {
        return fail(QStringLiteral("cannot write the Xorg configuration to %1").arg(_directory->path()));
    }
    _logFile = _directory->filePath(QStringLiteral("Xorg.log"));
    // A seat other than seat0 keeps Xorg away from the virtual terminals
    // and the console altogether, so it runs beside a real session (and
    // without one) and needs no privileges for a terminal.
    _arguments = QStringList{QStringLiteral("-config"),     config,
                             QStringLiteral("-configdir"),  configDirectory,
                             QStringLiteral("-seat"),       QStringLiteral("seat-zibtest"),
                             QStringLiteral("-logfile"),    _logFile,
                             QStringLiteral("-nolisten"),   QStringLiteral("tcp"),
                             QStringLiteral("-noreset"),    QStringLiteral("-br"),
                             QStringLiteral("-novtswitch"), QStringLiteral("-sharevts")};
    return launch({QStringLiteral("-displayfd"), QStringLiteral("1")});
}

// Starts _program with the display arguments in front of the stored ones and returns once a client
// can connect. With -displayfd the server picks a number and reports it; with a display such as
// ":5" the known number is kept and the first wait is skipped. If a wait fails, the process is
// stopped before the error is returned.
bool XServer::launch(const QStringList& displayArguments) {
    if (isRunning()) {
        return fail(QStringLiteral("the server on %1 is running already").arg(display()));
    }
    _errorString.clear();
    // Output of an earlier run must go, or its display number would match at once. The error
    // output is kept and only divided by a marker, so the log covers every start.
    _stdout.clear();
    if (!_stderr.isEmpty()) {
        _stderr += QStringLiteral("\n--- started again ---\n");
    }
    _process.start(_program, displayArguments + _arguments);
    if (!_process.waitForStarted(static_cast<int>(kStartTimeout.count()))) {
        return fail(QStringLiteral("cannot run %1: %2").arg(_program, _process.errorString()));
    }
    // Kept because QProcess forgets the id once the process ends, and the destructor still needs
    // it to recognise the lock file.
    _serverPid = _process.processId();
    if (_displayNumber < 0 || displayArguments.contains(QStringLiteral("-displayfd"))) {
        // The server writes its display number there once it listens.
        static const QRegularExpression kNumber(QStringLiteral("^(\\d+)$"),
                                                QRegularExpression::MultilineOption);
        // The wait also ends when the server exits, so a failed start is noticed without sitting
        // out the timeout. For that reason the match decides what happens next and the result of
        // waitUntil is ignored.
        QRegularExpressionMatch match;
        (void)waitUntil(
            [&] {
                match = kNumber.match(QString::fromLatin1(_stdout));
                return match.hasMatch() || _process.state() == QProcess::NotRunning;
            },
            kStartTimeout);
        if (!match.hasMatch()) {
            stop();
            return fail(QStringLiteral("%1 did not report a display number").arg(_program));
        }
        _displayNumber = match.captured(1).toInt();
    }
    // The process state is tested before the connection, and again after the wait: if this server
    // has died, a different one answering on the same display must not pass for it.
    if (!waitUntil([&] { return _process.state() == QProcess::NotRunning || canConnect(display()); },
                   kStartTimeout) ||
        _process.state() == QProcess::NotRunning) {
        stop();
        return fail(QStringLiteral("%1 on %2 does not let clients connect").arg(_program, display()));
    }
    return true;
}

// Brings the server back on the display it had, so clients can reconnect under the same name. The
// reserved socket is released after stop(), which may itself have reserved it through kill(), and
// before launch(), because the new server has to bind that name.
bool XServer::restart() {
    if (_displayNumber < 0 || _program.isEmpty()) {
        return fail(QStringLiteral("restart before a first start"));
    }
    stop();
    releaseDisplayNumber();
    return launch({display()});
}

// A process that is still starting counts as running too.
bool XServer::isRunning() const {
    return _process.state() != QProcess::NotRunning;
}

QString XServer::display() const {
    return _displayNumber < 0 ? QString() : QStringLiteral(":%1").arg(_displayNumber);
}

int XServer::displayNumber() const {
    return _displayNumber;
}

QProcessEnvironment XServer::environment() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display());
    // The private server needs no cookie, and a client must not take a
    // Wayland session of the user for its display.
    environment.remove(QStringLiteral("XAUTHORITY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return environment;
}

// Ends the server without letting it clean up, then reserves its display number until restart() or
// the destructor releases it. If the process is not running, nothing changes.
void XServer::kill() {
    if (_process.state() == QProcess::NotRunning) {
        return;
    }
    _process.kill();
    _process.waitForFinished(10000);
    // A server picking its display number takes the first whose listening
    // socket it can make; on Linux that includes the abstract name
    // "/tmp/.X11-unix/X<n>", which this process now holds instead.
    releaseDisplayNumber();
    // Close-on-exec keeps child processes from inheriting the descriptor. A restarted server that
    // held a copy would find its own socket name in use even after this process had closed it.
    const int held = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QStringLiteral("/tmp/.X11-unix/X%1").arg(_displayNumber).toLatin1();
    // An abstract name starts with a zero byte, which the zeroed address already has, so the text
    // goes in one byte later.
    std::memcpy(address.sun_path + 1, name.constData(), static_cast<std::size_t>(name.size()));
    // Every byte within the length belongs to an abstract name, so the length must end with the
    // text. For display 99 the name has 18 characters, which makes 2 + 1 + 18 = 21; passing the
    // size of the whole structure would bind a different name padded with zeros.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    // Failing to bind is not reported: the descriptor is closed and the number is simply not
    // reserved.
    if (held >= 0 && ::bind(held, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        _heldSocket = held;
    } else if (held >= 0) {
        ::close(held);
    }
}

// An abstract name vanishes with its last descriptor, so closing is enough and no file is left to
// remove. Resetting to -1 makes repeated calls harmless.
void XServer::releaseDisplayNumber() {
    if (_heldSocket >= 0) {
        ::close(_heldSocket);
        _heldSocket = -1;
    }
}

// Asks the server to terminate first, which lets it remove its lock file and socket itself. Only
// after ten seconds without an exit is it killed, and then kill() also reserves the display
// number.
void XServer::stop() {
    if (_process.state() != QProcess::NotRunning) {
        _process.terminate();
        if (!_process.waitForFinished(10000)) {
            kill();
        }
    }
}

// Switches the screen to a mode the server already offers; no new mode is created. It succeeds
// only if the root window reports the requested size afterwards.
bool XServer::resize(int width, int height) {
    Connection connection(display());
    if (!connection.ok() || connection.screen() == nullptr) {
        return fail(QStringLiteral("cannot connect to %1").arg(display()));
    }
    xcb_connection_t* c = connection.get();
    const xcb_screen_t* screen = connection.screen();
    const xcb_window_t root = screen->root;

    // Outputs and CRTCs exist from RandR 1.2 on. A null reply also covers a server without the
    // extension, as the error argument is null and the details are dropped.
    auto version = owned(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 2), nullptr));
    if (!version || (version->major_version == 1 && version->minor_version < 2)) {
        return fail(QStringLiteral("%1 has no RandR 1.2").arg(display()));
    }
    auto resources =
        owned(xcb_randr_get_screen_resources_reply(c, xcb_randr_get_screen_resources(c, root), nullptr));
    if (!resources) {
        return fail(QStringLiteral("cannot read the RandR screen resources"));
    }
    // These arrays lie inside the reply, so resources has to stay alive as long as they are read.
    const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_modes(resources.get());
    const int modeCount = xcb_randr_get_screen_resources_modes_length(resources.get());
    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_outputs(resources.get());
    const int outputCount = xcb_randr_get_screen_resources_outputs_length(resources.get());

    // The first connected output with a CRTC that offers a mode of this size.
    xcb_randr_output_t output = 0;
    xcb_randr_crtc_t crtc = 0;
    xcb_randr_mode_t mode = 0;
    // An id of 0 means none, so mode doubles as the flag that ends the search.
    for (int i = 0; i < outputCount && mode == 0; ++i) {
        auto info = owned(xcb_randr_get_output_info_reply(
            c, xcb_randr_get_output_info(c, outputs[i], resources->config_timestamp), nullptr));
        if (!info || info->connection != XCB_RANDR_CONNECTION_CONNECTED) {
            continue;
        }
        const xcb_randr_crtc_t* crtcs = xcb_randr_get_output_info_crtcs(info.get());
        // An output that is already lit keeps its CRTC; otherwise the first one it can use is
        // taken, or 0 if there is none, which rules the output out below.
        const xcb_randr_crtc_t candidateCrtc =
            info->crtc != 0 ? info->crtc
                            : (xcb_randr_get_output_info_crtcs_length(info.get()) > 0 ? crtcs[0] : 0);
        const xcb_randr_mode_t* outputModes = xcb_randr_get_output_info_modes(info.get());
        // An output lists mode ids only, and the sizes are looked up in the screen's mode table.
        // If several modes have the wanted size, the first in the output's own list wins.
        for (int m = 0; m < xcb_randr_get_output_info_modes_length(info.get()) && mode == 0; ++m) {
            for (int k = 0; k < modeCount; ++k) {
                if (modes[k].id == outputModes[m] && modes[k].width == width && modes[k].height == height &&
                    candidateCrtc != 0) {
                    output = outputs[i];
                    crtc = candidateCrtc;
                    mode = modes[k].id;
                    break;
                }
            }
        }
    }
    if (mode == 0) {
        return fail(
            QStringLiteral("no output of %1 offers a %2x%3 mode").arg(display()).arg(width).arg(height));
    }
    auto crtcInfo = owned(xcb_randr_get_crtc_info_reply(
        c, xcb_randr_get_crtc_info(c, crtc, resources->config_timestamp), nullptr));
    if (!crtcInfo) {
        return fail(QStringLiteral("cannot read the CRTC of the output"));
    }

    // The CRTC must fit into the screen at every step: grow the screen to
    // hold both sizes, switch the mode, then shrink it to the mode's size.
    // The physical size keeps the screen's dots per inch.
    const int currentWidth = screen->width_in_pixels;
    const int currentHeight = screen->height_in_pixels;
    // For example, 1920 pixels across 508 mm give about 0.2646 mm each, so a width of 1280 is sent
    // as 339 mm after rounding.
    const double millimetresPerPixelX = static_cast<double>(screen->width_in_millimeters) / currentWidth;
    const double millimetresPerPixelY = static_cast<double>(screen->height_in_millimeters) / currentHeight;
    // xcb_request_check waits for the server's answer, so each size change has taken effect or
    // failed before the next step. No error object means success.
    auto setScreenSize = [&](int w, int h) {
        auto error = owned(xcb_request_check(
            c, xcb_randr_set_screen_size_checked(c, root, static_cast<uint16_t>(w), static_cast<uint16_t>(h),
                                                 static_cast<uint32_t>(w * millimetresPerPixelX + 0.5),
                                                 static_cast<uint32_t>(h * millimetresPerPixelY + 0.5))));
        return !error;
    };
    // Going from 1920x1080 to 1280x720 the span equals the current size, so only the final shrink
    // is sent. In the other direction the screen grows first and the shrink is skipped.
    const int spanWidth = std::max(currentWidth, width);
    const int spanHeight = std::max(currentHeight, height);
    if ((spanWidth != currentWidth || spanHeight != currentHeight) && !setScreenSize(spanWidth, spanHeight)) {
        return fail(QStringLiteral("the server refused a %1x%2 screen").arg(spanWidth).arg(spanHeight));
    }
    // A refusal can come back as a status in an otherwise valid reply, for instance when the
    // configuration has changed since the timestamp was read, so both the reply and its status are
    // checked. The rotation is carried over from the CRTC's present state.
    auto set = owned(xcb_randr_set_crtc_config_reply(
        c,
        xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, resources->config_timestamp, 0, 0, mode,
                                  crtcInfo->rotation, 1, &output),
        nullptr));
    if (!set || set->status != XCB_RANDR_SET_CONFIG_SUCCESS) {
        return fail(QStringLiteral("the server refused the %1x%2 mode (status %3)")
                        .arg(width)
                        .arg(height)
                        .arg(set ? set->status : -1));
    }
    if ((spanWidth != width || spanHeight != height) && !setScreenSize(width, height)) {
        return fail(QStringLiteral("the server refused a %1x%2 screen").arg(width).arg(height));
    }
    return screenSize() == QSize(width, height) || fail(QStringLiteral("the screen is %1x%2 after the change")
                                                            .arg(screenSize().width())
                                                            .arg(screenSize().height()));
}

// A failure gives a default QSize, which is -1 by -1 and so counts as empty; grabRoot() relies on
// that.
QSize XServer::screenSize() const {
    Connection connection(display());
    if (!connection.ok() || connection.screen() == nullptr) {
        return {};
    }
    // The root window's geometry now, not the size at connection setup.
    auto geometry = owned(xcb_get_geometry_reply(
        connection.get(), xcb_get_geometry(connection.get(), connection.screen()->root), nullptr));
    return geometry ? QSize(geometry->width, geometry->height) : QSize();
}

// Copies the root window into 8-bit red, green and blue triples. The root visual supplies the
// colour masks, so the channel order is taken from the server instead of being assumed.
std::optional<RgbImage> XServer::grabRoot() {
    Connection connection(display());
    const xcb_screen_t* screen = connection.ok() ? connection.screen() : nullptr;
    if (screen == nullptr) {
        fail(QStringLiteral("cannot connect to %1").arg(display()));
        return std::nullopt;
    }
    xcb_connection_t* c = connection.get();
    const QSize size = screenSize();
    const xcb_visualtype_t* visual = nullptr;
    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem > 0 && visual == nullptr;
         xcb_depth_next(&depths)) {
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
             xcb_visualtype_next(&visuals)) {
            // The visual belongs to the connection's setup data and is used until the last pixel,
            // so connection must stay open through the loop.
            if (visuals.data->visual_id == screen->root_visual) {
                visual = visuals.data;
                break;
            }
        }
    }
    if (visual == nullptr || size.isEmpty()) {
        fail(QStringLiteral("cannot find the root window's visual or size"));
        return std::nullopt;
    }
    auto image = owned(xcb_get_image_reply(c,
                                           xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0,
                                                         static_cast<uint16_t>(size.width()),
                                                         static_cast<uint16_t>(size.height()), ~0u),
                                           nullptr));
    if (!image) {
        fail(QStringLiteral("GetImage of the root window failed"));
        return std::nullopt;
    }
    const int length = xcb_get_image_data_length(image.get());
    // The height is not zero, because an empty size was turned away above. A 1366x768 image of
    // 4196352 bytes gives 5464 bytes a row, exactly 1366 * 4; rows packed at three bytes a pixel
    // would come out shorter and be refused.
    const int stride = length / size.height();
    if (stride < size.width() * 4 || connection.setup()->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        fail(QStringLiteral("the root window's pixels are not 32-bit little-endian words"));
        return std::nullopt;
    }
    // Moves the masked bits down to bit 0, then scales them to eight bits. Mask 0xff0000 shifts by
    // 16 and keeps the value; a ten-bit 1023 becomes 255 by dropping two bits; a five-bit 31
    // becomes 248, as the low bits are filled with zeros.
    auto channel = [](uint32_t pixel, uint32_t mask) {
        const uint32_t value = (pixel & mask) >> std::countr_zero(mask);
        const int bits = std::popcount(mask);
        return static_cast<uint8_t>(bits >= 8 ? value >> (bits - 8) : value << (8 - bits));
    };
    const uint8_t* data = xcb_get_image_data(image.get());
    RgbImage result;
    result.width = size.width();
    result.height = size.height();
    result.pixels.resize(static_cast<size_t>(result.stride()) * static_cast<size_t>(result.height));
    for (int y = 0; y < result.height; ++y) {
        const uint8_t* in = data + static_cast<ptrdiff_t>(y) * stride;
        uint8_t* out = result.pixels.data() + static_cast<ptrdiff_t>(y) * result.stride();
        for (int x = 0; x < result.width; ++x, in += 4, out += 3) {
            // Bytes 30 20 10 00 (hex) form the pixel 0x00102030, whose red is 0x10 under mask
            // 0xff0000. The top byte is cast first because shifting it by 24 as an int could run
            // into the sign bit.
            const uint32_t pixel = in[0] | in[1] << 8 | in[2] << 16 | static_cast<uint32_t>(in[3]) << 24;
            out[0] = channel(pixel, visual->red_mask);
            out[1] = channel(pixel, visual->green_mask);
            out[2] = channel(pixel, visual->blue_mask);
        }
    }
    return result;
}

QString XServer::errorString() const {
    return _errorString;
}

// Joins the error output of all starts with the present contents of the Xorg log file, read anew
// on each call. A log file that cannot be opened is left out.
QString XServer::log() const {
    QString text = _stderr;
    if (!_logFile.isEmpty()) {
        QFile file(_logFile);
        if (file.open(QIODevice::ReadOnly)) {
            text += QStringLiteral("\n--- %1 ---\n").arg(_logFile) + QString::fromLocal8Bit(file.readAll());
        }
    }
    return text;
}

// Returns false every time, so callers can record the reason and return in one statement. Up to 25
// lines of log follow the reason, unless they are blank.
bool XServer::fail(const QString& reason) {
    _errorString = reason;
    const QString tail = lastLines(log(), 25);
    if (!tail.trimmed().isEmpty()) {
        _errorString += QStringLiteral("\n--- end of the server's log ---\n") + tail;
    }
    return false;
}

} // namespace zibtest
