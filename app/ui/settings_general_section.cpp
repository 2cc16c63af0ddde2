/*
 * Builds the general settings page and keeps it in step with the stored preferences, the
 * launch-at-login service and the pairing service. A switch click starts a coroutine that saves
 * the wanted value, waits, then sets the switch from the value that really holds, so a failed save
 * shows the old one. Because the page can be destroyed during a wait, each coroutine takes a weak
 * reference to _alive first and tests it before touching members again. Pairing adds the counter
 * _attempt, which makes reports from an ended attempt count for nothing. showStreaming, showAudio
 * and showDevices carry the state to the widgets.
 */
#include "app/ui/settings_general_section.h"

#include "app/core/log_service.h"
#include "app/identity/device_storage.h"
#include "app/ui/app_theme.h"
#include "app/ui/settings_blocks.h"
#include "app/ui/settings_pairing_content.h"
#include "app/ui/shown_text.h"
#include "app/ui/symbol_icon.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

namespace zib {

namespace {

constexpr int kSectionSpacing = 20;
constexpr int kHeaderSpacing = 6;
constexpr int kRowPadding = 16;
constexpr int kDeviceRowVerticalPadding = 8;
constexpr int kDeviceTextSpacing = 2;
constexpr int kStatusDotSpacing = 6;
constexpr int kDeleteIconSize = 16;
constexpr int kDeleteButtonSize = 28;
// A phone names itself: at most this many characters of its name are shown.
constexpr qsizetype kMaxShownDeviceName = 60;

const QString kLockSaveFailed = QStringLiteral("Could not save the automatic locking preference. Try again.");
const QString kAudioSaveFailed = QStringLiteral("Could not save the system audio preference. Try again.");
const QString kLockNote = QStringLiteral(
    "Prevents automatic locking while a client is connected, including terminal-only connections. Leaves "
    "your Mac exposed to anyone nearby. Manual locks still work.");
const QString kReminderNote = QStringLiteral(
    "Closing the ZIB window keeps your terminal sessions running. ZIB explains this before hiding the "
    "window, until you choose \u201cDon\u2019t show this again\u201d.");
const QString kResponsiveOnNote =
    QStringLiteral("Streams at half resolution for faster response. Recommended for Retina displays.");
const QString kResponsiveOffNote =
    QStringLiteral("Full resolution for maximum sharpness. May be slower on some connections.");
const QString kAudioManagedNote = QStringLiteral("System audio is managed by ZIB_AUDIO_STREAMING.");
const QString kAudioNote =
    QStringLiteral("System audio plays on the client (macOS 13+). Changes apply immediately.");
const QString kUnnamedPhone = QStringLiteral("iOS Device");
const QString kForgetAll = QStringLiteral("Forget all paired phones");
const QString kPairNewDevice = QStringLiteral("Pair New Device...");

// The two values setResponsiveMode stores as the stream quality; the switch is then set from
// isResponsiveStreaming(), not from these numbers.
constexpr double kResponsiveQuality = 2.0;
constexpr double kFullQuality = 1.0;

// Gives "Not Paired" for 0, "1 device paired" for 1 and "3 devices paired" for 3.
QString statusText(qsizetype count) {
    if (count == 0) {
        return QStringLiteral("Not Paired");
    }
    return QString::number(count) + QStringLiteral(" device") +
           (count == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" paired");
}

} // namespace

DeviceRow::DeviceRow(const PairedClient& client, std::function<void()> onDelete, QWidget* parent)
    : QWidget(parent) {
    showCardThrough(this);
    auto* layout = new QHBoxLayout(this);
    // The delete icon's own square gives the row's right edge its room.
    const int rightPadding = kRowPadding - (kDeleteButtonSize - kDeleteIconSize) / 2;
    layout->setContentsMargins(kRowPadding, kDeviceRowVerticalPadding, rightPadding,
                               kDeviceRowVerticalPadding);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(kDeviceTextSpacing);
    // The name is the phone's own: shown as written, never as markup.
    const QString name =
        client.deviceName && !client.deviceName->isEmpty() ? *client.deviceName : kUnnamedPhone;
    _name = new QLabel(shortened(name, kMaxShownDeviceName), this);
    _name->setTextFormat(Qt::PlainText);
    texts->addWidget(_name);
    QLabel* paired = settingsNote(pairedText(client.pairedAt), this);
    // settingsNote indents its text for use under a card; here the row's layout already pads, and
    // the date has to line up with the name above it.
    paired->setContentsMargins(0, 0, 0, 0);
    texts->addWidget(paired);
    layout->addLayout(texts, 1);

    // The button stands in one phone's row but forgets all of them, which is why its accessible
    // name and tool tip say so.
    _delete = new RowButton(kForgetAll, this);
    _delete->setToolTipLines({kForgetAll});
    auto* iconLayout = new QHBoxLayout(_delete);
    iconLayout->setContentsMargins(0, 0, 0, 0);
    iconLayout->addWidget(
        new SymbolIconLabel(SymbolIcon::trash, AppTheme::destructive, kDeleteIconSize, _delete), 0,
        Qt::AlignCenter);
    // Needs the icon to be in place already, since it reaches just the children that exist now.
    _delete->adoptChildren();
    // Replaces the 44 pixel minimum height RowButton set, which would otherwise make the button
    // taller than its icon needs.
    _delete->setFixedSize(kDeleteButtonSize, kDeleteButtonSize);
    layout->addWidget(_delete, 0, Qt::AlignVCenter);
    // onDelete is called without a check, so the caller must pass a function that isn't empty.
    connect(_delete, &QAbstractButton::clicked, this, [onDelete = std::move(onDelete)] { onDelete(); });
}

QString DeviceRow::pairedText(std::chrono::system_clock::time_point pairedAt) {
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(pairedAt.time_since_epoch()).count();
    // The day is the one on this computer's clock: a phone paired at 23:30 UTC on March 1 shows
    // Mar 2 where local time is an hour ahead. The fixed US English locale keeps the month name in
    // the language of the rest of the page.
    const QDate day = QDateTime::fromMSecsSinceEpoch(milliseconds).toLocalTime().date();
    return QStringLiteral("Paired ") +
           QLocale(QLocale::English, QLocale::UnitedStates).toString(day, QStringLiteral("MMM d, yyyy"));
}

QString DeviceRow::name() const {
    return _name->text();
}

GeneralSection::GeneralSection(std::shared_ptr<const SettingsEnvironment> environment,
                               MessageSink showMessage, QWidget* parent)
    : QWidget(parent)
    , _environment(std::move(environment))
    , _storage(*_environment->storage)
    , _showMessage(std::move(showMessage)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kSectionSpacing);

    // The cards start without a parent; section() puts each into its layout, which gives it one
    // and so an owner.
    auto* startupCard = new Card;
    _launchSwitch = addSwitchRow(startupCard, QStringLiteral("Launch at Login"));
    _launchSwitch->onToggle = [this](bool value) { spawn(setLaunchAtLogin(value)); };
    _startup = section(QStringLiteral("Startup"), startupCard);
    _startup->hide(); // until the service says it is supported
    layout->addWidget(_startup);

    auto* connectionCard = new Card;
    _lockSwitch = addSwitchRow(connectionCard, QStringLiteral("Prevent Automatic Locking"));
    _lockSwitch->onToggle = [this](bool value) { spawn(setPreventAutoLock(value)); };
    layout->addWidget(section(QStringLiteral("Connection"), connectionCard, {settingsNote(kLockNote, this)}));

    auto* terminalCard = new Card;
    _reminderSwitch = addSwitchRow(terminalCard, QStringLiteral("Remind Me When Closing"));
    _reminderSwitch->onToggle = [this](bool value) { spawn(setCloseReminder(value)); };
    layout->addWidget(section(QStringLiteral("Terminal"), terminalCard, {settingsNote(kReminderNote, this)}));

    auto* streamingCard = new Card;
    _responsiveSwitch = addSwitchRow(streamingCard, QStringLiteral("Responsive Mode"));
    _responsiveSwitch->onToggle = [this](bool value) { spawn(setResponsiveMode(value)); };
    _audioSwitch = addSwitchRow(streamingCard, QStringLiteral("Stream System Audio"));
    _audioSwitch->onToggle = [this](bool value) { spawn(setSystemAudio(value)); };
    // Created empty: showStreaming and showAudio write the text that fits the current state.
    _responsiveNote = settingsNote(QString(), this);
    _audioNote = settingsNote(QString(), this);
    layout->addWidget(section(QStringLiteral("Streaming"), streamingCard, {_responsiveNote, _audioNote}));

    // Has to come before showDevices below, which uses the widgets made here.
    buildDevices();
    layout->addStretch();

    // The stored values, then every later change of the two observable ones.
    _responsiveMode = _storage.isResponsiveStreaming();
    // The store records that the notice is suppressed, the switch that it is wanted, so the value
    // is turned round on each read and write.
    _closeReminder = !_storage.isTerminalCloseNoticeSuppressed();
    _reminderSwitch->setChecked(_closeReminder);
    _lockSwitch->setChecked(_storage.preventAutoLockEnabled().value());
    // The listeners hold a plain this, so the returned functions must be kept and called in the
    // destructor.
    _stopFollowingLock = _storage.preventAutoLockEnabled().addListener(
        [this] { _lockSwitch->setChecked(_storage.preventAutoLockEnabled().value()); });
    _systemAudio = _storage.audioStreamingEnabled().value();
    _stopFollowingAudio = _storage.audioStreamingEnabled().addListener([this] {
        _systemAudio = _storage.audioStreamingEnabled().value();
        showAudio();
    });
    showStreaming();
    showAudio();
    showDevices();
    // Started last, when the widgets it changes exist; the Startup section stays hidden until its
    // answers arrive.
    spawn(loadLaunchAtLogin());
}

// The order matters. Dropping _alive first makes waiting coroutines and pairing reports see that
// the page is gone, then the storage listeners are removed while the page's members still exist. A
// pairing is cancelled just when this page shows it and the service is still generating a code or
// waiting for a phone; one that has finished is left as it is.
GeneralSection::~GeneralSection() {
    _alive.reset();
    _stopFollowingAudio();
    _stopFollowingLock();
    ++_attempt; // stop listening
    const PairingState state = _environment->pairing->state();
    if (_pairingShown && (state == PairingState::generating || state == PairingState::waitingForClient)) {
        _environment->pairing->cancelPairing();
    }
}

QWidget* GeneralSection::section(const QString& title, Card* card, const QList<QLabel*>& notes) {
    auto* made = new QWidget(this);
    auto* layout = new QVBoxLayout(made);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kHeaderSpacing);
    layout->addWidget(new SectionHeader(title, made));
    layout->addWidget(card);
    for (QLabel* note : notes) {
        // The notes were made with the page as their parent; moving them into the section's widget
        // lets them hide and show together with it.
        note->setParent(made);
        layout->addWidget(note);
    }
    return made;
}

SettingsSwitch* GeneralSection::addSwitchRow(Card* card, const QString& label) {
    // The label serves twice, as the switch's accessible name and as the row's visible text. The
    // control has no parent until the row's layout takes it in.
    auto* control = new SettingsSwitch(label);
    card->addRow(new CardRow(label, control));
    return control;
}

void GeneralSection::buildDevices() {
    auto* card = new Card;
    auto* status = new QWidget;
    showCardThrough(status);
    auto* statusLayout = new QHBoxLayout(status);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusLayout->setSpacing(kStatusDotSpacing);
    _statusDot = new StatusDot(status);
    _statusText = new QLabel(status);
    _statusText->setTextFormat(Qt::PlainText);
    statusLayout->addWidget(_statusDot, 0, Qt::AlignVCenter);
    statusLayout->addWidget(_statusText);
    card->addRow(new CardRow(QStringLiteral("Status"), status));

    _deviceList = new QWidget;
    showCardThrough(_deviceList);
    _deviceRows = new QVBoxLayout(_deviceList);
    _deviceRows->setContentsMargins(0, 0, 0, 0);
    _deviceRows->setSpacing(0);
    // No divider here because showDevices puts one above each device row. With one here too, the
    // first device would get a double line, and an empty list would leave a line of its own.
    card->addRow(_deviceList, false);

    _pairRow = new RowButton(kPairNewDevice);
    auto* pairLayout = new QHBoxLayout(_pairRow);
    pairLayout->setContentsMargins(kRowPadding, 0, kRowPadding, 0);
    auto* pairText = new QLabel(kPairNewDevice, _pairRow);
    pairText->setStyleSheet(
        QStringLiteral("color: %1; background: transparent;").arg(AppTheme::accent.name()));
    pairLayout->addWidget(pairText);
    _pairRow->adoptChildren();
    connect(_pairRow, &QAbstractButton::clicked, this, [this] { startPairing(); });
    // The two callbacks are, in order, giving up the pairing and starting it again.
    _pairing = new PairingContent({[this] { cancelPairing(); }, [this] { startPairing(); }});
    // The pair button and the pairing content share one row of the card, and showDevices shows
    // exactly one of them, so the divider above stays in place when they swap.
    auto* bottom = new QWidget;
    showCardThrough(bottom);
    auto* bottomLayout = new QVBoxLayout(bottom);
    bottomLayout->setContentsMargins(0, 0, 0, 0);
    bottomLayout->addWidget(_pairRow);
    bottomLayout->addWidget(_pairing);
    card->addRow(bottom);
    // Uses the page's own layout, so the constructor must have created it before calling this.
    layout()->addWidget(section(QStringLiteral("Paired Devices"), card));
}

// Asks two questions in turn, whether launching at login is supported and whether it is on. A no
// to the first ends it with the Startup section still hidden; otherwise the switch is set before
// the section appears, so it never shows a wrong value first.
QCoro::Task<void> GeneralSection::loadLaunchAtLogin() {
    // Taken before the first wait, while the page surely exists; afterwards reading _alive itself
    // would touch a page that may be gone.
    const std::weak_ptr<bool> alive = _alive;
    auto asking = _environment->isLaunchAtLoginSupported();
    const bool supported = co_await asking;
    if (alive.expired() || !supported) {
        co_return;
    }
    auto reading = _environment->isLaunchAtLoginEnabled();
    const bool enabled = co_await reading;
    if (alive.expired()) {
        co_return;
    }
    _launchAtLoginSupported = true;
    _launchAtLogin = enabled;
    _launchSwitch->setChecked(enabled);
    _startup->show();
}

QCoro::Task<void> GeneralSection::setLaunchAtLogin(bool value) {
    const std::weak_ptr<bool> alive = _alive;
    auto setting = _environment->setLaunchAtLoginEnabled(value);
    const bool applied = co_await setting;
    if (alive.expired()) {
        co_return;
    }
    // On a refusal _launchAtLogin keeps the last value known to hold, and the switch is set back
    // to that.
    if (applied) {
        _launchAtLogin = value;
    }
    _launchSwitch->setChecked(_launchAtLogin);
}

QCoro::Task<void> GeneralSection::setPreventAutoLock(bool value) {
    const std::weak_ptr<bool> alive = _alive;
    auto saving = _storage.setPreventAutoLockEnabled(value);
    bool saved = true;
    try {
        co_await saving;
    } catch (const std::exception& error) {
        hlog(QStringLiteral("Could not save the automatic locking preference: ") +
             QString::fromUtf8(error.what()));
        saved = false;
    }
    // The test stands after the try block so that a saved and a failed write both pass it before
    // the message or the switch is touched. Logging needs nothing from the page and can happen
    // earlier.
    if (alive.expired()) {
        co_return;
    }
    if (!saved) {
        _showMessage(kLockSaveFailed);
    }
    // Read from the store rather than from value, so after a failure the switch shows what is
    // still in force.
    _lockSwitch->setChecked(_storage.preventAutoLockEnabled().value());
}

QCoro::Task<void> GeneralSection::setCloseReminder(bool value) {
    const std::weak_ptr<bool> alive = _alive;
    // Turning the reminder on stores false for suppressed, and turning it off stores true.
    auto saving = _storage.setTerminalCloseNoticeSuppressed(!value);
    co_await saving;
    if (alive.expired()) {
        co_return;
    }
    // What the store holds: a refused write leaves the earlier value.
    _closeReminder = !_storage.isTerminalCloseNoticeSuppressed();
    _reminderSwitch->setChecked(_closeReminder);
}

QCoro::Task<void> GeneralSection::setResponsiveMode(bool value) {
    const std::weak_ptr<bool> alive = _alive;
    auto saving = _storage.setStreamQuality(value ? kResponsiveQuality : kFullQuality);
    co_await saving;
    if (alive.expired()) {
        co_return;
    }
    // Reads back what the store holds, so the note and the switch agree with the stored quality
    // even if the write had no effect.
    _responsiveMode = _storage.isResponsiveStreaming();
    showStreaming();
}

QCoro::Task<void> GeneralSection::setSystemAudio(bool value) {
    const std::weak_ptr<bool> alive = _alive;
    bool saved = true;
    try {
        co_await _storage.setAudioStreamingEnabled(value);
    } catch (const std::exception& error) {
        hlog(QStringLiteral("Could not save the system audio preference: ") +
             QString::fromUtf8(error.what()));
        saved = false;
    }
    if (alive.expired()) {
        co_return;
    }
    if (!saved) {
        _showMessage(kAudioSaveFailed);
    }
    // The audio listener may have set this already; reading it again also covers a failed save,
    // where the stored value didn't change.
    _systemAudio = _storage.audioStreamingEnabled().value();
    showAudio();
}

QCoro::Task<void> GeneralSection::forgetAllPhones() {
    // Each device row has its own trash button, so a second click could come while the question is
    // open; this keeps it to one question at a time.
    if (_askingToForget) {
        co_return;
    }
    _askingToForget = true;
    const std::weak_ptr<bool> alive = _alive;
    // A local reference, because _storage can't be reached through the page once the page is gone.
    // A yes given after the page closed still clears the phones, so the storage has to outlive
    // this coroutine.
    DeviceStorage& storage = _storage;
    int count = 0;
    try {
        count = static_cast<int>(storage.getPairedClients().size());
    } catch (const std::exception&) {
        count = 0; // damaged entries: forgetting them is what the user asks for
    }
    auto asking = _environment->confirmForgetPhones(count, window());
    const bool confirmed = co_await asking;
    if (!alive.expired()) {
        // Cleared on a yes and on a no alike, otherwise the trash buttons would do nothing after
        // the first refusal.
        _askingToForget = false;
    }
    if (!confirmed) {
        co_return;
    }
    auto clearing = storage.clearPairedClients();
    co_await clearing;
    if (alive.expired()) {
        co_return;
    }
    showDevices();
}

void GeneralSection::startPairing() {
    _pairingShown = true;
    _pairingState = PairingState::generating;
    showDevices();
    // The counter goes up before the service is called, because the first reports arrive during
    // that call and must already match. If this attempt is 3 and cancelling raises _attempt to 4,
    // a late report still carries 3 and is dropped.
    const int attempt = ++_attempt;
    // The service reports the first states before startPairing returns.
    _environment->pairing->startPairing(
        [this, attempt, alive = std::weak_ptr<bool>(_alive)](PairingState state) {
            // _alive is tested first because _attempt is a member, and reading it needs the page
            // to exist.
            if (!alive.expired() && attempt == _attempt) {
                onPairingState(state);
            }
        });
}

void GeneralSection::cancelPairing() {
    // Raised before the service is told to cancel, so a state it reports in answer can't bring the
    // pairing content back.
    ++_attempt;
    _environment->pairing->cancelPairing();
    _pairingShown = false;
    showDevices();
}

void GeneralSection::onPairingState(PairingState state) {
    _pairingState = state;
    // Reads the paired phones again on each state, so a phone stored by the time of the success
    // shows up in the list.
    showDevices();
    if (state == PairingState::success) {
        if (_environment->onPairingSuccess) {
            _environment->onPairingSuccess();
        }
        // Passes the current number along, so the timer can tell whether it still belongs to the
        // pairing on show.
        spawn(hidePairingLater(_attempt));
    }
}

// Leaves the success on show for kPairedShownFor, then brings the pair button back. If the user
// cancelled or started another pairing during the wait, the numbers differ and the newer state is
// left alone.
QCoro::Task<void> GeneralSection::hidePairingLater(int attempt) {
    const std::weak_ptr<bool> alive = _alive;
    co_await _environment->delay(kPairedShownFor);
    if (alive.expired() || attempt != _attempt) {
        co_return;
    }
    // Ends the attempt before reset(), so a state reported by the reset is ignored.
    ++_attempt;
    _pairingShown = false;
    _environment->pairing->reset();
    showDevices();
}

void GeneralSection::showStreaming() {
    _responsiveSwitch->setChecked(_responsiveMode);
    _responsiveNote->setText(_responsiveMode ? kResponsiveOnNote : kResponsiveOffNote);
}

// When the setting is managed from outside, the switch still shows the value in force but can't be
// clicked, and the note says what manages it.
void GeneralSection::showAudio() {
    const bool managed = _storage.isAudioStreamingManaged();
    _audioSwitch->setChecked(_systemAudio);
    _audioSwitch->setEnabled(!managed);
    _audioNote->setText(managed ? kAudioManagedNote : kAudioNote);
}

// Rebuilds the whole device list from the store and then shows either the pair button or the
// pairing content. Changes to the phones or to the pairing state end here, so it has to work at
// any time, even from a click in a row it is about to remove.
void GeneralSection::showDevices() {
    QList<PairedClient> clients;
    try {
        clients = _storage.getPairedClients();
    } catch (const std::exception& error) {
        // After a failed read the list stays empty, so the card shows the same as with no phones
        // paired.
        hlog(QStringLiteral("Could not read the paired devices: ") + QString::fromUtf8(error.what()));
    }
    _statusDot->setOn(!clients.isEmpty());
    _statusText->setText(statusText(clients.size()));

    // The old rows go on a later turn: one of them may be in its own click.
    while (QLayoutItem* item = _deviceRows->takeAt(0)) {
        if (QWidget* row = item->widget()) {
            row->hide();
            row->deleteLater();
        }
        delete item;
    }
    for (const PairedClient& client : clients) {
        // Each phone adds two items, a divider and its row, so two phones make four; the first
        // divider parts the list from the status row above.
        _deviceRows->addWidget(new CardDivider(_deviceList));
        _deviceRows->addWidget(new DeviceRow(
            client, [this] { spawn(forgetAllPhones()); }, _deviceList));
    }
    _deviceList->setVisible(!clients.isEmpty());

    _pairRow->setVisible(!_pairingShown);
    _pairing->setVisible(_pairingShown);
    const PairingService& service = *_environment->pairing;
    // Handed over even while the content is hidden, so it is up to date when it next appears.
    _pairing->setState(_pairingState, service.code(), service.errorText());
}

} // namespace zib
