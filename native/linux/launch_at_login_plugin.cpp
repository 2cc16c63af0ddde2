#include "native/linux/launch_at_login_plugin.h"

#include "app/core/atomic_file.h"
#include "app/core/log_service.h"
#include "native/linux/autostart_entry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace zib::native {

namespace {

constexpr mode_t kEntryMode = 0644;
constexpr mode_t kFolderMode = 0700;
// Far above any entry we write; a larger file is not ours and is not read.
constexpr qint64 kMaxEntryBytes = 64 * 1024;

const QString kInvalidArguments = QStringLiteral("INVALID_ARGS");
const QString kEnabledRequirement = QStringLiteral("Expected 'enabled' bool");

void launchLog(const QString& message) {
    hlog(QStringLiteral("[LaunchAtLogin] ") + message);
}

QString systemError(const QString& what, const QString& path) {
    return what + QLatin1Char(' ') + path + QStringLiteral(": ") +
           QString::fromLocal8Bit(std::strerror(errno));
}

// Creates folder and its missing parents with mode 0700; existing folders
// keep their modes. False (errno set) when one cannot be made.
bool makeFolder(const QString& folder) {
    if (QFileInfo(folder).isDir()) {
        return true;
    }
    if (!makeFolder(QFileInfo(folder).absolutePath())) {
        return false;
    }
    if (::mkdir(QFile::encodeName(folder).constData(), kFolderMode) == 0) {
        return true;
    }
    const int error = errno;
    if (error == EEXIST && QFileInfo(folder).isDir()) {
        return true; // made meanwhile
    }
    errno = error == EEXIST ? ENOTDIR : error;
    return false;
}

// The content of the regular file at path, which this user owns and which
// is at most kMaxEntryBytes; nullopt for anything else. Opened without
// following a link and checked through the descriptor, so the file checked
// is the file read.
std::optional<QByteArray> readOwnEntry(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<QByteArray> content;
    struct stat st {};
    QFile file;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        // One byte more than allowed tells a file that grew past the limit.
        QByteArray bytes = file.read(kMaxEntryBytes + 1);
        if (file.error() == QFileDevice::NoError && bytes.size() <= kMaxEntryBytes) {
            content = std::move(bytes);
        }
    }
    ::close(fd);
    return content;
}

QString userConfigFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
}

} // namespace

void LaunchAtLoginPlugin::registerWith(ChannelRegistry& registrar) {
    registerWith(registrar, userConfigFolder(), QCoreApplication::applicationFilePath());
}

std::shared_ptr<LaunchAtLoginPlugin>
LaunchAtLoginPlugin::registerWith(ChannelRegistry& registrar, QString configFolder, QString programPath) {
    auto instance = std::make_shared<LaunchAtLoginPlugin>(std::move(configFolder), std::move(programPath));
    registrar.setHandler(
        kChannelName, ChannelSide::native,
        [instance](const MethodCall& call, const MethodResult& result) { instance->handle(call, result); });
    return instance;
}

LaunchAtLoginPlugin::LaunchAtLoginPlugin(QString configFolder, QString programPath)
    : _autostartFolder(QDir(configFolder).filePath(QStringLiteral("autostart")))
    , _programPath(std::move(programPath)) {}

void LaunchAtLoginPlugin::handle(const MethodCall& call, const MethodResult& result) {
    if (call.method == QLatin1String("isSupported")) {
        result.success(true);
    } else if (call.method == QLatin1String("isEnabled")) {
        result.success(isEnabled());
    } else if (call.method == QLatin1String("setEnabled")) {
        const ChannelValue& arguments = call.arguments;
        const auto enabled = arguments.is_object() ? arguments.find("enabled") : arguments.end();
        if (!arguments.is_object() || enabled == arguments.end() || !enabled->is_boolean()) {
            result.error(kInvalidArguments, kEnabledRequirement, arguments);
            return;
        }
        result.success(setLaunchAtLogin(enabled->get<bool>()));
    } else {
        result.notImplemented();
    }
}

QString LaunchAtLoginPlugin::entryPath() const {
    return QDir(_autostartFolder).filePath(kAutostartEntryName);
}

bool LaunchAtLoginPlugin::isEnabled() const {
    const std::optional<QString> programLine = autostartProgramLine(_programPath);
    const std::optional<QByteArray> entry = programLine ? readOwnEntry(entryPath()) : std::nullopt;
    return entry && isEnabledEntryFor(*entry, *programLine);
}

bool LaunchAtLoginPlugin::setLaunchAtLogin(bool enabled) {
    return enabled ? writeEntry() : removeEntry();
}

bool LaunchAtLoginPlugin::writeEntry() {
    const std::optional<QString> programLine = autostartProgramLine(_programPath);
    QString failure;
    if (!programLine) {
        failure = QStringLiteral("the program path cannot be written in an autostart entry: ") + _programPath;
    } else if (!makeFolder(_autostartFolder)) {
        failure = systemError(QStringLiteral("could not create"), _autostartFolder);
    } else {
        removeStaleTemporaries(entryPath());
        // Renamed into place: a link left at the entry's name is replaced,
        // never written through.
        if (!writeFileAtomically(entryPath(), autostartEntryText(*programLine), kEntryMode)) {
            failure = systemError(QStringLiteral("could not write"), entryPath());
        }
    }
    if (!failure.isEmpty()) {
        launchLog(QStringLiteral("Failed to set launch at login: ") + failure);
        return false;
    }
    launchLog(QStringLiteral("Registered for launch at login"));
    return true;
}

bool LaunchAtLoginPlugin::removeEntry() {
    // A link is removed itself, not what it points to.
    if (::unlink(QFile::encodeName(entryPath()).constData()) != 0 && errno != ENOENT) {
        launchLog(QStringLiteral("Failed to set launch at login: ") +
                  systemError(QStringLiteral("could not remove"), entryPath()));
        return false;
    }
    launchLog(QStringLiteral("Unregistered from launch at login"));
    return true;
}

} // namespace zib::native
