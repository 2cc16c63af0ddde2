#pragma once

#include "app/models/paired_client.h"
#include "app/signaling/pairing_service.h"
#include "app/ui/settings_view.h"

#include <QCoro/QCoroTask>
#include <QWidget>
#include <functional>
#include <memory>

class QLabel;
class QVBoxLayout;

namespace zib {

class Card;
class PairingContent;
class RowButton;
class StatusDot;
class SettingsSwitch;

// One paired phone: its name, the day it paired, and the delete icon (which
// forgets every paired phone, after asking).
class DeviceRow : public QWidget {
    Q_OBJECT
public:
    DeviceRow(const PairedClient& client, std::function<void()> onDelete, QWidget* parent = nullptr);

    // "Paired " and the local day as "Jan 5, 2026".
    static QString pairedText(std::chrono::system_clock::time_point pairedAt);

    QString name() const;
    RowButton* deleteButton() const { return _delete; }

private:
    QLabel* _name = nullptr;
    RowButton* _delete = nullptr;
};

// The General tab: launch at login (where supported), automatic locking, the
// close reminder, streaming, the paired phones and pairing a new one. Each
// switch shows the stored value and changes only once the change is stored.
// Follows the stored audio and locking values while it exists; when it goes
// it stops listening to the pairing attempt it started and cancels that
// attempt if it still waits for a phone, so no code stays valid unseen.
class GeneralSection : public QWidget {
    Q_OBJECT
public:
    using MessageSink = std::function<void(const QString&)>;
    static constexpr std::chrono::milliseconds kPairedShownFor{1000};

    GeneralSection(std::shared_ptr<const SettingsEnvironment> environment, MessageSink showMessage,
                   QWidget* parent = nullptr);
    ~GeneralSection() override;

    bool pairingShown() const { return _pairingShown; }
    PairingState pairingState() const { return _pairingState; }
    PairingContent* pairingContent() const { return _pairing; }

private:
    QWidget* section(const QString& title, Card* card, const QList<QLabel*>& notes = {});
    SettingsSwitch* addSwitchRow(Card* card, const QString& label);
    void buildDevices();

    QCoro::Task<void> loadLaunchAtLogin();
    QCoro::Task<void> setLaunchAtLogin(bool value);
    QCoro::Task<void> setPreventAutoLock(bool value);
    QCoro::Task<void> setCloseReminder(bool value);
    QCoro::Task<void> setResponsiveMode(bool value);
    QCoro::Task<void> setSystemAudio(bool value);
    QCoro::Task<void> forgetAllPhones();

    void startPairing();
    void cancelPairing();
    void onPairingState(PairingState state);
    QCoro::Task<void> hidePairingLater(int attempt);

    void showStreaming();
    void showAudio();
    void showDevices();

    std::shared_ptr<const SettingsEnvironment> _environment;
    DeviceStorage& _storage;
    MessageSink _showMessage;

    bool _pairingShown = false;
    PairingState _pairingState = PairingState::idle;
    // The attempt whose states are listened to; a later number stops
    // listening to the earlier ones.
    int _attempt = 0;
    bool _launchAtLoginSupported = false;
    bool _launchAtLogin = false;
    bool _responsiveMode = false;
    bool _systemAudio = false;
    bool _closeReminder = true;
    bool _askingToForget = false;

    QWidget* _startup = nullptr;
    SettingsSwitch* _launchSwitch = nullptr;
    SettingsSwitch* _lockSwitch = nullptr;
    SettingsSwitch* _reminderSwitch = nullptr;
    SettingsSwitch* _responsiveSwitch = nullptr;
    SettingsSwitch* _audioSwitch = nullptr;
    QLabel* _responsiveNote = nullptr;
    QLabel* _audioNote = nullptr;
    StatusDot* _statusDot = nullptr;
    QLabel* _statusText = nullptr;
    QWidget* _deviceList = nullptr;
    QVBoxLayout* _deviceRows = nullptr;
    RowButton* _pairRow = nullptr;
    PairingContent* _pairing = nullptr;

    std::function<void()> _stopFollowingAudio;
    std::function<void()> _stopFollowingLock;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace zib
