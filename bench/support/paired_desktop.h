#pragma once

// The stage of the desktop benchmarks: a private Xvfb, a relay and a phone
// paired with zib-host, and the way onto the road: the host run on the Xvfb
// with the paired phone connected to it in this process (the code of
// zib-phone). A benchmark target that uses it calls zib_test_uses_host(<target>)
// in CMake.

#include "tests/support/async_test.h"
#include "tests/support/host_process.h"
#include "tests/support/x_server.h"
#include "tools/phone/phone_connection.h"
#include "tools/phone/phone_state.h"

#include <QString>
#include <chrono>
#include <memory>

namespace zibbench {

struct PairedDesktop {
    // Declared first, so that the host has stopped before its X server goes.
    zibtest::XServer server;
    zibtest::PairedHost paired{1};
    QString failure; // what went wrong setting up, if anything

    PairedDesktop(int width, int height) {
        failure = paired.failure;
        if (failure.isEmpty() && !server.startXvfb(width, height)) {
            failure = server.errorString();
        }
    }

    // Starts the host on the Xvfb and connects the paired phone; the phone
    // once every channel it is offered is open, or null with the reason in
    // why.
    std::shared_ptr<zibphone::PhoneConnection> connectPhone(QString& why) {
        paired.host.runOnDisplay(server.display());
        if (!paired.host.start()) {
            why = QStringLiteral("the host did not start:\n") + paired.host.output();
            return nullptr;
        }
        zibphone::PhoneState state(paired.phoneFolders.front());
        auto phone = zibtest::runAsync(zibphone::PhoneConnection::open(
            state, paired.relay.baseUrl().toString(), std::chrono::seconds(10)));
        if (!phone) {
            why = QStringLiteral("the phone cannot reach the relay");
            return nullptr;
        }
        phone->connect();
        if (!zibtest::waitUntil([&] { return phone->allChannelsOpen(); }, std::chrono::seconds(60))) {
            why = QStringLiteral("the phone's channels did not open:\n") + paired.host.output();
            return nullptr;
        }
        return phone;
    }
};

} // namespace zibbench
