// The settings page over a real DeviceStorage in a temporary folder, a real
// LogService, and a real PairingService against a loopback HTTP server in the
// signaling server's place; launch at login, the update check, the URL opener,
// the question before forgetting and the page's timed steps are stand-ins the
// test answers and ends.

#include "app/core/atomic_file.h"
#include "app/core/log_service.h"
#include "app/identity/crypto_service.h"
#include "app/identity/device_storage.h"
#include "app/ui/app_theme.h"
#include "app/ui/lifecycle_prompts.h"
#include "app/ui/settings_blocks.h"
#include "app/ui/settings_general_section.h"
#include "app/ui/settings_pairing_content.h"
#include "app/ui/settings_support_section.h"
#include "app/ui/settings_view.h"
#include "tests/app/identity/fake_private_key_store.h"
#include "tests/app/signaling/canned_http_server.h"
#include "tests/support/async_test.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using zib::AboutSection;
using zib::DeviceRow;
using zib::DeviceStorage;
using zib::GeneralSection;
using zib::PairedClient;
using zib::PairingContent;
using zib::PairingService;
using zib::PairingState;
using zib::RowButton;
using zib::SettingsSwitch;
using zib::SettingsView;
using zib::SupportSection;
using zibtest::CannedHttpServer;

// The page's timed steps: each waits until the test ends it.
class ManualDelays {
public:
    // The returned function keeps a pointer to this object, so the object must outlive the page
    // that holds the function. Each call adds an entry with a completer of its own, and its future
    // stays open until end() picks that entry.
    std::function<zib::Future<void>(std::chrono::milliseconds)> function() {
        return [this](std::chrono::milliseconds duration) {
            _pending.push_back({duration, {}});
            return _pending.back().done.future();
        };
    }
    // Steps are told apart by their duration alone. Two messages shown in a row give 2 here for
    // the message time, and 1 after one end().
    int pending(std::chrono::milliseconds duration) const {
        return static_cast<int>(std::count_if(_pending.begin(), _pending.end(), [&](const Delay& delay) {
            return delay.duration == duration;
        }));
    }
    // Ends the oldest waiting step of this duration and lets what waited run.
    void end(std::chrono::milliseconds duration) {
        // New entries go to the back, so the first match from the front is the oldest.
        const auto oldest = std::find_if(_pending.begin(), _pending.end(),
                                         [&](const Delay& delay) { return delay.duration == duration; });
        // Keeps the end iterator from being dereferenced below. A failed ASSERT leaves just this
        // function, so the calling test runs on with the failure recorded.
        ASSERT_NE(oldest, _pending.end()) << "no step of " << duration.count() << " ms waits";
        // The completer is copied out and its entry erased before it completes: what resumes may
        // ask for a new delay, and that push_back could move the vector's elements and make the
        // iterator invalid.
        zib::Completer<void> done = oldest->done;
        _pending.erase(oldest);
        done.complete();
        zibtest::drainEvents();
    }

private:
    struct Delay {
        std::chrono::milliseconds duration;
        zib::Completer<void> done;
    };
    // In the order the steps were asked for, which end() relies on.
    std::vector<Delay> _pending;
};

// An answer that makes an attempt succeed; its device_name is the name the success test later
// expects in the device row.
const CannedHttpServer::Response kPaired{
    200, "application/json",
    R"({"ios_device_id":"p1","user_public_key":"k1","device_name":"Anna's iPhone"})"};

// QDateTime takes the date and time as local time. Noon lies twelve hours from either midnight, so
// the expected day does not hang on the machine's time zone.
std::chrono::system_clock::time_point localNoon(int year, int month, int day) {
    return std::chrono::system_clock::time_point(
        std::chrono::milliseconds(QDateTime(QDate(year, month, day), QTime(12, 0)).toMSecsSinceEpoch()));
}

// Holds everything the page's environment points to: storage, logs, pairing service, delays and
// the recorded calls. A test sets the answers it wants, opens a page with open(), and then reads
// the page's widgets and the records. One storage and one pairing service serve successive pages
// until a test replaces them.
class SettingsViewTest : public ::testing::Test {
protected:
    // The storage and the logs are ready before a test body runs, since environment() hands out
    // pointers to both.
    SettingsViewTest() {
        useStorage();
        logs.emplace([dir = folder.filePath(QStringLiteral("logs"))] { return dir; });
        zibtest::runAsync(logs->initialize());
    }
    // The page goes first because it uses the pairing service, the logs and the storage. Events
    // are drained after the service has gone, so that work still queued runs while the shared
    // storage is in place; only then is that storage taken out.
    ~SettingsViewTest() override {
        view.reset();
        pairing.reset();
        zibtest::drainEvents();
        DeviceStorage::setSharedForTesting();
        zib::CryptoService::resetForTesting();
    }

    // A fresh shared storage over the preferences file, with the given
    // environment; its writes fail while failWrites is set.
    DeviceStorage& useStorage(const QProcessEnvironment& extra = {}) {
        // The server address is inserted last, so it wins over one in the given environment and
        // requests go to the loopback server.
        QProcessEnvironment environment = extra;
        environment.insert(QStringLiteral("ZIB_SERVER_URL"), server.url());
        // The writer holds its own share of the flag, so a test can switch failures on after the
        // storage was built. While the flag is set, the && stops before the write and the file
        // keeps its former content.
        auto storage = std::make_unique<DeviceStorage>(
            environment, prefsPath(), [fail = failWrites](const QString& path, const QByteArray& content) {
                return !fail->load() && zib::writeFileAtomically(path, content, 0600);
            });
        storage->setPrivateKeyStore(std::make_unique<zibtest::FakePrivateKeyStore>(keys));
        // This replaces the storage that an open page would still point to, so a test resets the
        // view before it calls useStorage() again. The local pointer is empty after the move,
        // hence storage_() from here on.
        DeviceStorage::setSharedForTesting(std::move(storage));
        // Each storage uses the same preferences path, so a second one reads back what the first
        // one saved.
        zibtest::runAsync(storage_().initialize());
        zib::CryptoService::resetForTesting();
        return storage_();
    }
    // Looked up on each call, so it follows a replacement made by useStorage().
    static DeviceStorage& storage_() { return DeviceStorage::shared(); }
    QString prefsPath() const { return folder.filePath(QStringLiteral("prefs.json")); }

    zib::SettingsEnvironment environment() {
        // An existing service is kept, so a page opened later shares it with the earlier one. A
        // changed clientLimit takes effect only after pairing has been reset.
        if (!pairing) {
            pairing = std::make_unique<PairingService>(clientLimit);
        }
        zib::SettingsEnvironment e;
        e.pairing = pairing.get();
        e.onPairingSuccess = [this] { ++pairingSuccesses; };
        e.storage = &storage_();
        e.logs = &*logs;
        e.isLaunchAtLoginSupported = [this]() -> QCoro::Task<bool> { co_return launchSupported; };
        e.isLaunchAtLoginEnabled = [this]() -> QCoro::Task<bool> {
            ++launchReads;
            co_return launchEnabled;
        };
        // Records the request and answers launchApplies but leaves launchEnabled alone. A switch
        // that ends up changed has therefore followed this answer, not a second read of the
        // setting.
        e.setLaunchAtLoginEnabled = [this](bool enabled) -> QCoro::Task<bool> {
            launchRequests << enabled;
            co_return launchApplies;
        };
        e.checkForUpdates = [this]() -> QCoro::Task<void> {
            ++updateChecks;
            co_return;
        };
        // Answers at once without a dialog and keeps the number of phones the page asked about.
        e.confirmForgetPhones = [this](int count, QWidget*) -> QCoro::Task<bool> {
            forgetQuestions << count;
            co_return forgetAnswer;
        };
        // Reports success without starting a browser.
        e.openUrl = [this](const QUrl& address) {
            opened << address;
            return true;
        };
        // Hands the page's timed steps to the test, so no test sleeps through a real pause.
        e.delay = delays.function();
        e.feedbackUrl = QUrl(QStringLiteral("https://feedback.test/form"));
        e.version = QStringLiteral("1.2.3");
        e.build = QStringLiteral("45");
        return e;
    }

    SettingsView& open(int tab = 0) {
        // The new page is built before the assignment destroys the old one, so for a moment both
        // use the same storage and pairing service. A test that needs the old page gone first
        // calls view.reset() itself.
        view = std::make_unique<SettingsView>(environment());
        view->resize(900, 1000);
        view->show();
        view->selectTab(tab);
        // Lets what the page started while opening, such as its launch at login questions, finish
        // before the test looks.
        zibtest::drainEvents();
        return *view;
    }

    // Valid only while the first tab is selected: for another section the cast gives null, and the
    // result is dereferenced here.
    GeneralSection& general() const { return *dynamic_cast<GeneralSection*>(view->section()); }

    // Every text the page shows now.
    QStringList shownTexts() const {
        QStringList texts;
        for (const QLabel* label : view->findChildren<QLabel*>()) {
            // isVisibleTo() asks whether the label would show if the page did, so labels inside a
            // hidden panel are left out whatever the window itself is doing.
            if (label->isVisibleTo(view.get()) && !label->text().isEmpty()) {
                texts << label->text();
            }
        }
        return texts;
    }
    // Compares whole label texts; a part of a longer text does not count.
    bool shows(const QString& text) const { return shownTexts().contains(text); }

    // Finds the switch by its accessible name and gives nullptr when it is absent or hidden. The
    // pointer belongs to the current page and dies with it at the next open() or reset.
    SettingsSwitch* switchFor(const QString& label) const {
        for (SettingsSwitch* each : view->findChildren<SettingsSwitch*>()) {
            if (each->accessibleName() == label && each->isVisibleTo(view.get())) {
                return each;
            }
        }
        return nullptr;
    }
    // Shared by the lookups below. Hidden widgets are skipped, so a row replaced by a panel counts
    // as gone even if its widget still exists.
    template <typename Widget>
    QList<Widget*> shownOf() const {
        QList<Widget*> shown;
        for (Widget* each : view->findChildren<Widget*>()) {
            if (each->isVisibleTo(view.get())) {
                shown << each;
            }
        }
        return shown;
    }
    RowButton* rowButton(const QString& name) const {
        for (RowButton* each : shownOf<RowButton>()) {
            if (each->accessibleName() == name) {
                return each;
            }
        }
        return nullptr;
    }
    // Matches the text the button has now. Once "Copy Logs" reads "Copied!", a search for the old
    // text gives nullptr, and tests use this to watch a label change.
    QPushButton* button(const QString& text) const {
        for (QPushButton* each : shownOf<QPushButton>()) {
            if (each->text() == text) {
                return each;
            }
        }
        return nullptr;
    }
    QStringList deviceNames() const {
        QStringList names;
        for (const DeviceRow* row : shownOf<DeviceRow>()) {
            names << row->name();
        }
        return names;
    }
    // Adds phone-1, phone-2 and so on without a device name, each save ending before the next
    // begins.
    void pairPhones(int count) {
        for (int i = 1; i <= count; ++i) {
            zibtest::runAsync(storage_().addPairedClient(
                {QStringLiteral("phone-%1").arg(i), QStringLiteral("key-%1").arg(i), std::nullopt}));
        }
    }
    // Waits until the preferences saves asked for so far have ended: the
    // store saves in order, so once the later save given has ended, so have
    // they; then the page takes its turn.
    void waitForSavesBefore(QCoro::Task<void> later) {
        // QCoro tasks start running when they are created, so the later save was already asked for
        // when the argument was made. The caller must therefore click first and create it
        // afterwards.
        zibtest::runAsync(std::move(later));
        zibtest::drainEvents();
    }

    // Members are destroyed from last to first, so the folder outlives the log service and the
    // server declared after it.
    QTemporaryDir folder;
    zibtest::FakePrivateKeyStore::Contents keys;
    CannedHttpServer server;
    // Shared with the writers that useStorage() builds, which may outlive a single page.
    std::shared_ptr<std::atomic<bool>> failWrites = std::make_shared<std::atomic<bool>>(false);
    std::optional<zib::LogService> logs;
    // Read when environment() creates the pairing service; later changes do not reach an existing
    // one.
    std::chrono::milliseconds clientLimit = 60s;
    std::unique_ptr<PairingService> pairing;
    ManualDelays delays;

    bool launchSupported = false;
    bool launchEnabled = false;
    bool launchApplies = true;
    int launchReads = 0;
    QList<bool> launchRequests;
    int updateChecks = 0;
    QList<int> forgetQuestions;
    bool forgetAnswer = false;
    QList<QUrl> opened;
    int pairingSuccesses = 0;

    std::unique_ptr<SettingsView> view;
};

// The unit is chosen from the byte count before rounding: 1048575 is one byte short of a megabyte
// and so shows as 1024.0 KB. 1500 / 1024 is about 1.46, shown as 1.5 KB.
TEST(SettingsViewFormat, LogSizesInBytesKilobytesAndMegabytes) {
    const struct {
        qint64 bytes;
        const char* shown;
    } cases[] = {
        {0, "0 B"},          {1023, "1023 B"},    {1024, "1.0 KB"}, {1500, "1.5 KB"}, {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"}, {1572864, "1.5 MB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SettingsView::_formatBytes(c.bytes), QString::fromLatin1(c.shown)) << c.bytes;
    }
}

// A value counts only if, after trimming, it is a valid https address with a host. Another scheme,
// a missing host or a space inside the address leads to the default.
TEST(SettingsViewFormat, FeedbackAddressIsAnHttpsSettingWithADefault) {
    const QString fallback = SettingsView::kDefaultFeedbackUrl;
    const struct {
        const char* value; // nullptr: not set
        QString address;
    } cases[] = {
        {nullptr, fallback},
        {"", fallback},
        {"https://example.org/form?from=host", "https://example.org/form?from=host"},
        {"  https://example.org/form  ", "https://example.org/form"},
        {"http://example.org/form", fallback},
        {"mailto:feedback@example.org", fallback},
        {"javascript:alert(1)", fallback},
        {"file:///etc/passwd", fallback},
        {"https://", fallback},
        {"https://exa mple.org/", fallback},
        {"not an address", fallback},
    };
    for (const auto& c : cases) {
        QProcessEnvironment environment;
        // Keeps a variable that is not set apart from one set to an empty text; both must give the
        // default.
        if (c.value) {
            environment.insert(SettingsView::kFeedbackUrlVariable, QString::fromUtf8(c.value));
        }
        EXPECT_EQ(SettingsView::feedbackUrl(environment).toString(), c.address)
            << (c.value ? c.value : "(unset)");
    }
}

TEST(SettingsViewFormat, VersionTextAndPairedDay) {
    EXPECT_EQ(AboutSection::versionText(QStringLiteral("1.2.3"), QStringLiteral("45")),
              QStringLiteral("Version 1.2.3 (45)"));
    // Without a build number the brackets go too.
    EXPECT_EQ(AboutSection::versionText(QStringLiteral("0.1.0"), QString()), QStringLiteral("Version 0.1.0"));
    EXPECT_EQ(DeviceRow::pairedText(localNoon(2026, 1, 5)), QStringLiteral("Paired Jan 5, 2026"));
    EXPECT_EQ(DeviceRow::pairedText(localNoon(2025, 12, 31)), QStringLiteral("Paired Dec 31, 2025"));
}

TEST_F(SettingsViewTest, SwitchesWriteTheStoredValuesAndFollowThem) {
    // The second switch is the reverse of what is stored: the storage keeps whether the notice is
    // suppressed, so its reader negates that.
    const struct {
        const char* label;
        std::function<bool(DeviceStorage&)> stored;
    } cases[] = {
        {"Prevent Automatic Locking", [](DeviceStorage& s) { return s.preventAutoLockEnabled().value(); }},
        {"Remind Me When Closing", [](DeviceStorage& s) { return !s.isTerminalCloseNoticeSuppressed(); }},
        {"Responsive Mode", [](DeviceStorage& s) { return s.isResponsiveStreaming(); }},
        {"Stream System Audio", [](DeviceStorage& s) { return s.getAudioStreamingEnabled(); }},
    };
    const QString responsiveOff =
        QStringLiteral("Full resolution for maximum sharpness. May be slower on some connections.");
    const QString responsiveOn =
        QStringLiteral("Streams at half resolution for faster response. Recommended for Retina displays.");
    open();
    EXPECT_TRUE(shows(responsiveOff));
    std::vector<bool> changed;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SettingsSwitch* control = switchFor(QString::fromLatin1(c.label));
        ASSERT_NE(control, nullptr);
        const bool before = c.stored(storage_());
        EXPECT_EQ(control->isChecked(), before);
        // Three clicks cover both directions and end on the opposite of the start. A switch that
        // began off goes on, off, on, so the file must hold a value that differs from the first
        // one.
        for (const bool wanted : {!before, before, !before}) {
            control->click();
            // The click starts a save that ends later, so the switch is waited for before the
            // stored value is compared.
            ASSERT_TRUE(zibtest::waitUntil([&] { return control->isChecked() == wanted; }));
            EXPECT_EQ(c.stored(storage_()), wanted);
        }
        changed.push_back(!before);
    }
    // Responsive mode began off, as the description checked at the start shows, so its third click
    // left it on. On is stored as quality 2.0.
    EXPECT_EQ(storage_().getStreamQuality(), 2.0);
    EXPECT_TRUE(shows(responsiveOn));
    EXPECT_FALSE(shows(responsiveOff));

    // The file holds them: a storage opened afresh reads each changed value,
    // and a new page shows them.
    view.reset();
    // Called with the page already gone, since it replaces the storage the page points to. The new
    // storage has just the file to learn the values from.
    useStorage();
    open();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].stored(storage_()), changed[i]) << cases[i].label;
        EXPECT_EQ(switchFor(QString::fromLatin1(cases[i].label))->isChecked(), changed[i]) << cases[i].label;
    }
    // The observable ones follow changes made elsewhere.
    zibtest::await(storage_().setAudioStreamingEnabled(false));
    // Both changes go to the storage directly and no switch is clicked, so the switches can turn
    // off only by watching the storage.
    zibtest::runAsync(storage_().setPreventAutoLockEnabled(false));
    zibtest::drainEvents();
    EXPECT_FALSE(switchFor(QStringLiteral("Stream System Audio"))->isChecked());
    EXPECT_FALSE(switchFor(QStringLiteral("Prevent Automatic Locking"))->isChecked());
}

TEST_F(SettingsViewTest, AFailedSaveLeavesTheStoredValueAndSaysSoForFourSeconds) {
    // The later save that tells when the page's save has ended. The store's
    // memory shows a value being saved until the last save of the moment
    // fails, so for the two switches that read it back that later save is
    // the stored value again.
    using LaterSave = QCoro::Task<void> (*)(DeviceStorage&);
    // Serves only to mark the end of the page's save. It fails as well while failWrites is set,
    // and no check looks at its value.
    const LaterSave unrelated = [](DeviceStorage& s) {
        return s.setLastConnectedClient(QStringLiteral("x"));
    };
    const struct {
        const char* label;
        QString message; // empty: this switch has no message of its own
        LaterSave later;
    } cases[] = {
        {"Prevent Automatic Locking", "Could not save the automatic locking preference. Try again.",
         unrelated},
        {"Stream System Audio", "Could not save the system audio preference. Try again.", unrelated},
        {"Remind Me When Closing",
         {},
         [](DeviceStorage& s) { return s.setTerminalCloseNoticeSuppressed(false); }},
        {"Responsive Mode", {}, [](DeviceStorage& s) { return s.setStreamQuality(1.0); }},
    };
    open();
    // Set after the page has opened and left on for all four switches.
    failWrites->store(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SettingsSwitch* control = switchFor(QString::fromLatin1(c.label));
        const bool before = control->isChecked();
        control->click();
        // The later save is created after the click, so it is queued behind the page's own save.
        waitForSavesBefore(c.later(storage_()));
        EXPECT_EQ(control->isChecked(), before);
        EXPECT_EQ(view->transientMessage(), c.message);
        if (!c.message.isEmpty()) {
            // Exactly one step may wait, the one of this message. Ending it clears the message, so
            // the next switch starts without an old text.
            ASSERT_EQ(delays.pending(SettingsView::kTransientMessageTime), 1);
            delays.end(SettingsView::kTransientMessageTime);
            EXPECT_EQ(view->transientMessage(), QString());
        }
    }
}

// Both messages start a step of the same length, so two are waiting. The first end() takes the
// older one, whose message has already been replaced, and must leave "second" alone; the next
// end() clears it.
TEST_F(SettingsViewTest, ANewerMessageOutlivesTheTimeOfAnEarlierOne) {
    open();
    view->showTransientMessage(QStringLiteral("first"));
    view->showTransientMessage(QStringLiteral("second"));
    EXPECT_EQ(view->transientMessage(), QStringLiteral("second"));
    delays.end(SettingsView::kTransientMessageTime); // the first one's time
    EXPECT_EQ(view->transientMessage(), QStringLiteral("second"));
    delays.end(SettingsView::kTransientMessageTime);
    EXPECT_EQ(view->transientMessage(), QString());
}

// Case and surrounding white space do not matter, but only 0, 1, true and false count. For other
// values the switch stays usable and shows the stored setting, which is off in this fresh storage.
TEST_F(SettingsViewTest, TheAudioSwitchFollowsTheEnvironmentOverride) {
    const struct {
        const char* value;
        bool managed;
        bool on;
    } cases[] = {
        {"0", true, false},     {"1", true, true},        {"true", true, true}, {"false", true, false},
        {" TRUE ", true, true}, {"False\t", true, false}, {"", false, false},   {"yes", false, false},
        {"2", false, false},    {"on", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.value << '"');
        // The old page must go before useStorage() replaces the storage under it.
        view.reset();
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("ZIB_AUDIO_STREAMING"), QString::fromLatin1(c.value));
        useStorage(environment);
        open();
        SettingsSwitch* audio = switchFor(QStringLiteral("Stream System Audio"));
        // A managed switch is disabled yet still shows the value in force, so "1" gives a switch
        // that is on and cannot be clicked.
        EXPECT_EQ(audio->isEnabled(), !c.managed);
        EXPECT_EQ(audio->isChecked(), c.on);
        // The two descriptions exclude each other: the one about the variable shows exactly when
        // the variable decides.
        EXPECT_EQ(shows(QStringLiteral("System audio is managed by ZIB_AUDIO_STREAMING.")), c.managed);
        EXPECT_EQ(
            shows(QStringLiteral("System audio plays on the client (macOS 13+). Changes apply immediately.")),
            !c.managed);
    }
}

TEST_F(SettingsViewTest, LaunchAtLoginShowsOnlyWhereSupportedAndFollowsTheService) {
    // The switch ends on the opposite of enabled if the service applies the change, and on enabled
    // if not. In "turning off fails" it starts on, the service is asked for off and refuses, and
    // it stays on.
    const struct {
        const char* name;
        bool supported;
        bool enabled;
        bool applies;
        bool afterClick;
    } cases[] = {
        {"turning on fails", true, false, false, false},
        {"turning on works", true, false, true, true},
        {"turning off fails", true, true, false, true},
        {"turning off works", true, true, true, false},
    };
    open();
    EXPECT_FALSE(shows(QStringLiteral("STARTUP")));
    EXPECT_EQ(switchFor(QStringLiteral("Launch at Login")), nullptr);
    // Without support the page does not even ask whether launch at login is enabled.
    EXPECT_EQ(launchReads, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The answers are set before open(), because the page asks for them while it opens.
        launchSupported = c.supported;
        launchEnabled = c.enabled;
        launchApplies = c.applies;
        launchRequests.clear();
        open();
        ASSERT_TRUE(shows(QStringLiteral("STARTUP")));
        SettingsSwitch* control = switchFor(QStringLiteral("Launch at Login"));
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->isChecked(), c.enabled);
        control->click();
        zibtest::drainEvents();
        // One click makes one request, for the opposite of the value shown; the list was cleared
        // above so that requests of earlier cases do not count.
        EXPECT_EQ(launchRequests, QList<bool>{!c.enabled});
        EXPECT_EQ(control->isChecked(), c.afterClick);
    }
}

TEST_F(SettingsViewTest, StatusAndDeviceRowsFollowThePairedPhones) {
    // The cases build on each other: phones are added to the same storage and stay there, so the
    // third case shows Anna's phone as well as its own.
    const struct {
        std::optional<PairedClient> added; // before the page opens
        int phones;
        const char* status;
        bool dotOn;
        QStringList names;
    } cases[] = {
        {std::nullopt, 0, "Not Paired", false, {}},
        {PairedClient{"a", "ka", "Anna's iPhone", localNoon(2026, 1, 5)},
         1,
         "1 device paired",
         true,
         {"Anna's iPhone"}},
        {PairedClient{"b", "kb", std::nullopt, localNoon(2025, 3, 14)},
         2,
         "2 devices paired",
         true,
         {"Anna's iPhone", "iOS Device"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phones);
        if (c.added) {
            zibtest::runAsync(storage_().addPairedClient(*c.added));
        }
        open();
        EXPECT_TRUE(shows(QString::fromLatin1(c.status)));
        // open() has destroyed the previous page by now, so a single dot is found even in later
        // cases.
        ASSERT_EQ(shownOf<zib::StatusDot>().size(), 1);
        EXPECT_EQ(shownOf<zib::StatusDot>().front()->isOn(), c.dotOn);
        EXPECT_EQ(deviceNames(), c.names);
        // The first phone's day stays on the page once that phone is added, hence a comparison
        // with the count and not with one case. The second phone has no name and is listed as "iOS
        // Device".
        EXPECT_EQ(shows(QStringLiteral("Paired Jan 5, 2026")), c.phones > 0);
        EXPECT_EQ(shows(QStringLiteral("Paired Mar 14, 2025")), c.phones > 1);
        EXPECT_NE(rowButton(QStringLiteral("Pair New Device...")), nullptr);
    }
}

TEST_F(SettingsViewTest, TheDeleteIconForgetsEveryPhoneOnlyAfterAYes) {
    pairPhones(2);
    open();
    // Looks the rows up anew on each use instead of keeping pointers, since the page may rebuild
    // its rows in between.
    const auto deleteOfRow = [this](int index) { return shownOf<DeviceRow>().at(index)->deleteButton(); };

    forgetAnswer = false;
    deleteOfRow(1)->click();
    zibtest::drainEvents();
    // The question carries the number of all paired phones, not the row that was clicked.
    EXPECT_EQ(forgetQuestions, QList<int>{2});
    EXPECT_EQ(storage_().getPairedClients().size(), 2);
    EXPECT_TRUE(shows(QStringLiteral("2 devices paired")));

    forgetAnswer = true;
    deleteOfRow(0)->click();
    ASSERT_TRUE(zibtest::waitUntil([&] { return shows(QStringLiteral("Not Paired")); }));
    // The second question names two phones again because the refused first one removed none.
    EXPECT_EQ(forgetQuestions, (QList<int>{2, 2}));
    EXPECT_FALSE(storage_().hasPairedClients());
    EXPECT_TRUE(deviceNames().isEmpty());
}

TEST_F(SettingsViewTest, TheForgetQuestionNamesThePhonesAndDefaultsToCancel) {
    // One phone gets a wording of its own without a number; with more, the number is part of the
    // text.
    const struct {
        int phones;
        const char* text;
    } cases[] = {
        {1, "The paired phone will be forgotten and will need to be paired again to connect."},
        {3, "All 3 paired phones will be forgotten and will need to be paired again to connect."},
    };
    for (const auto& c : cases) {
        const auto prompt = zib::PromptDialog::forgetPhonesConfirmation(c.phones);
        EXPECT_EQ(prompt->title(), QStringLiteral("Forget all paired phones?"));
        EXPECT_EQ(prompt->text(), QString::fromLatin1(c.text));
        EXPECT_EQ(prompt->cancelButton()->text(), QStringLiteral("Cancel"));
        EXPECT_EQ(prompt->confirmButton()->text(), QStringLiteral("Forget"));
        EXPECT_EQ(prompt->confirmButton()->objectName(), QLatin1String(zib::AppTheme::destructiveButton));
        // In a Qt dialog the Enter key presses the default button, so a hasty Enter keeps the
        // phones.
        EXPECT_TRUE(prompt->cancelButton()->isDefault());
    }
}

TEST_F(SettingsViewTest, ThePairingPanelShowsEachStateOfAnAttempt) {
    const struct {
        const char* name;
        std::optional<CannedHttpServer::Response> response; // none: the request stays open
        std::chrono::milliseconds clientLimit;
        PairingState state;
        QString text;
        QStringList buttons;
    } cases[] = {
        {"waiting",
         std::nullopt,
         60s,
         PairingState::waitingForClient,
         "Enter this code on your iPhone",
         {"Cancel"}},
        {"timed out", std::nullopt, 50ms, PairingState::timeout, "Timed out", {"Cancel", "Retry"}},
        {"failed",
         CannedHttpServer::Response{500, "application/json", R"({"error":{"message":"Code taken"}})"},
         60s,
         PairingState::error,
         "Exception: Code taken",
         {"Cancel", "Retry"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The page goes before the service it points to. Resetting the service as well makes
        // open() build a new one with this case's clientLimit, which an existing service would not
        // pick up.
        view.reset();
        pairing.reset();
        server.response = c.response;
        clientLimit = c.clientLimit;
        open();
        rowButton(QStringLiteral("Pair New Device..."))->click();
        // The panel takes the place of the row, so a second attempt cannot be started from it.
        EXPECT_EQ(rowButton(QStringLiteral("Pair New Device...")), nullptr);
        ASSERT_TRUE(zibtest::waitUntil([&] { return general().pairingState() == c.state; }));
        const PairingContent& panel = *general().pairingContent();
        EXPECT_TRUE(panel.isVisibleTo(view.get()));
        // In the failed case the message from the server's JSON body appears behind "Exception: ".
        EXPECT_EQ(panel.text(), c.text);
        QStringList buttons;
        for (const QPushButton* each : panel.buttons()) {
            buttons << each->text();
        }
        EXPECT_EQ(buttons, c.buttons);
        // The panel shows a code only while waiting, in the same spacing as PairingService gives
        // it.
        EXPECT_EQ(panel.shownCode(), c.state == PairingState::waitingForClient
                                         ? zib::PairingService::formatCodeForScreen(*pairing->code())
                                         : QString());
    }
    EXPECT_EQ(pairingSuccesses, 0);
}

// The panel is tested alone, without page or service. An empty error text is treated like none. A
// text of 500 characters is cut to 199 and an ellipsis, 200 in all.
TEST(SettingsPairingContent, FallsBackToFailedAndShortensTheServersText) {
    PairingContent panel({[] {}, [] {}});
    const struct {
        PairingState state;
        std::optional<QString> error;
        QString text;
        int buttons;
    } states[] = {
        {PairingState::idle, std::nullopt, "Generating code...", 1},
        {PairingState::generating, std::nullopt, "Generating code...", 1},
        {PairingState::success, std::nullopt, "Paired!", 0},
        {PairingState::error, std::nullopt, "Failed", 2},
        {PairingState::error, QString(), "Failed", 2},
        {PairingState::error, QString(500, QLatin1Char('x')), QString(199, QLatin1Char('x')) + QChar(0x2026),
         2},
    };
    for (const auto& c : states) {
        // A code is passed in each state on purpose: none of these is the waiting state, so it
        // must not appear.
        panel.setState(c.state, QStringLiteral("ABCDEF"), c.error);
        EXPECT_EQ(panel.text(), c.text);
        EXPECT_EQ(panel.buttons().size(), c.buttons) << c.text.toStdString();
        EXPECT_TRUE(panel.shownCode().isEmpty());
    }
}

TEST_F(SettingsViewTest, ASuccessShowsPairedForASecondThenTheNewPhone) {
    server.response = kPaired;
    open();
    rowButton(QStringLiteral("Pair New Device..."))->click();
    ASSERT_TRUE(zibtest::waitUntil([&] { return general().pairingState() == PairingState::success; }));
    EXPECT_EQ(general().pairingContent()->text(), QStringLiteral("Paired!"));
    EXPECT_TRUE(general().pairingContent()->buttons().isEmpty());
    // The callback has run while "Paired!" is still on the screen; it does not wait for the timed
    // step.
    EXPECT_EQ(pairingSuccesses, 1);
    // This step holds the panel open. It ends only when the test says so, which lets the checks
    // before and after it run without a race.
    EXPECT_EQ(delays.pending(GeneralSection::kPairedShownFor), 1);
    EXPECT_TRUE(general().pairingShown());

    delays.end(GeneralSection::kPairedShownFor);
    EXPECT_FALSE(general().pairingShown());
    // The content object still exists after the panel closes, so it is checked for being hidden,
    // not for being gone.
    EXPECT_FALSE(general().pairingContent()->isVisibleTo(view.get()));
    EXPECT_NE(rowButton(QStringLiteral("Pair New Device...")), nullptr);
    EXPECT_EQ(deviceNames(), QStringList{"Anna's iPhone"});
    EXPECT_TRUE(shows(QStringLiteral("1 device paired")));
    EXPECT_EQ(pairing->state(), PairingState::idle); // reset for the next attempt
}

TEST_F(SettingsViewTest, CancelRetryAndLeavingEndTheWaitingAttempt) {
    open();
    rowButton(QStringLiteral("Pair New Device..."))->click();
    ASSERT_TRUE(
        zibtest::waitUntil([&] { return general().pairingState() == PairingState::waitingForClient; }));
    button(QStringLiteral("Cancel"))->click();
    EXPECT_FALSE(general().pairingShown());
    EXPECT_NE(rowButton(QStringLiteral("Pair New Device...")), nullptr);
    // Read without waiting: the service is already idle when click() returns.
    EXPECT_EQ(pairing->state(), PairingState::idle);
    zibtest::drainEvents(); // the cancelled attempt ends before the user can start another

    // "Retry" after a failure starts a new attempt.
    server.response = CannedHttpServer::Response{500, "application/json", "{}"};
    rowButton(QStringLiteral("Pair New Device..."))->click();
    ASSERT_TRUE(zibtest::waitUntil([&] { return general().pairingState() == PairingState::error; }));
    // Cleared before "Retry", so that the new attempt stays open instead of failing like the one
    // before.
    server.response.reset();
    button(QStringLiteral("Retry"))->click();
    ASSERT_TRUE(
        zibtest::waitUntil([&] { return general().pairingState() == PairingState::waitingForClient; }));

    // Leaving the page (another tab, or the page going) cancels the attempt it shows.
    view->selectTab(1);
    // Selecting a tab ends the attempt within the call, so no events are drained before this
    // check.
    EXPECT_EQ(pairing->state(), PairingState::idle);
    view->selectTab(0);
    rowButton(QStringLiteral("Pair New Device..."))->click();
    ASSERT_TRUE(zibtest::waitUntil([&] { return pairing->state() == PairingState::waitingForClient; }));
    // Here the whole page goes while an attempt is waiting. The service belongs to the fixture and
    // can still be asked for its state.
    view.reset();
    EXPECT_EQ(pairing->state(), PairingState::idle);
    // Gives the cancelled attempts the chance to finish, so a late success would show in the count
    // below.
    zibtest::drainEvents();
    EXPECT_EQ(pairingSuccesses, 0);
}

TEST_F(SettingsViewTest, SupportShowsTheLogSizeCopiesClearsAndOpensTheFeedbackForm) {
    // The texts alone come to 10 x 28 + 30 x 29 = 1150 characters, enough to pass 1024 bytes and
    // make the page show kilobytes.
    for (int i = 0; i < 40; ++i) {
        logs->log(QStringLiteral("line %1 of the diagnostic log").arg(i));
    }
    // The lines must be in the file before its size is read, or the size compared below would be
    // too small.
    zibtest::await(logs->flush());
    const qint64 size = zibtest::runAsync(logs->getLogSize());
    ASSERT_GT(size, 1024);
    open(1);
    ASSERT_TRUE(zibtest::waitUntil([&] { return shows(SettingsView::_formatBytes(size)); }));
    EXPECT_TRUE(shows(QStringLiteral("DIAGNOSTIC LOGS")));
    EXPECT_TRUE(shows(QStringLiteral("Copy logs to share with the developer for troubleshooting.")));

    button(QStringLiteral("Copy Logs"))->click();
    // The clipboard is read only once the label has changed, because the logs are collected after
    // the click has returned.
    ASSERT_TRUE(zibtest::waitUntil([&] { return button(QStringLiteral("Copied!")) != nullptr; }));
    EXPECT_TRUE(QApplication::clipboard()->text().contains(QStringLiteral("line 39 of the diagnostic log")));
    delays.end(SupportSection::kCopiedShownFor);
    EXPECT_NE(button(QStringLiteral("Copy Logs")), nullptr);

    button(QStringLiteral("Clear"))->click();
    // The pause is asked for after the logs were cleared, so its appearance tells the test that
    // the clearing has ended.
    ASSERT_TRUE(zibtest::waitUntil([&] { return delays.pending(SupportSection::kPauseAfterClear) == 1; }));
    EXPECT_TRUE(shows(SettingsView::_formatBytes(size))); // read again only after the pause
    delays.end(SupportSection::kPauseAfterClear);
    ASSERT_TRUE(zibtest::waitUntil([&] { return shows(QStringLiteral("0 B")); }));

    rowButton(QStringLiteral("Send Feedback"))->click();
    EXPECT_EQ(opened, QList<QUrl>{QUrl(QStringLiteral("https://feedback.test/form"))});
}

TEST_F(SettingsViewTest, AboutShowsTheVersionAndChecksForUpdates) {
    open(2);
    EXPECT_TRUE(shows(QStringLiteral("ZIB Host")));
    EXPECT_TRUE(shows(QStringLiteral("Version 1.2.3 (45)")));
    EXPECT_TRUE(shows(QStringLiteral("Remote desktop for mobile")));
    // The pointer is kept for the whole test because the button loses its text during the check
    // and button() could not find it then.
    QPushButton* check = button(QStringLiteral("Check for Updates..."));
    ASSERT_NE(check, nullptr);
    check->click();
    EXPECT_EQ(updateChecks, 1);
    EXPECT_FALSE(check->isEnabled());
    EXPECT_TRUE(check->text().isEmpty()); // the spinner in its place
    // Lets the finished check go on to its pause. Without this the step might not be waiting yet,
    // and end() would fail.
    zibtest::drainEvents();
    delays.end(AboutSection::kPauseAfterCheck);
    EXPECT_TRUE(check->isEnabled());
    EXPECT_EQ(check->text(), QStringLiteral("Check for Updates..."));
}

TEST_F(SettingsViewTest, TabsSelectByClickOrKeyOverACentredColumn) {
    open();
    EXPECT_EQ(view->selectedTab(), 0);
    EXPECT_NE(dynamic_cast<GeneralSection*>(view->section()), nullptr);
    view->tabs()->tab(1)->click();
    EXPECT_EQ(view->selectedTab(), 1);
    EXPECT_NE(dynamic_cast<SupportSection*>(view->section()), nullptr);
    view->tabs()->tab(2)->setFocus();
    // The key goes straight to the given tab. Return and Space must both select it, as a click
    // does.
    QTest::keyClick(view->tabs()->tab(2), Qt::Key_Return);
    EXPECT_EQ(view->selectedTab(), 2);
    EXPECT_NE(dynamic_cast<AboutSection*>(view->section()), nullptr);
    QTest::keyClick(view->tabs()->tab(0), Qt::Key_Space);
    EXPECT_EQ(view->selectedTab(), 0);
    EXPECT_TRUE(view->tabs()->tab(0)->isSelected());
    EXPECT_FALSE(view->tabs()->tab(2)->isSelected());

    // The page is made wider than the column and tall enough for its content, since a scroll bar
    // would take width and shift the centre.
    view->resize(1400, 3000); // no scroll bar
    zibtest::drainEvents();
    // The section's corner is mapped into the page's coordinates, so that its centre can be
    // compared with the page's.
    const QRect column(view->section()->mapTo(view.get(), QPoint(0, 0)), view->section()->size());
    EXPECT_EQ(column.width(), SettingsView::kMaxContentWidth);
    // QRect::center() rounds down: an even column centred in 1400 pixels gives 699, not 700, so a
    // small difference is allowed.
    EXPECT_NEAR(column.center().x(), view->width() / 2, 2);
}

} // namespace
