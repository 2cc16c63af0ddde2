// The pairing step of the onboarding against a real PairingService and a
// loopback HTTP server in the signaling server's place: each state's text and
// buttons, the code's form, "I'll do this later", leaving the screen, and the
// retries of a headless host.

#include "app/core/log_service.h"
#include "app/identity/crypto_service.h"
#include "app/identity/device_storage.h"
#include "app/ui/pairing_onboarding_view.h"
#include "tests/app/identity/test_storage.h"
#include "tests/app/signaling/canned_http_server.h"
#include "tests/support/async_test.h"

#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using zib::PairingOnboardingView;
using zib::PairingService;
using zib::PairingState;
using zibtest::CannedHttpServer;

// The view's callbacks point into this fixture and count into completed and skipped. In each test
// the PairingService is a local declared before the view, so the view is destroyed first and never
// outlives the service it refers to.
class PairingOnboardingViewTest : public ::testing::Test {
protected:
    // The storage is pointed at the loopback server, the temporary folder and the test's keys
    // before it is initialized, so the initialization already works on them.
    void SetUp() override {
        zibtest::runAsync(zib::LogService::shared().initialize());
        zibtest::useTestStorage(server.url(), dir.path(), keys);
        zibtest::runAsync(zib::DeviceStorage::shared().initialize());
        zib::CryptoService::resetForTesting();
    }
    // gtest runs this before the fixture's members are destroyed, so the shared storage is taken
    // out while the folder, the keys and the server it was given still exist.
    void TearDown() override {
        zib::DeviceStorage::setSharedForTesting();
        zib::CryptoService::resetForTesting();
    }

    // Building the view is enough to start an attempt: no test calls a start of its own. The
    // server's answer must therefore be set before this call.
    std::unique_ptr<PairingOnboardingView> open(PairingService& service, bool headless = false) {
        PairingOnboardingView::Callbacks callbacks;
        callbacks.complete = [this] { ++completed; };
        callbacks.skip = [this] { ++skipped; };
        // Retries a thousand times sooner than the real ones.
        return std::make_unique<PairingOnboardingView>(service, std::move(callbacks), headless, nullptr,
                                                       0.001);
    }
    // Keeps the order of view.buttons(), which the tests rely on: they compare whole lists and
    // click front() or back().
    static QStringList buttonTexts(const PairingOnboardingView& view) {
        QStringList texts;
        for (const QPushButton* button : view.buttons()) {
            texts << button->text();
        }
        return texts;
    }

    QTemporaryDir dir;
    zibtest::FakePrivateKeyStore::Contents keys;
    CannedHttpServer server;
    int completed = 0;
    int skipped = 0;
};

TEST_F(PairingOnboardingViewTest, EachStateShowsItsTextAndButtons) {
    // With no response the client limit decides the outcome: 60 s leaves the attempt waiting for
    // as long as the test looks, 50 ms lets it run out.
    const struct {
        const char* name;
        std::optional<CannedHttpServer::Response> response; // none: the request stays open
        std::chrono::milliseconds clientLimit;
        PairingState state;
        QString text;
        QStringList buttons;
    } cases[] = {
        {"waiting", std::nullopt, 60s, PairingState::waitingForClient, QString(), {"I'll do this later"}},
        {"paired",
         CannedHttpServer::Response{200, "application/json",
                                    R"({"ios_device_id":"p1","user_public_key":"k1"})"},
         60s,
         PairingState::success,
         "Paired Successfully!",
         {"Done"}},
        {"timed out", std::nullopt, 50ms, PairingState::timeout, "Timed Out", {"Skip", "Try Again"}},
        {"failed",
         CannedHttpServer::Response{500, "application/json", "{}"},
         60s,
         PairingState::error,
         "Pairing Failed",
         {"Skip", "Try Again"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.response = c.response;
        PairingService service(c.clientLimit);
        auto view = open(service);
        ASSERT_TRUE(zibtest::waitUntil([&] { return view->state() == c.state; }));
        EXPECT_EQ(view->statusText(), c.text);
        EXPECT_EQ(buttonTexts(*view), c.buttons);
        // The code is dereferenced only in the waiting case; in the three other states the view
        // must show none.
        if (c.state == PairingState::waitingForClient) {
            EXPECT_EQ(view->shownCode(), PairingService::formatCodeForScreen(*service.code()));
        } else {
            EXPECT_TRUE(view->shownCode().isEmpty());
        }
    }
}

TEST_F(PairingOnboardingViewTest, LaterAndLeavingCancelTheWaitingAttempt) {
    PairingService service;
    auto view = open(service);
    ASSERT_TRUE(zibtest::waitUntil([&] { return view->state() == PairingState::waitingForClient; }));
    view->buttons().front()->click(); // "I'll do this later"
    // The callback has run by the time click() returns, while the end of the attempt is waited for
    // below.
    EXPECT_EQ(skipped, 1);
    ASSERT_TRUE(zibtest::waitUntil([&] { return service.state() != PairingState::waitingForClient; }));

    PairingService another;
    auto second = open(another);
    ASSERT_TRUE(zibtest::waitUntil([&] { return second->state() == PairingState::waitingForClient; }));
    // Destroying the view stands for leaving the screen. The service outlives it, so its state can
    // still be read afterwards.
    second.reset();
    EXPECT_TRUE(zibtest::waitUntil([&] { return another.state() != PairingState::waitingForClient; }));
}

TEST_F(PairingOnboardingViewTest, TryAgainStartsANewAttemptAndHeadlessRetriesAlone) {
    server.response = CannedHttpServer::Response{500, "application/json", "{}"};
    for (const bool headless : {false, true}) {
        SCOPED_TRACE(headless);
        PairingService service;
        auto view = open(service, headless);
        ASSERT_TRUE(zibtest::waitUntil([&] { return view->state() == PairingState::error; }));
        // Until this line each attempt is answered with 500 and fails. Clearing the answer after
        // the error was seen lets the retry, clicked or automatic, stay in the waiting state.
        server.response.reset(); // the next attempt waits
        if (!headless) {
            view->buttons().back()->click(); // "Try Again"
        }
        EXPECT_TRUE(zibtest::waitUntil([&] { return view->state() == PairingState::waitingForClient; }));
        // The second pass needs a failing first attempt again, so the 500 is put back before its
        // view opens.
        server.response = CannedHttpServer::Response{500, "application/json", "{}"};
    }
}

} // namespace
