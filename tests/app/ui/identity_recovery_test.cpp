// The identity recovery screen on its own (texts, buttons, links, the reset
// question, busy), then the recovery application over a real storage whose
// key lives in a key file on a temporary folder: retrying, resetting, and
// turning into the normal root with the same session manager.

#include "app/desktop/app_host_service.h"
#include "app/identity/crypto_service.h"
#include "app/identity/device_storage.h"
#include "app/identity/file_private_key_store.h"
#include "app/identity/host_identity.h"
#include "app/session/remote_session_manager.h"
#include "app/terminal/terminal_session_manager.h"
#include "app/ui/app_root.h"
#include "app/ui/identity_recovery_app.h"
#include "app/ui/identity_recovery_view.h"
#include "app/ui/lifecycle_prompts.h"
#include "app/ui/symbol_icon.h"
#include "app/ui/zib_host_app.h"
#include "tests/app/desktop/recording_native_handler.h"
#include "tests/app/signaling/fake_connectivity.h"
#include "tests/support/async_test.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace zib;
using zib::protocol::Bytes;

// Exercises a start-up that fails on the host's private key, at two levels. The view tests build
// the screen through ViewWorld, whose callbacks only count and whose timers are fired by hand, so
// nothing real is retried or reset there. The application tests use a fixture that establishes a
// working identity, damages the key file, lets the real session manager fail to initialize and
// hands that exception to the recovery application. Order matters in them: establish, then damage,
// then start. Shared services such as the storage and the crypto service are process-wide, so the
// fixture resets them before and after each test.
const QString kRetry = QStringLiteral("Try Again");
const QString kReset = QStringLiteral("Reset and Re-pair\u2026");
const QString kTitle = QStringLiteral("ZIB Host can't start");
const QString kConsequence = QStringLiteral("Your phones won't be able to connect until this is resolved.");
// Both a missing and a mismatched key show this explanation; only the short summary tells the two
// apart.
const QString kNotFound =
    QStringLiteral("ZIB Host couldn't find the key that identifies this Mac to your paired phones.");

// Clicks the shown button or link with this text below root.
void click(QWidget& root, const QString& text) {
    // The links are push buttons too, so one search serves both. Hidden buttons are skipped, since
    // the view may keep widgets it does not currently show. A text that is not found is recorded
    // as a non-fatal failure, and the test goes on.
    for (QPushButton* button : root.findChildren<QPushButton*>()) {
        if (button->text() == text && button->isVisibleTo(&root)) {
            button->click();
            return;
        }
    }
    ADD_FAILURE() << "no button " << text.toStdString();
}

// The prompt on screen, once there is one.
PromptDialog* openPrompt() {
    // The dialog is a window of its own, so it is looked for among the top-level widgets and not
    // below the view. The result of the wait is dropped on purpose: after a timeout this stays
    // null, which callers must check before using it.
    PromptDialog* found = nullptr;
    (void)zibtest::waitUntil([&found] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<PromptDialog*>(widget); dialog && dialog->isVisible()) {
                found = dialog;
            }
        }
        return found != nullptr;
    });
    return found;
}

// A view whose callbacks count what they were asked, on a window of its own.
struct ViewWorld {
    // The callbacks and the timer hook capture this, so a world must stay where it was built once
    // make() has run.
    int retries = 0;
    int resets = 0;
    int quits = 0;
    int logOpens = 0;
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
    // Declared last, so it is destroyed first: the view, a child of this window, is gone before
    // the counters and timers its callbacks refer to.
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();

    IdentityRecoveryView& make(IdentityProblem problem, int pairedCount = 0, bool withLog = true,
                               IdentityRecoveryView::Environment environment = {}) {
        IdentityRecoveryView::Callbacks callbacks;
        callbacks.retry = [this]() -> QCoro::Task<void> {
            ++retries;
            co_return;
        };
        callbacks.reset = [this]() -> QCoro::Task<void> {
            ++resets;
            co_return;
        };
        callbacks.quit = [this] { ++quits; };
        // Without a log the callback stays empty, which is how the view learns to leave out its
        // Open Log link.
        if (withLog) {
            callbacks.openLog = [this] { ++logOpens; };
        }
        // Replaces any timer hook the caller passed. Timers are only stored with their duration,
        // so a test decides when, and in which order, they fire.
        environment.startTimer = [this](std::chrono::milliseconds duration, std::function<void()> fire) {
            timers.emplace_back(duration, std::move(fire));
        };
        // The window is the parent and owns the view; the returned reference is valid only as long
        // as the world.
        auto* view = new IdentityRecoveryView(
            IdentityKeyException(problem, QStringLiteral("The message."), QStringLiteral("the cause")),
            pairedCount, std::move(callbacks), std::move(environment), window.get());
        window->resize(600, 500);
        window->show();
        return *view;
    }
};

// An unavailable key may be perfectly good, only out of reach for now, so that case offers a retry
// alone. The other three problems also offer the reset.
TEST(IdentityRecoveryView, ShowsTheProblemAndOffersAResetUnlessTheStoreIsUnreadable) {
    const struct {
        IdentityProblem problem;
        QString summary;
        QString explanation;
        QStringList buttons;
    } cases[] = {
        {IdentityProblem::unavailable,
         QStringLiteral("Keychain unavailable"),
         QStringLiteral(
             "ZIB Host needs access to its key in your Keychain. Unlock your Keychain, or allow access "
             "when macOS asks, then try again."),
         {kRetry}},
        {IdentityProblem::missing, QStringLiteral("Saved key is missing"), kNotFound, {kRetry, kReset}},
        {IdentityProblem::mismatch,
         QStringLiteral("Saved key doesn't match this Mac's identity"),
         kNotFound,
         {kRetry, kReset}},
        {IdentityProblem::corrupt,
         QStringLiteral("Saved key data is damaged"),
         QStringLiteral("ZIB Host's saved key is damaged."),
         {kRetry, kReset}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.summary.toStdString());
        ViewWorld world;
        auto& view = world.make(c.problem);
        // The order of these texts matters elsewhere: the application tests read the problem's
        // summary at index 3 and the phone count at index 4.
        EXPECT_EQ(view.texts(), (QStringList{kTitle, c.explanation, kConsequence, c.summary,
                                             QStringLiteral("No paired phones")}));
        EXPECT_EQ(view.shownButtons(), c.buttons);
        EXPECT_EQ(view.icon()->icon(), SymbolIcon::warning);
        EXPECT_EQ(view.icon()->colour(), QColor(0xFF, 0x9F, 0x0A));
        // The separators are listed like links, so three links give five entries.
        EXPECT_EQ(view.shownLinks(), (QStringList{QStringLiteral("Copy Details"), QStringLiteral("\u00b7"),
                                                  QStringLiteral("Open Log"), QStringLiteral("\u00b7"),
                                                  QStringLiteral("Quit")}));
    }
}

// Covers the three wordings: none, the singular for exactly one, and the plural from two on. The
// count is the last text on the screen.
TEST(IdentityRecoveryView, CountsThePairedPhones) {
    const struct {
        int count;
        QString summary;
    } cases[] = {
        {0, QStringLiteral("No paired phones")},
        {1, QStringLiteral("1 paired phone")},
        {2, QStringLiteral("2 paired phones")},
    };
    for (const auto& c : cases) {
        ViewWorld world;
        EXPECT_EQ(world.make(IdentityProblem::corrupt, c.count).texts().last(), c.summary);
    }
}

// Dropping the link must take one separator with it: five entries become three, with no two dots
// side by side.
TEST(IdentityRecoveryView, WithoutALogFileThereIsNoOpenLogLinkNorItsSeparator) {
    ViewWorld world;
    auto& view = world.make(IdentityProblem::corrupt, 0, false);
    EXPECT_EQ(view.shownLinks(), (QStringList{QStringLiteral("Copy Details"), QStringLiteral("\u00b7"),
                                              QStringLiteral("Quit")}));
    click(view, QStringLiteral("Quit"));
    EXPECT_EQ(world.quits, 1);
}

// The real dialog: its texts for no phone and for two, and a reset only
// after "Reset".
TEST(IdentityRecoveryView, AsksBeforeAResetAndResetsOnlyAfterReset) {
    const struct {
        int count;
        QString text;
    } cases[] = {
        {0, QStringLiteral("This Mac will get a new identity. The old key is kept as a backup.")},
        {2, QStringLiteral("Your 2 paired phones will be removed and need to be paired again. The old key is "
                           "kept as a backup.")},
    };
    // Each round first cancels and then confirms on the same view, so it also shows that a
    // cancelled question can be asked again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        ViewWorld world;
        auto& view = world.make(IdentityProblem::mismatch, c.count);
        click(view, kReset);
        PromptDialog* prompt = openPrompt();
        // Fatal on purpose, because the lines below dereference the prompt.
        ASSERT_TRUE(prompt);
        EXPECT_EQ(prompt->windowTitle(), QStringLiteral("Reset this Mac's identity?"));
        EXPECT_EQ(prompt->title(), QStringLiteral("Reset this Mac's identity?"));
        EXPECT_EQ(prompt->text(), c.text);
        EXPECT_EQ(prompt->cancelButton()->text(), QStringLiteral("Cancel"));
        EXPECT_EQ(prompt->confirmButton()->text(), QStringLiteral("Reset"));
        EXPECT_EQ(prompt->confirmButton()->objectName(), QStringLiteral("destructive")); // red
        // With Cancel as the default button, pressing Enter by reflex does not reset the identity.
        EXPECT_TRUE(prompt->cancelButton()->isDefault());
        prompt->cancelButton()->click();
        // The answer is handled by a coroutine, so let pending work run first; otherwise a wrongly
        // started reset could come after the zero check and go unnoticed.
        zibtest::drainEvents();
        EXPECT_EQ(world.resets, 0);

        click(view, kReset);
        prompt = openPrompt();
        ASSERT_TRUE(prompt);
        prompt->confirmButton()->click();
        EXPECT_TRUE(zibtest::waitUntil([&] { return world.resets == 1; }));
        // The view only calls its reset callback; it does not follow up with a retry of its own.
        EXPECT_EQ(world.retries, 0);
    }
}

TEST(IdentityRecoveryView, CopiesTheDetailsAndSaysSoForFourSeconds) {
    ViewWorld world;
    auto& view = world.make(IdentityProblem::mismatch);
    EXPECT_EQ(view.transientMessage(), QString());
    click(view, QStringLiteral("Copy Details"));
    // The copied line holds the problem's name, the message, and the cause in parentheses.
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QStringLiteral("ZIB Host identity error (mismatch): The message. (the cause)"));
    EXPECT_EQ(view.transientMessage(), QStringLiteral("Details copied"));
    // Fatal, since the next line indexes the list; the same holds for the size check after the
    // second copy.
    ASSERT_EQ(world.timers.size(), 1u);
    EXPECT_EQ(world.timers[0].first, std::chrono::milliseconds(4000));

    // A second copy restarts the four seconds: the first timer leaves the message.
    click(view, QStringLiteral("Copy Details"));
    ASSERT_EQ(world.timers.size(), 2u);
    // Timers are not cancelled here, so the outdated one really fires. The view has to recognise
    // that it belongs to the earlier copy and ignore it.
    world.timers[0].second();
    EXPECT_EQ(view.transientMessage(), QStringLiteral("Details copied"));
    world.timers[1].second();
    EXPECT_EQ(view.transientMessage(), QString());

    click(view, QStringLiteral("Open Log"));
    EXPECT_EQ(world.logOpens, 1);
}

// While an action runs, a spinner stands where the buttons were; they come
// back when it ends, also when it fails.
TEST(IdentityRecoveryView, IsBusyWhileAnActionRuns) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        ViewWorld world;
        // Keeps the action suspended for as long as the test wants, so the busy state can be
        // inspected without racing against its end.
        Completer<void> held;
        int runs = 0;
        IdentityRecoveryView::Callbacks callbacks;
        callbacks.retry = [&held, &runs]() -> QCoro::Task<void> {
            ++runs;
            co_await held.future();
        };
        // This view is on the stack although it has a parent. That works because it is declared
        // after the world: it is destroyed first and removes itself from the window, which then
        // does not delete it again.
        IdentityRecoveryView view(IdentityKeyException(IdentityProblem::corrupt, QStringLiteral("m")), 0,
                                  std::move(callbacks), {}, world.window.get());
        world.window->show();
        click(view, kRetry);
        EXPECT_TRUE(view.busy());
        EXPECT_EQ(view.shownButtons(), QStringList());
        // Called directly because the buttons are hidden now, and click() would report a failure
        // instead of reaching the view.
        view.tryAgain(); // ignored while busy
        EXPECT_EQ(runs, 1);
        if (fails) {
            // The error is thrown at the co_await inside the retry callback, so the view has to
            // cope with an action that ends by exception and still leave its busy state.
            held.completeError(std::make_exception_ptr(std::runtime_error("boom")));
        } else {
            held.complete();
        }
        EXPECT_TRUE(zibtest::waitUntil([&] { return !view.busy(); }));
        EXPECT_EQ(view.shownButtons(), (QStringList{kRetry, kReset}));
    }
}

// The application over the shared storage, its key in a file on a temporary
// folder, and a session manager on a fake network monitor and an address
// where no server listens.
class IdentityRecoveryAppTest : public ::testing::Test {
protected:
    // Process-wide state left by an earlier test is cleared before anything new is registered. The
    // storage gets its key store before it becomes the shared one, and the session manager is
    // created last, when all of this is in place.
    IdentityRecoveryAppTest() {
        ChannelRegistry::shared().clear();
        AppHostService::resetForTesting();
        TerminalSessionManager::resetForTesting();
        CryptoService::resetForTesting();
        shell.emplace(AppHostService::kChannel, ChannelSide::native);
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("ZIB_SERVER_URL"), QStringLiteral("http://127.0.0.1:9"));
        auto storage =
            std::make_unique<DeviceStorage>(environment, folder.filePath(QStringLiteral("prefs.json")));
        storage->setPrivateKeyStore(std::make_unique<FilePrivateKeyStore>(keyFile()));
        DeviceStorage::setSharedForTesting(std::move(storage));
        manager = std::make_unique<RemoteSessionManager>(monitor);
    }
    // The application goes first because it refers to the manager. The manager is then shut down
    // and pending work is run before it is destroyed, while the shared storage still exists. The
    // first application test has already shut it down through the quit handler, so a second
    // shutdown has to work too.
    ~IdentityRecoveryAppTest() override {
        app.reset();
        zibtest::await(manager->shutdown());
        zibtest::drainEvents();
        manager.reset();
        TerminalSessionManager::resetForTesting();
        DeviceStorage::setSharedForTesting();
        CryptoService::resetForTesting();
        shell.reset();
        zibtest::drainEvents();
        ChannelRegistry::shared().clear();
    }

    QString keyFile() const { return folder.filePath(QStringLiteral("identity/key")); }
    // Gives the stored text as it is, without decoding it, so that files can be compared exactly.
    // An absent or unreadable file gives an empty array.
    QByteArray keyFileText() const {
        QFile file(keyFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // A reset keeps the former key next to the key file, under the same name with ".replaced"
    // added.
    QByteArray backupText() const {
        QFile file(keyFile() + QStringLiteral(".replaced"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Goes through a separate store on the same path, so the file has the store's own format while
    // the shared storage is not told of the change.
    void writeKey(const Bytes& key) { zibtest::runAsync(FilePrivateKeyStore(keyFile()).write(key)); }
    // Back to a machine that never ran the host.
    void forgetEverything() {
        // The screen is closed before its files disappear. A file that does not exist, such as the
        // backup when no reset took place, is simply passed over. The manager and the shared
        // storage object stay; only their files and the loaded key go.
        app.reset();
        for (const QString& name : {keyFile(), keyFile() + QStringLiteral(".replaced"),
                                    folder.filePath(QStringLiteral("prefs.json"))}) {
            QFile::remove(name);
        }
        CryptoService::resetForTesting();
    }
    void setKeyFileMode(mode_t mode) {
        // A fatal assertion in a helper ends only the helper, not the test that called it.
        ASSERT_EQ(::chmod(QFile::encodeName(keyFile()).constData(), mode), 0);
    }

    // A host that has run before: its key, and phones paired with it.
    void establish(int phones) {
        auto& storage = DeviceStorage::shared();
        zibtest::runAsync(storage.initialize());
        zibtest::runAsync(loadOrCreateHostIdentity(storage, CryptoService::shared()));
        // For two phones this adds phone-0 with key-0 and phone-1 with key-1. The ids differ, so
        // the phones count separately.
        for (int i = 0; i < phones; ++i) {
            zibtest::runAsync(
                storage.addPairedClient({QStringLiteral("phone-%1").arg(i), QStringLiteral("key-%1").arg(i),
                                         QStringLiteral("Phone")}));
        }
        // Drops the key held in memory; the start-up under test then has to read it from the file,
        // where the damage is done.
        CryptoService::resetForTesting();
    }
    // Expects establish() to have run, since the first two cases need an existing key file. Each
    // case is meant to make the next start-up report exactly the given problem.
    void damage(IdentityProblem problem) {
        switch (problem) {
        case IdentityProblem::unavailable:
            setKeyFileMode(0644); // the key may have leaked: the store refuses it
            break;
        case IdentityProblem::missing:
            ASSERT_TRUE(QFile::remove(keyFile()));
            break;
        case IdentityProblem::mismatch:
            // Has the right length of 32 bytes, so it reads as a key, but it is not the one the
            // stored identity was made with.
            writeKey(Bytes(32, 0x42));
            break;
        case IdentityProblem::corrupt:
            // Three bytes cannot be a 32-byte key, so this fails as damaged data before any
            // comparison with the identity.
            writeKey(Bytes(3, 0));
            break;
        }
    }
    // The start-up's failure.
    IdentityKeyException startUpFailure() {
        try {
            // Runs the real initialization, so the exception is the one the program would meet. An
            // exception of another type is not caught here and fails the test.
            zibtest::runAsync(manager->initialize());
        } catch (const IdentityKeyException& e) {
            return e;
        }
        ADD_FAILURE() << "the start-up did not fail";
        // Reached only after the failure was recorded; it lets the caller finish without an
        // exception to work on.
        return IdentityKeyException(IdentityProblem::corrupt, QString());
    }
    // Call it after damage(). The new application is built before the assignment destroys an old
    // one, so tests that start several times call forgetEverything() in between.
    IdentityRecoveryApp& start(IdentityRecoveryEnvironment environment = {}) {
        // Ending the process would end the test run, so it is only counted.
        environment.endProcess = [this] { ++processEnds; };
        container.resize(800, 600);
        container.show();
        app = std::make_unique<IdentityRecoveryApp>(startUpFailure(), *manager, container,
                                                    std::move(environment));
        return *app;
    }
    // Valid only while the screen is up: after a successful recovery the application has no view
    // and this would dereference null.
    IdentityRecoveryView& view() { return *app->view(); }
    void clickAndWait(const QString& text) {
        click(view(), text);
        // ready() has to be asked first, because the view no longer exists once recovery succeeds.
        // Otherwise the wait ends when the action does. A retry makes the view busy within the
        // click itself, so the wait cannot end before the retry has begun.
        ASSERT_TRUE(zibtest::waitUntil([&] { return app->ready() || !view().busy(); }));
    }
    std::vector<std::string> shellMethods() const {
        std::vector<std::string> methods;
        for (const std::string& call : shell->calls) {
            // Keeps the part before the first space, the method's name. A call without a space is
            // kept whole, because find() then returns npos.
            methods.push_back(call.substr(0, call.find(' ')));
        }
        return methods;
    }

    // The first member and so the last destroyed: the folder is deleted after everything that may
    // use files in it.
    QTemporaryDir folder;
    std::optional<zibtest::RecordingNativeHandler> shell;
    // Shared with the fake, so a test can still see which checks the monitor made after the fake
    // has moved into it. It must be declared before the monitor, whose initializer uses it.
    std::shared_ptr<zibtest::FakeConnectivity::State> connectivity =
        std::make_shared<zibtest::FakeConnectivity::State>();
    NetworkMonitorService monitor{std::make_unique<zibtest::FakeConnectivity>(connectivity)};
    std::unique_ptr<RemoteSessionManager> manager;
    // Declared before the application, so it outlives the widgets the application puts into it.
    QWidget container;
    std::unique_ptr<IdentityRecoveryApp> app;
    int processEnds = 0;
};

TEST_F(IdentityRecoveryAppTest, ARetryAfterTheKeyStoreBecomesReadableTurnsIntoTheRootWithTheSameManager) {
    establish(1);
    // Taken before the damage, to prove later that the recovery kept this key instead of creating
    // another.
    const QByteArray key = keyFileText();
    damage(IdentityProblem::unavailable);
    auto& recovery = start();
    EXPECT_EQ(view().texts()[3], QStringLiteral("Keychain unavailable"));
    EXPECT_EQ(view().texts()[4], QStringLiteral("1 paired phone"));
    EXPECT_EQ(view().shownButtons(), QStringList{kRetry});
    // The whole list is compared: the recovery screen asks the native side to show the window
    // once, and for nothing else.
    EXPECT_TRUE(
        zibtest::waitUntil([&] { return shellMethods() == std::vector<std::string>{"showMainWindow"}; }));

    // Still locked: the screen stays.
    clickAndWait(kRetry);
    EXPECT_FALSE(recovery.ready());
    EXPECT_EQ(recovery.exception().problem(), IdentityProblem::unavailable);
    EXPECT_TRUE(connectivity->checks.empty()); // nothing was started

    // Only the permissions change back; the key itself was never touched, so the retry can succeed
    // with the old identity.
    setKeyFileMode(0600);
    // Becomes null by itself when the view is destroyed, which a plain pointer could not show.
    const QPointer<IdentityRecoveryView> shown = recovery.view();
    clickAndWait(kRetry);
    ASSERT_TRUE(recovery.ready());
    EXPECT_FALSE(recovery.view());
    ASSERT_TRUE(recovery.hostApp());
    EXPECT_EQ(container.findChild<AppRoot*>(), &recovery.hostApp()->root());
    // A widget given to deleteLater() goes only when its DeferredDelete event is delivered, so
    // deliver those events before looking at the pointer.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(shown);           // the screen is gone
    EXPECT_EQ(keyFileText(), key); // the same identity, no new key
    // The key in memory was dropped by establish(), so it can only have come back through the
    // retry.
    EXPECT_EQ(CryptoService::shared().getPrivateKeyBytes(),
              zibtest::runAsync(FilePrivateKeyStore(keyFile()).read()));
    // The retry started the manager as a start-up would.
    EXPECT_TRUE(zibtest::waitUntil([&] { return !connectivity->checks.empty(); }));
    EXPECT_NE(manager->signaling().state(), SignalingConnectionState::disconnected);

    // The tray's quit now belongs to the root, and shuts down this manager.
    ASSERT_TRUE(AppHostService::shared().onQuit);
    zibtest::await(AppHostService::shared().onQuit());
    EXPECT_TRUE(manager->isShutDown());
    // Quitting through the root does not use the recovery screen's own way of ending the process.
    EXPECT_EQ(processEnds, 0);
}

TEST_F(IdentityRecoveryAppTest, ARetryThatFailsOtherwiseShowsTheNewProblem) {
    const struct {
        const char* name;
        IdentityProblem first;
        std::function<void()> change;
        QString summary;
        QStringList buttons;
    } cases[] = {
        {"unlocked, but the key is damaged", IdentityProblem::unavailable,
         [this] {
             setKeyFileMode(0600);
             writeKey(Bytes(3, 0));
         },
         QStringLiteral("Saved key data is damaged"), QStringList{kRetry, kReset}},
        {"the damaged key became unreadable", IdentityProblem::corrupt, [this] { setKeyFileMode(0640); },
         QStringLiteral("Keychain unavailable"), QStringList{kRetry}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        establish(0);
        damage(c.first);
        auto& recovery = start();
        // Made after the screen is up, so the retry passes only if it reads the key file afresh
        // and replaces the problem shown before.
        c.change();
        clickAndWait(kRetry);
        EXPECT_FALSE(recovery.ready());
        EXPECT_EQ(view().texts()[3], c.summary);
        EXPECT_EQ(view().shownButtons(), c.buttons);
        forgetEverything();
    }
}

TEST_F(IdentityRecoveryAppTest, ResetsOnlyAfterYesThenStartsWithANewIdentity) {
    // The refusal comes first because it leaves the manager unstarted for the next round; the
    // round with yes does start it and is the last.
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes);
        establish(2);
        damage(IdentityProblem::corrupt);
        const QByteArray damaged = keyFileText();
        std::vector<int> asked;
        IdentityRecoveryEnvironment environment;
        // Stands in for the dialog. It records the number of phones it is asked about, so
        // comparing the list with {2} checks both the count and that the question came once.
        environment.view.confirmReset = [&asked, yes](int count, QWidget*) -> QCoro::Task<bool> {
            asked.push_back(count);
            co_return yes;
        };
        auto& recovery = start(std::move(environment));
        clickAndWait(kReset);
        EXPECT_EQ(asked, std::vector<int>{2});
        if (!yes) {
            // Gives a reset that was wrongly started time to show before the files are checked.
            zibtest::drainEvents();
            EXPECT_FALSE(recovery.ready());
            EXPECT_EQ(keyFileText(), damaged);
            EXPECT_FALSE(QFile::exists(keyFile() + QStringLiteral(".replaced")));
            EXPECT_EQ(DeviceStorage::shared().getPairedClients().size(), 2);
            EXPECT_EQ(view().texts()[3], QStringLiteral("Saved key data is damaged"));
        } else {
            ASSERT_TRUE(recovery.ready());
            EXPECT_EQ(backupText(), damaged);    // the old key is kept
            // Base64 with padding writes 3 bytes as 4 characters: 32 bytes need 11 groups, so 44
            // characters, and there is no line end.
            EXPECT_EQ(keyFileText().size(), 44); // a new 32-byte key
            EXPECT_NE(keyFileText(), damaged);
            // The phones were paired with the old identity, so a reset removes them as well.
            EXPECT_TRUE(DeviceStorage::shared().getPairedClients().isEmpty());
            EXPECT_TRUE(recovery.hostApp());
        }
        forgetEverything();
    }
}

TEST_F(IdentityRecoveryAppTest, QuitAndTheTraysQuitEndTheProcessAndOpenLogOpensTheFile) {
    establish(0);
    damage(IdentityProblem::missing);
    std::vector<QString> opened;
    IdentityRecoveryEnvironment environment;
    // The log file is never created; only its path has to travel from here to openFile.
    environment.logFilePath = [this] {
        return std::optional<QString>(folder.filePath(QStringLiteral("zibhost.log")));
    };
    environment.openFile = [&opened](const QString& path) { opened.push_back(path); };
    start(std::move(environment));
    EXPECT_EQ(view().texts()[3], QStringLiteral("Saved key is missing"));

    click(view(), QStringLiteral("Open Log"));
    EXPECT_EQ(opened, std::vector<QString>{folder.filePath(QStringLiteral("zibhost.log"))});
    click(view(), QStringLiteral("Quit"));
    EXPECT_EQ(processEnds, 1);
    // Sends the message the tray would send, from the native side of the channel. It has to reach
    // the same end of process as the button, so the count goes from 1 to 2.
    zibtest::runAsync(
        MethodChannel(AppHostService::kChannel, ChannelSide::native).invokeMethod(QStringLiteral("quit")));
    EXPECT_EQ(processEnds, 2);

    // Gone without a retry: the tray's quit is no longer its business.
    app.reset();
    // The application has to remove its handler when it is destroyed, or a later quit would call
    // into an object that no longer exists.
    EXPECT_FALSE(AppHostService::shared().onQuit);
}

} // namespace
