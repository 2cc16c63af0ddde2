// Start-up of zib-host as a desktop application and its cost at rest, against
// the headless host in the same run. zib-host runs on a private Xvfb with
// openbox and a tint2 tray: from the process's start to its icon embedded in
// the tray (as the X server has it) and to its connection at the relay; then,
// on the same desktop without a tray, to its main window shown at launch. The
// reference of each is the headless host's start to its connection at the
// relay: what the application logic takes without a display. After each
// start, once the host has settled, its CPU time over kIdleWindow and its
// resident memory with the tray icon up or the window shown, against the idle
// headless host. kRuns starts of each: times and memory are p50, CPU is over
// all idle windows together. The phone is paired, so no onboarding shows. Run
// inside scripts/netns-run: the desktop host's update check must not leave
// the machine. Times are seen by polling every 5 ms.

#include "bench/support/percentile.h"
#include "bench/support/process_usage.h"
#include "tests/support/host_process.h"
#include "tests/support/host_window_probe.h"
#include "tests/support/openbox_process.h"
#include "tests/support/tray_process.h"
#include "tests/support/x_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QHash>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using zibbench::percentile;
using zibtest::HostProcess;

constexpr int kRuns = 5;
constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;
constexpr auto kStartTimeout = std::chrono::seconds(30);
// Start-up work that finishes late (the first update check, the network
// monitor's first reading) is left out of the idle figures.
constexpr auto kSettle = std::chrono::seconds(2);
constexpr auto kIdleWindow = std::chrono::seconds(10);
const QString kConnected = QStringLiteral("[Signaling] Connected successfully");

// The CPU time each thread of process pid has used so far, in nanoseconds
// by thread id, from the scheduler's counts (/proc/PID/task/TID/schedstat):
// an idle host uses less than one clock tick of /proc/PID/stat's user and
// system times in a whole idle window. Empty when the process is gone.
using ThreadTimes = QHash<QString, unsigned long long>;
ThreadTimes threadCpuNanoseconds(pid_t pid) {
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    ThreadTimes times;
    for (const QString& thread : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        std::ifstream file(tasks.filePath(thread + QStringLiteral("/schedstat")).toStdString());
        unsigned long long onCpu = 0;
        if (file >> onCpu) {
            times.insert(thread, onCpu);
        }
    }
    return times;
}

// The CPU seconds used between two readings by the threads alive at the
// second (one that started in between counts from zero).
double cpuSecondsBetween(const ThreadTimes& before, const ThreadTimes& after) {
    unsigned long long nanoseconds = 0;
    for (auto thread = after.begin(); thread != after.end(); ++thread) {
        nanoseconds += thread.value() - std::min(thread.value(), before.value(thread.key(), 0));
    }
    return static_cast<double>(nanoseconds) / 1e9;
}

int fail(const QString& why) {
    std::fprintf(stderr, "bench_app_startup: %s\n", why.toUtf8().constData());
    return 1;
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The figures of one kind of host, one entry per start.
struct Figures {
    std::vector<double> connectedMs;
    std::vector<double> trayIconMs;
    std::vector<double> windowMs;
    std::vector<double> idleCpuSeconds; // over each idle window
    std::vector<double> residentMiB;

    // CPU time over all idle windows together, in ms.
    double idleCpuMs() const {
        double total = 0;
        for (const double seconds : idleCpuSeconds) {
            total += seconds;
        }
        return total * 1000.0;
    }
};

// Starts the host and waits until every milestone has been seen, each
// recorded in ms from the start; false when one does not come.
using Milestone = std::pair<std::function<bool()>, std::vector<double>*>;
bool startAndTime(HostProcess& host, const std::vector<Milestone>& milestones) {
    std::vector<std::optional<double>> seen(milestones.size());
    const Clock::time_point start = Clock::now();
    host.launch();
    const bool all = zibtest::waitUntil(
        [&] {
            bool done = true;
            for (std::size_t i = 0; i < milestones.size(); ++i) {
                if (!seen[i] && milestones[i].first()) {
                    seen[i] = msSince(start);
                }
                done = done && seen[i].has_value();
            }
            return done || !host.running();
        },
        kStartTimeout);
    for (std::size_t i = 0; all && i < milestones.size(); ++i) {
        if (!seen[i]) {
            return false;
        }
        milestones[i].second->push_back(*seen[i]);
    }
    return all;
}

// The running host's CPU time over the idle window after it settled, and its
// resident memory at the end.
QString measureIdle(const HostProcess& host, Figures& figures) {
    (void)zibtest::waitUntil([] { return false; }, kSettle);
    const auto pid = static_cast<pid_t>(host.processId());
    const ThreadTimes before = threadCpuNanoseconds(pid);
    (void)zibtest::waitUntil([] { return false; }, kIdleWindow);
    const ThreadTimes after = threadCpuNanoseconds(pid);
    const std::optional<double> resident = zibbench::processResidentMiB(pid);
    if (before.isEmpty() || after.isEmpty() || !resident || !host.running()) {
        return QStringLiteral("cannot read the host's CPU time and memory from /proc");
    }
    figures.idleCpuSeconds.push_back(cpuSecondsBetween(before, after));
    figures.residentMiB.push_back(*resident);
    return {};
}

QString stopped(HostProcess& host, const char* which) {
    return host.stop() == 0
               ? QString()
               : QStringLiteral("the %1 host did not stop cleanly:\n%2").arg(which, host.output());
}

// One start of the headless host and one of zib-host on the desktop with its tray.
QString runWithTray(HostProcess& host, const QString& display, zibtest::HostWindowProbe& probe,
                    Figures& headless, Figures& desktop) {
    const auto connected = [&host] { return host.output().contains(kConnected); };
    host.runOnDisplay(QString());
    if (!startAndTime(host, {{connected, &headless.connectedMs}})) {
        return QStringLiteral("the headless host did not connect:\n") + host.output();
    }
    if (QString failure = measureIdle(host, headless); !failure.isEmpty()) {
        return failure;
    }
    if (QString failure = stopped(host, "headless"); !failure.isEmpty()) {
        return failure;
    }
    host.runOnDisplay(display);
    if (!startAndTime(host, {{connected, &desktop.connectedMs},
                             {[&probe] { return probe.any(zibtest::isTrayIcon); }, &desktop.trayIconMs}})) {
        return QStringLiteral("zib-host did not connect with its icon in the tray:\n") + host.output();
    }
    if (QString failure = measureIdle(host, desktop); !failure.isEmpty()) {
        return failure;
    }
    return stopped(host, "desktop");
}

// One start of zib-host on the desktop without a tray: its window shows at launch.
QString runWithoutTray(HostProcess& host, const QString& display, zibtest::HostWindowProbe& probe,
                       Figures& desktop) {
    host.runOnDisplay(display);
    if (!startAndTime(host,
                      {{[&probe] { return probe.any(zibtest::isShownMainWindow); }, &desktop.windowMs}})) {
        return QStringLiteral("zib-host showed no window at launch without a tray:\n") + host.output();
    }
    if (QString failure = measureIdle(host, desktop); !failure.isEmpty()) {
        return failure;
    }
    return stopped(host, "desktop");
}

void printFigure(const std::string& what, double ours, double reference, const char* unit, int decimals) {
    std::printf("%-44s ours %8.*f %s  reference %8.*f %s  ", what.c_str(), decimals, ours, unit, decimals,
                reference, unit);
    if (reference > 0) {
        std::printf("ratio %.2f\n", ours / reference);
    } else {
        std::printf("ratio n/a (the reference measured 0)\n");
    }
}

double p50(const std::vector<double>& values) {
    return percentile(values, 0.5);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    for (const QString& missing :
         {zibtest::OpenboxProcess::unavailable(), zibtest::TrayProcess::unavailable()}) {
        if (!missing.isEmpty()) {
            return fail(missing);
        }
    }
    zibtest::PairedHost paired(1);
    if (!paired.failure.isEmpty()) {
        return fail(paired.failure);
    }
    zibtest::XServer server;
    if (!server.startXvfb(kScreenWidth, kScreenHeight)) {
        return fail(server.errorString());
    }
    zibtest::OpenboxProcess windowManager(server.environment());
    if (!windowManager.start()) {
        return fail(windowManager.errorString());
    }
    zibtest::TrayProcess tray(server.environment());
    if (!tray.start()) {
        return fail(tray.errorString());
    }
    zibtest::HostWindowProbe probe(server.display());
    if (!probe.ok()) {
        return fail(QStringLiteral("cannot reach %1 with XTEST").arg(server.display()));
    }

    Figures headless;
    Figures withTray;
    Figures withWindow;
    for (int run = 0; run < kRuns; ++run) {
        if (const QString failure = runWithTray(paired.host, server.display(), probe, headless, withTray);
            !failure.isEmpty()) {
            return fail(QStringLiteral("run %1: %2").arg(run).arg(failure));
        }
    }
    tray.stop();
    for (int run = 0; run < kRuns; ++run) {
        if (const QString failure = runWithoutTray(paired.host, server.display(), probe, withWindow);
            !failure.isEmpty()) {
            return fail(QStringLiteral("run %1 without a tray: %2").arg(run).arg(failure));
        }
    }

    std::printf(
        "zib-host on Xvfb %dx%d with openbox (ours) against the headless host (reference), %d starts "
        "each;\ntimes are p50, each against the headless host's start to its connection at the relay\n",
        kScreenWidth, kScreenHeight, kRuns);
    const double reference = p50(headless.connectedMs);
    printFigure("start to connected at the relay (tray)", p50(withTray.connectedMs), reference, "ms", 0);
    printFigure("start to tray icon in the tray", p50(withTray.trayIconMs), reference, "ms", 0);
    printFigure("start to window shown (no tray)", p50(withWindow.windowMs), reference, "ms", 0);
    const std::string idleWindows =
        std::to_string(kRuns) + " x " + std::to_string(kIdleWindow.count()) + " s";
    printFigure("idle CPU time over " + idleWindows + ", tray icon", withTray.idleCpuMs(),
                headless.idleCpuMs(), "ms", 3);
    printFigure("idle CPU time over " + idleWindows + ", window shown", withWindow.idleCpuMs(),
                headless.idleCpuMs(), "ms", 3);
    printFigure("resident memory p50, idle, tray icon", p50(withTray.residentMiB), p50(headless.residentMiB),
                "MiB", 1);
    printFigure("resident memory p50, idle, window shown", p50(withWindow.residentMiB),
                p50(headless.residentMiB), "MiB", 1);
    return 0;
}
