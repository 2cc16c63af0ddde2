// zib-phone's signaling connection against the real relay: it answers the
// relay's challenge, so its registration is proven and its id cannot be
// taken by a client that lacks its key.

#include "tests/support/async_test.h"
#include "tests/support/relay_process.h"
#include "tests/support/web_socket_client.h"
#include "tools/phone/phone_signaling.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(PhoneSignalingTest, RegistersWithAProofOfItsKey) {
    zibtest::RelayProcess relay;
    ASSERT_TRUE(relay.start()) << relay.output().toStdString();
    zibphone::PhoneIdentity me{QStringLiteral("phone-7"), QStringLiteral("Test phone"),
                               zib::protocol::generateKeyPair()};
    zibphone::PhoneSignaling signaling(me,
                                       zibphone::PairedHost{QStringLiteral("host-1"), QString(), QString()});
    bool opened = false;
    zibtest::runAsync([&]() -> QCoro::Task<void> {
        auto opening = signaling.open(relay.baseUrl().toString(), 10s);
        opened = co_await opening;
    }());
    ASSERT_TRUE(opened) << signaling.errorString().toStdString();
    ASSERT_TRUE(relay.waitForOutput(QStringLiteral("Registered phone-7 (phone), key proven\n")))
        << relay.output().toStdString();

    zibtest::WebSocketClient impostor;
    ASSERT_TRUE(impostor.open(relay.webSocketUrl()));
    impostor.send({{"type", "register"}, {"from", "phone-7"}, {"data", {{"deviceType", "phone"}}}});
    const auto refused = impostor.nextJson();
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["data"]["code"], "id_proven");
    signaling.close();
    EXPECT_EQ(relay.stop(), 0);
}

} // namespace
