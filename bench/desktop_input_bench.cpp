// Pointer latency of the desktop road: from the phone's "cursor_move" on
// "input" to the motion event an X client receives, p50 and p99 over 1,000
// moves, with zib-host on a private Xvfb at the real relay. Beside it, two
// same-run floors: the same move posted by a bare XTest call from this process
// (the X floor), and a plain "input" message echoed between two webrtcbin
// peers without our layer (the network floor; one way is half its round
// trip). The goal is our p50 within 1 ms of the sum of the two floors. Run
// inside scripts/netns-run.

#include "bench/support/percentile.h"
#include "bench/support/x_event_wait.h"
#include "bench/webrtc/plain_figures.h"
#include "tests/support/async_test.h"
#include "tests/support/host_process.h"
#include "tests/support/x_server.h"
#include "tools/phone/phone_connection.h"
#include "tools/phone/phone_state.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;
using zibbench::percentile;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;
constexpr int kMoves = 1000;
constexpr double kGoalMs = 1.0;
constexpr auto kEventTimeout = std::chrono::seconds(5);

int fail(const QString& why) {
    std::fprintf(stderr, "bench_desktop_input: %s\n", why.toUtf8().constData());
    return 1;
}

// Alternates between two points far apart, so every move is one.
int targetX(int move) {
    return move % 2 == 0 ? kScreenWidth / 4 : 3 * kScreenWidth / 4;
}

// A window over the whole screen that receives the pointer's motion, as a
// client under the pointer does.
class MotionWatcher {
public:
    explicit MotionWatcher(const QString& display)
        : _x(xcb_connect(display.toUtf8().constData(), nullptr)) {}
    ~MotionWatcher() { xcb_disconnect(_x); }

    bool open() {
        if (xcb_connection_has_error(_x)) {
            return false;
        }
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(_x)).data;
        const xcb_window_t window = xcb_generate_id(_x);
        const uint32_t values[] = {1, XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_EXPOSURE};
        xcb_create_window(_x, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
                          screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(_x, window);
        free(xcb_get_input_focus_reply(_x, xcb_get_input_focus(_x), nullptr)); // the map is done
        return true;
    }

    int fd() const { return xcb_get_file_descriptor(_x); }

    // Whether a motion to x arrived among the events read so far.
    bool sawMotionTo(int x) {
        bool seen = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(_x)) {
            if ((event->response_type & 0x7f) == XCB_MOTION_NOTIFY &&
                std::abs(reinterpret_cast<xcb_motion_notify_event_t*>(event)->root_x - x) <= 1) {
                seen = true;
            }
            free(event);
        }
        return seen;
    }

    // Blocks until a motion to x arrives; false at the timeout.
    bool waitForMotionTo(int x) {
        return zibbench::waitForXEvents(_x, [&] { return sawMotionTo(x); }, kEventTimeout);
    }

private:
    xcb_connection_t* _x;
};

// The X floor: moves posted with XTest from a connection of this process.
std::optional<std::vector<double>> bareXTestMoves(const QString& display, MotionWatcher& watcher) {
    xcb_connection_t* x = xcb_connect(display.toUtf8().constData(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    std::vector<double> samples;
    for (int move = 0; move < kMoves; ++move) {
        const auto sentAt = Clock::now();
        xcb_test_fake_input(x, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen->root,
                            static_cast<int16_t>(targetX(move)), kScreenHeight / 2, 0);
        xcb_flush(x);
        if (!watcher.waitForMotionTo(targetX(move))) {
            xcb_disconnect(x);
            return std::nullopt;
        }
        samples.push_back(Milliseconds(Clock::now() - sentAt).count());
    }
    xcb_disconnect(x);
    return samples;
}

// Our road: each move a "cursor_move" from the phone; the phone's layer and
// the watcher both run on the main loop.
std::optional<std::vector<double>> phoneMoves(zibphone::PhoneConnection& phone, MotionWatcher& watcher) {
    QSocketNotifier events(watcher.fd(), QSocketNotifier::Read);
    std::vector<double> samples;
    for (int move = 0; move < kMoves; ++move) {
        const int x = targetX(move);
        QEventLoop loop;
        const auto arrived = QObject::connect(&events, &QSocketNotifier::activated, &loop, [&] {
            if (watcher.sawMotionTo(x)) {
                loop.quit();
            }
        });
        QTimer::singleShot(kEventTimeout, &loop, [&] { loop.exit(1); });
        const nlohmann::json message = {
            {"type", "cursor_move"},
            {"data", {{"x", static_cast<double>(x) / kScreenWidth}, {"y", 0.5}}}};
        const auto sentAt = Clock::now();
        if (!phone.sendText(zibphone::PhoneConnection::kInput, message.dump()) ||
            (!watcher.sawMotionTo(x) && loop.exec() != 0)) {
            return std::nullopt;
        }
        samples.push_back(Milliseconds(Clock::now() - sentAt).count());
        QObject::disconnect(arrived);
    }
    return samples;
}

void printRow(const char* what, const std::vector<double>& samples) {
    std::printf("  %-48s p50 %7.3f ms   p99 %7.3f ms\n", what, percentile(samples, 0.5), percentile(samples, 0.99));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    zibtest::PairedHost paired(1);
    if (!paired.failure.isEmpty()) {
        return fail(paired.failure);
    }
    zibtest::XServer server;
    if (!server.startXvfb(kScreenWidth, kScreenHeight)) {
        return fail(server.errorString());
    }
    MotionWatcher watcher(server.display());
    if (!watcher.open()) {
        return fail(QStringLiteral("cannot watch the X display"));
    }

    const auto xFloor = bareXTestMoves(server.display(), watcher);
    if (!xFloor) {
        return fail(QStringLiteral("a bare XTest move did not arrive"));
    }
    const std::vector<double> networkFloor = zibbench::measurePlainInputOneWayMs(kMoves);

    paired.host.runOnDisplay(server.display());
    if (!paired.host.start()) {
        return fail(QStringLiteral("the host did not start:\n") + paired.host.output());
    }
    zibphone::PhoneState state(paired.phoneFolders.front());
    auto phone = zibtest::runAsync(zibphone::PhoneConnection::open(state, paired.relay.baseUrl().toString(),
                                                                   std::chrono::seconds(10)));
    if (!phone) {
        return fail(QStringLiteral("the phone cannot reach the relay"));
    }
    phone->connect();
    if (!zibtest::waitUntil([&] { return phone->allChannelsOpen(); }, std::chrono::seconds(60))) {
        return fail(QStringLiteral("the phone's channels did not open:\n") + paired.host.output());
    }
    const auto ours = phoneMoves(*phone, watcher);
    zibtest::runAsync(phone->disconnect());
    if (!ours) {
        return fail(QStringLiteral("a move from the phone did not arrive:\n") + paired.host.output());
    }

    std::printf("pointer move to X motion event, %d moves (Xvfb %dx%d):\n", kMoves, kScreenWidth, kScreenHeight);
    printRow("phone \"cursor_move\" through zib-host", *ours);
    printRow("X floor: bare XTest move", *xFloor);
    printRow("network floor: plain \"input\" message, one way", networkFloor);
    const double floors = percentile(*xFloor, 0.5) + percentile(networkFloor, 0.5);
    const double excess = percentile(*ours, 0.5) - floors;
    std::printf("  p50 over the sum of the floors (%.3f ms): %+.3f ms (%.2f x; goal: within %.1f ms)\n", floors,
                excess, percentile(*ours, 0.5) / floors, kGoalMs);
    return 0;
}
