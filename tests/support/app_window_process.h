#pragma once

#include "tests/support/x_client_process.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace zibtest {

// Runs zib_x_app_window (tests/support/x_app_window.cpp) on a test's X
// server: an application whose windows carry the properties a test chooses.
// Each call returns once the X server has carried the command out. A test
// target that uses it calls zib_test_uses_x_app_window(<target>) in CMake,
// which builds the program and defines ZIB_X_APP_WINDOW_BINARY.
//
//   AppWindowProcess app(server.environment());
//   ASSERT_TRUE(app.start()) << app.errorOutput();
//   const auto window = app.open("class=Editor title=notes size=400x300");
class AppWindowProcess : private XClientProcess {
public:
#ifdef ZIB_X_APP_WINDOW_BINARY
    static QString defaultBinary() {
        return QStringLiteral(ZIB_X_APP_WINDOW_BINARY);
    }
#else
    static QString defaultBinary() {
        return QStringLiteral("zib_x_app_window");
    }
#endif

    // environment: the X server's (XServer::environment(), with DISPLAY).
    explicit AppWindowProcess(const QProcessEnvironment& environment, QString binary = defaultBinary())
        : XClientProcess(environment, std::move(binary)) {}

    using XClientProcess::errorOutput;
    using XClientProcess::lastAnswer;
    using XClientProcess::pid;
    using XClientProcess::quit;
    using XClientProcess::start;

    // Sends one command line and waits for its answer; true when it starts with "ok".
    bool send(const QString& command, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return ask(command, timeout).startsWith(QLatin1String("ok"));
    }

    // Opens the windows the options describe (see the program's commands);
    // their ids, or none when the program refused.
    std::vector<std::uint32_t> openAll(const QString& options) {
        std::vector<std::uint32_t> ids;
        if (send(QStringLiteral("open ") + options)) {
            for (const QString& id : lastAnswer().split(QLatin1Char(' '), Qt::SkipEmptyParts).mid(1)) {
                ids.push_back(id.toUInt());
            }
        }
        return ids;
    }
    std::optional<std::uint32_t> open(const QString& options) {
        const std::vector<std::uint32_t> ids = openAll(options);
        return ids.size() == 1 ? std::optional(ids.front()) : std::nullopt;
    }

    bool setIcon(std::uint32_t window, const QString& entries) {
        return send(QStringLiteral("icon %1 %2").arg(window).arg(entries));
    }
    bool minimize(std::uint32_t window) {
        return send(QStringLiteral("minimize %1").arg(window));
    }
    // Sets the cursor shown over the window: "arrow", "ibeam" or "argb".
    bool setCursor(std::uint32_t window, const QString& kind) {
        return send(QStringLiteral("cursor %1 %2").arg(window).arg(kind));
    }
    // Moves the pointer to (x, y) inside the window.
    bool movePointer(std::uint32_t window, int x, int y) {
        return send(QStringLiteral("pointer %1 %2 %3").arg(window).arg(x).arg(y));
    }
    // The root's _NET_ACTIVE_WINDOW; none when the program could not answer.
    std::optional<std::uint32_t> activeWindow() {
        if (!send(QStringLiteral("active"))) {
            return std::nullopt;
        }
        return lastAnswer().section(QLatin1Char(' '), 1, 1).toUInt();
    }
    // Window's inside on the root window: x, y, width, height.
    std::optional<std::array<int, 4>> geometry(std::uint32_t window) {
        if (!send(QStringLiteral("geometry %1").arg(window))) {
            return std::nullopt;
        }
        const QStringList words = lastAnswer().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.size() != 5) {
            return std::nullopt;
        }
        return std::array<int, 4>{words[1].toInt(), words[2].toInt(), words[3].toInt(), words[4].toInt()};
    }
    bool close(std::uint32_t window) {
        return send(QStringLiteral("close %1").arg(window));
    }
    // Writes this program's windows as the root's _NET_CLIENT_LIST.
    bool publishClientList() {
        return send(QStringLiteral("clientlist"));
    }
};

} // namespace zibtest
