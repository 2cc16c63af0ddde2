/*
 * Runs the phone's desktop commands, each a coroutine that opens a DesktopSession, does its work
 * over it and returns 0 for success or 1 for failure. A null session ends a command at once with
 * 1; after that, a command closes the session before it returns, through closeWith or, in
 * screenshot, before it looks at the outcome. Commands that ask the host for something send first,
 * then wait for the effect, either as a matching message or by polling the session's state with
 * waitFor. Results go out through say and failures through fail.
 */
#include "tools/phone/desktop_messages.h"
#include "tools/phone/desktop_session.h"
#include "tools/phone/phone_commands.h"
#include "tools/phone/phone_output.h"
#include "tools/phone/phone_wait.h"
#include "tools/phone/signal_pipe.h"

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QImage>
#include <cmath>

namespace zibphone {

using nlohmann::json;
using zib::protocol::WindowBounds;

namespace {

// How close a window's bounds must come to the region a fit asked for: the
// window manager places frames on whole pixels and may keep a window's
// minimum size, so a little over a pixel of a large screen.
constexpr double kFitTolerance = 0.01;

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

// Three decimals are finer than kFitTolerance, so a window that misses its region by just over
// 0.01 still prints differently from it: 0.5 shows as 0.500 and 0.512 as 0.512.
QString fraction(double value) {
    return QString::number(value, 'f', 3);
}

QString describeBounds(const std::optional<WindowBounds>& bounds) {
    if (!bounds) {
        return QStringLiteral("(no bounds)");
    }
    return QStringLiteral("%1,%2 %3x%4")
        .arg(fraction(bounds->x), fraction(bounds->y), fraction(bounds->width), fraction(bounds->height));
}

bool near(const std::optional<WindowBounds>& bounds, const WindowBounds& region) {
    return bounds && std::abs(bounds->x - region.x) <= kFitTolerance &&
           std::abs(bounds->y - region.y) <= kFitTolerance &&
           std::abs(bounds->width - region.width) <= kFitTolerance &&
           std::abs(bounds->height - region.height) <= kFitTolerance;
}

// Gives nullopt both when no list has arrived and when the list lacks the id, so a caller can poll
// it from the start. The match is returned as a copy, which does not depend on the list that
// windowsOf built.
std::optional<zib::protocol::WindowInfo> windowIn(const std::optional<json>& list, const std::string& id) {
    if (!list) {
        return std::nullopt;
    }
    for (auto& window : windowsOf(*list)) {
        if (window.id == id) {
            return window;
        }
    }
    return std::nullopt;
}

// Holds only a reference to the session, so callers await it directly while their own frame still
// owns the session. The status passes through unchanged, which lets a command close and return in
// one statement.
QCoro::Task<int> closeWith(DesktopSession& session, int status) {
    auto leaving = session.close();
    co_await leaving;
    co_return status;
}

} // namespace

QCoro::Task<int> screenshot(PhoneState& state, QString serverUrl, std::chrono::milliseconds timeout, QString file,
                            std::uint64_t waitFrames) {
    auto opening = DesktopSession::open(state, serverUrl, timeout);
    const auto session = co_await opening;
    if (!session) {
        co_return 1;
    }
    PhoneConnection* connection = &session->connection();
    // With waitFrames at 0 the condition holds at once, perhaps before a picture exists; the check
    // for empty rgb below covers that case.
    auto decoding =
        waitFor([connection, waitFrames] { return connection->decodedVideoFrames() >= waitFrames; }, timeout);
    const bool decoded = co_await decoding;
    // Picture and frame count are taken while the session is still open, because the checks and
    // the error message below need them after it is closed.
    const zib::rtc::DecodedPicture picture = connection->latestVideoPicture();
    const std::uint64_t frames = connection->decodedVideoFrames();
    auto leaving = session->close();
    co_await leaving;
    if (!decoded || picture.rgb.empty()) {
        co_return fail(QStringLiteral("no picture from the host: %1 of %2 video frame(s) decoded")
                           .arg(frames)
                           .arg(waitFrames));
    }
    // QImage only wraps the pixel buffer, so picture must stay alive until the save is done. The
    // row length is given because the rows are packed, while QImage otherwise expects rows padded
    // to 4 bytes: at width 1366 a row has 4098 bytes, not 4100.
    const QImage image(picture.rgb.data(), picture.width, picture.height, picture.width * 3, QImage::Format_RGB888);
    if (!image.save(file, "PNG")) {
        co_return fail(QStringLiteral("cannot write %1").arg(file));
    }
    say(QStringLiteral("saved %1 (%2x%3)").arg(file).arg(picture.width).arg(picture.height));
    co_return 0;
}

QCoro::Task<int> sendInput(PhoneState& state, QString serverUrl, std::chrono::milliseconds timeout,
                           std::vector<json> messages) {
    auto opening = DesktopSession::open(state, serverUrl, timeout);
    const auto session = co_await opening;
    if (!session) {
        co_return 1;
    }
    // Messages go out in order and the first failed send stops the rest. An empty list is no
    // error: the command still settles and reports 0 messages.
    for (const json& message : messages) {
        if (!session->send(message)) {
            co_return co_await closeWith(*session, 1);
        }
    }
    // Success is reported only after the host's confirmation, not merely after the messages were
    // handed to the session.
    auto settling = session->settle(timeout);
    if (!co_await settling) {
        fail(QStringLiteral("the host did not confirm the input in time"));
        co_return co_await closeWith(*session, 1);
    }
    say(QStringLiteral("sent %1 message(s)").arg(messages.size()));
    co_return co_await closeWith(*session, 0);
}

QCoro::Task<int> windows(PhoneState& state, QString serverUrl, std::chrono::milliseconds timeout) {
    auto opening = DesktopSession::open(state, serverUrl, timeout);
    const auto session = co_await opening;
    if (!session) {
        co_return 1;
    }
    // The list is not requested here; the wait ends when the session has received one.
    auto listing = waitFor([listed = session.get()] { return listed->windowList().has_value(); }, timeout);
    if (!co_await listing) {
        fail(QStringLiteral("no window list from the host: it lists windows when it has some"));
        co_return co_await closeWith(*session, 1);
    }
    const json list = *session->windowList();
    const std::string focused = list.value("focusedWindowId", std::string());
    for (const auto& window : windowsOf(list)) {
        // One arg call with all the texts fills the placeholders in a single pass, so a window
        // title that itself contains "%5" is printed as it is. Chained calls would replace it with
        // a later value.
        say(QStringLiteral("%1%2  %3  \"%4\"  %5%6")
                .arg(text(window.id), window.id == focused ? QStringLiteral(" *") : QString(), text(window.appName),
                     text(window.title), describeBounds(window.bounds),
                     window.isOnStreamingDisplay ? QString() : QStringLiteral("  (another display)")));
    }
    co_return co_await closeWith(*session, 0);
}

QCoro::Task<int> focus(PhoneState& state, QString serverUrl, std::chrono::milliseconds timeout, QString windowId) {
    auto opening = DesktopSession::open(state, serverUrl, timeout);
    const auto session = co_await opening;
    if (!session) {
        co_return 1;
    }
    if (!session->send(focusMessage(windowId))) {
        co_return co_await closeWith(*session, 1);
    }
    // Type and window id must both match, so an answer about another window does not end the wait.
    // The id is captured by value, as the predicate is used while this coroutine is suspended.
    auto answering = session->awaitMessage(
        [id = windowId.toStdString()](const json& message) {
            return message.value("type", "") == "window_focus" && message["data"].value("windowId", "") == id;
        },
        timeout);
    const auto answer = co_await answering;
    if (!answer) {
        fail(QStringLiteral("the host did not answer the focus request"));
        co_return co_await closeWith(*session, 1);
    }
    // An answer without a "success" field counts as a refusal.
    if (!(*answer)["data"].value("success", false)) {
        fail(QStringLiteral("the host could not focus window %1").arg(windowId));
        co_return co_await closeWith(*session, 1);
    }
    say(QStringLiteral("focused %1").arg(windowId));
    co_return co_await closeWith(*session, 0);
}

QCoro::Task<int> fit(PhoneState& state, QString serverUrl, std::chrono::milliseconds timeout, QString windowId,
                     WindowBounds region) {
    auto opening = DesktopSession::open(state, serverUrl, timeout);
    const auto session = co_await opening;
    if (!session) {
        co_return 1;
    }
    if (!session->send(fitMessage(windowId, region.x, region.y, region.width, region.height))) {
        co_return co_await closeWith(*session, 1);
    }
    // The host answers a fit with the next window list, which shows the
    // window where it went.
    const std::string id = windowId.toStdString();
    // Each poll looks at the latest list, so lists that still show the old place are passed over
    // until one matches or the time runs out. A window that is already in the region satisfies the
    // wait with the list at hand.
    auto placing = waitFor(
        [listed = session.get(), id, region] {
            const auto window = windowIn(listed->windowList(), id);
            return window && near(window->bounds, region);
        },
        timeout);
    if (!co_await placing) {
        // waitFor returns only a bool, so the window is looked up again to tell a window that
        // stayed elsewhere from one that is not listed.
        const auto window = windowIn(session->windowList(), id);
        fail(window ? QStringLiteral("window %1 did not take the region: it is at %2")
                          .arg(windowId, describeBounds(window->bounds))
                    : QStringLiteral("window %1 is not in the host's window list").arg(windowId));
        co_return co_await closeWith(*session, 1);
    }
    say(QStringLiteral("fitted %1 to %2").arg(windowId, describeBounds(region)));
    co_return co_await closeWith(*session, 0);
}

QCoro::Task<int> watch(PhoneState& state, QString serverUrl, std::chrono::milliseconds timeout,
                       std::optional<std::chrono::seconds> duration) {
    auto opening = DesktopSession::open(state, serverUrl, timeout);
    const auto session = co_await opening;
    if (!session) {
        co_return 1;
    }
    // Shared with the handlers below, which must not refer to this frame's locals.
    struct Watching {
        QString cursorShown;
        bool interrupted = false;
        QElapsedTimer sinceLine;
    };
    const auto watching = std::make_shared<Watching>();
    // Prints only when the described size or hot spot changes; a new image with the same four
    // numbers adds no line.
    session->setOnCursorImage([watching](const json& cursor) {
        const QString line = QStringLiteral("cursor %1x%2 hot spot (%3, %4)")
                                 .arg(cursor.value("width", 0.0))
                                 .arg(cursor.value("height", 0.0))
                                 .arg(cursor.value("hotSpotX", 0.0))
                                 .arg(cursor.value("hotSpotY", 0.0));
        if (line != watching->cursorShown) {
            watching->cursorShown = line;
            say(line);
        }
    });
    // Turns Ctrl+C and a termination request into a flag that the loop polls, so the command can
    // still close its session; the default action of these signals would end the process on the
    // spot.
    SignalPipe interruption({SIGINT, SIGTERM}, [watching](int) { watching->interrupted = true; });
    QElapsedTimer elapsed;
    elapsed.start();
    watching->sinceLine.start();
    zib::rtc::VideoReceiveStats last = session->connection().videoReceiveStats();
    // The duration is checked between lines, not during a wait. As each round lasts at least a
    // second, a duration of 3 s prints at most three lines, and 0 prints none.
    while (!watching->interrupted && (!duration || std::chrono::milliseconds(elapsed.elapsed()) < *duration)) {
        auto ticking = waitFor([watching] { return watching->interrupted || watching->sinceLine.elapsed() >= 1000; },
                               std::chrono::seconds(2));
        co_await ticking;
        if (watching->interrupted) {
            break;
        }
        // The wait above ends uninterrupted only after at least 1000 ms, so the divisor is never
        // below 1. Dividing by the measured time corrects for late polls: 51 frames and 255000
        // bytes in 1.02 s give 50.0 fps and 2000 kbit/s.
        const double seconds = watching->sinceLine.restart() / 1000.0;
        const zib::rtc::VideoReceiveStats now = session->connection().videoReceiveStats();
        say(QStringLiteral("frames %1  fps %2  %3x%4  %5 kbit/s")
                .arg(now.decodedFrames)
                .arg((now.decodedFrames - last.decodedFrames) / seconds, 0, 'f', 1)
                .arg(now.width)
                .arg(now.height)
                .arg((now.receivedBytes - last.receivedBytes) * 8 / 1000.0 / seconds, 0, 'f', 0));
        last = now;
    }
    co_return co_await closeWith(*session, 0);
}

} // namespace zibphone
