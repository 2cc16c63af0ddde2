// The cursor on the desktop road: from an X client changing the cursor under
// the pointer to the phone receiving its "cursor_image", p50 and p99 over 200
// changes, with zib-host on a private Xvfb at the real relay. Beside it, the
// same-run floors: the same change seen by a bare X Fixes client (this
// process, which makes the changes on a window of its own), and a plain
// message between two webrtcbin peers without our layer, one way. Then the host's CPU time over 10 s with
// the cursor still and monitoring on, next to the same host's 10 s with no
// phone (nothing monitored): the goal is no measurable work between changes.
// Run inside scripts/netns-run.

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
#include <QTimer>
#include <QFile>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;
using zibbench::percentile;

constexpr int kChanges = 200; // even
constexpr auto kStillTime = std::chrono::seconds(10);
constexpr auto kEventTimeout = std::chrono::seconds(5);

int fail(const QString& why) {
    std::fprintf(stderr, "bench_desktop_cursor: %s\n", why.toUtf8().constData());
    return 1;
}

// A window of this process under the pointer whose cursor it switches
// between two glyph cursors, told of every change of the displayed cursor by
// X Fixes as a bare client is.
class CursorDesk {
public:
    explicit CursorDesk(const QString& display)
        : _x(xcb_connect(display.toUtf8().constData(), nullptr)) {}
    ~CursorDesk() { xcb_disconnect(_x); }

    bool open() {
        const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(_x, &xcb_xfixes_id);
        if (xcb_connection_has_error(_x) || !fixes || !fixes->present) {
            return false;
        }
        _event = fixes->first_event + XCB_XFIXES_CURSOR_NOTIFY;
        free(xcb_xfixes_query_version_reply(_x, xcb_xfixes_query_version(_x, 5, 0), nullptr));
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(_x)).data;
        const xcb_font_t font = xcb_generate_id(_x);
        xcb_open_font(_x, font, 6, "cursor");
        for (std::size_t i = 0; i < std::size(kGlyphs); ++i) {
            _cursors[i] = xcb_generate_id(_x);
            xcb_create_glyph_cursor(_x, _cursors[i], font, font, kGlyphs[i], kGlyphs[i] + 1, 0, 0, 0, 0xffff,
                                    0xffff, 0xffff);
        }
        xcb_close_font(_x, font);
        _window = xcb_generate_id(_x);
        const uint32_t values[] = {1};
        xcb_create_window(_x, XCB_COPY_FROM_PARENT, _window, screen->root, 0, 0, screen->width_in_pixels,
                          screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                          XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(_x, _window);
        xcb_warp_pointer(_x, XCB_NONE, _window, 0, 0, 0, 0, 100, 100);
        xcb_xfixes_select_cursor_input(_x, screen->root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
        free(xcb_get_input_focus_reply(_x, xcb_get_input_focus(_x), nullptr));
        drain();
        return true;
    }

    // Shows cursor change % 2 over the window.
    void change(int change) {
        const uint32_t cursor = _cursors[static_cast<std::size_t>(change) % std::size(kGlyphs)];
        xcb_change_window_attributes(_x, _window, XCB_CW_CURSOR, &cursor);
        xcb_flush(_x);
    }

    // Drops the events so far.
    void drain() { (void)sawChange(); }

    // Whether a cursor change is among the events read so far (all are consumed).
    bool sawChange() {
        bool changed = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(_x)) {
            changed = changed || (event->response_type & 0x7f) == _event;
            free(event);
        }
        return changed;
    }

    // Blocks until the next cursor change; false at the timeout.
    bool waitForChange() {
        return zibbench::waitForXEvents(_x, [&] { return sawChange(); }, kEventTimeout);
    }

private:
    // The cursor font's arrow and text I-beam.
    static constexpr uint16_t kGlyphs[] = {68, 152};

    xcb_connection_t* _x;
    uint8_t _event = 0;
    xcb_window_t _window = 0;
    xcb_cursor_t _cursors[std::size(kGlyphs)] = {};
};

// The process's user and system CPU time.
std::optional<Milliseconds> cpuTime(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) {
        return std::nullopt;
    }
    const double ticks = fields.at(11).toDouble() + fields.at(12).toDouble();
    return Milliseconds(ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)));
}

// The host's CPU time over kStillTime of the event loop.
std::optional<double> cpuOverStillTime(qint64 pid) {
    const auto before = cpuTime(pid);
    (void)zibtest::waitUntil([] { return false; }, kStillTime);
    const auto after = cpuTime(pid);
    if (!before || !after) {
        return std::nullopt;
    }
    return (*after - *before).count();
}

void printRow(const char* what, const std::vector<double>& samples) {
    std::printf("  %-42s p50 %7.3f ms   p99 %7.3f ms\n", what, percentile(samples, 0.5),
                percentile(samples, 0.99));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    zibtest::PairedHost paired(1);
    if (!paired.failure.isEmpty()) {
        return fail(paired.failure);
    }
    zibtest::XServer server;
    if (!server.startXvfb(1280, 800)) {
        return fail(server.errorString());
    }
    CursorDesk desk(server.display());
    if (!desk.open()) {
        return fail(QStringLiteral("the X server has no X Fixes"));
    }

    // The X floor: the change as a bare client sees it.
    std::vector<double> xFloor;
    for (int change = 0; change < kChanges; ++change) {
        const auto sentAt = Clock::now();
        desk.change(change);
        if (!desk.waitForChange()) {
            return fail(QStringLiteral("a cursor change was not seen"));
        }
        xFloor.push_back(Milliseconds(Clock::now() - sentAt).count());
    }

    const std::vector<double> networkFloor = zibbench::measurePlainInputOneWayMs(kChanges);

    paired.host.runOnDisplay(server.display());
    if (!paired.host.start()) {
        return fail(QStringLiteral("the host did not start:\n") + paired.host.output());
    }
    const auto idleCpu = cpuOverStillTime(paired.host.processId());

    zibphone::PhoneState state(paired.phoneFolders.front());
    auto phone = zibtest::runAsync(zibphone::PhoneConnection::open(state, paired.relay.baseUrl().toString(),
                                                                   std::chrono::seconds(10)));
    if (!phone) {
        return fail(QStringLiteral("the phone cannot reach the relay"));
    }
    int images = 0;
    QEventLoop* waiting = nullptr; // quit by the next image
    phone->setOnMessage([&](const std::string&, const zib::rtc::DataChannelMessage& message) {
        const auto decoded = nlohmann::json::parse(message.text, nullptr, false);
        if (!message.isBinary && decoded.is_object() && decoded.value("type", "") == "cursor_image") {
            ++images;
            if (waiting) {
                waiting->quit();
            }
        }
    });
    phone->connect();
    if (!zibtest::waitUntil([&] { return phone->allChannelsOpen() && images > 0; }, std::chrono::seconds(60))) {
        return fail(QStringLiteral("no cursor image reached the phone:\n") + paired.host.output());
    }

    std::vector<double> ours;
    for (int change = 0; change < kChanges; ++change) {
        QEventLoop loop;
        QTimer::singleShot(kEventTimeout, &loop, [&] { loop.exit(1); });
        waiting = &loop;
        const auto sentAt = Clock::now();
        // The floor's changes ended on the second cursor (an even count): this starts on the first.
        desk.change(change);
        const bool arrived = loop.exec() == 0;
        waiting = nullptr;
        if (!arrived) {
            return fail(QStringLiteral("a cursor change did not reach the phone:\n") + paired.host.output());
        }
        ours.push_back(Milliseconds(Clock::now() - sentAt).count());
    }
    const int imagesBeforeStill = images;
    const auto monitoringCpu = cpuOverStillTime(paired.host.processId());
    const int imagesWhileStill = images - imagesBeforeStill;
    zibtest::runAsync(phone->disconnect());

    std::printf("cursor change to the phone's cursor_image, %d changes (Xvfb 1280x800):\n", kChanges);
    printRow("phone receives \"cursor_image\"", ours);
    printRow("X floor: a bare client's cursor event", xFloor);
    printRow("network floor: plain message, one way", networkFloor);
    const double floors = percentile(xFloor, 0.5) + percentile(networkFloor, 0.5);
    std::printf("  p50 over the sum of the floors (%.3f ms): %+.3f ms (%.2f x)\n", floors,
                percentile(ours, 0.5) - floors, percentile(ours, 0.5) / floors);
    if (idleCpu && monitoringCpu) {
        std::printf("host CPU over %lld s, cursor still: %.0f ms while monitoring for a phone (%d images sent)"
                    " against %.0f ms with no phone\n",
                    static_cast<long long>(kStillTime.count()), *monitoringCpu, imagesWhileStill, *idleCpu);
    }
    return 0;
}
