#pragma once

#include "async/future.h"

#include <QCoro/QCoroTask>
#include <QProcessEnvironment>
#include <QUrl>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace zib {

class DeviceStorage;
class LogService;
class PairingService;
class SectionTabs;

// What the settings page reads and asks of the rest of the application.
// pairing and onPairingSuccess come from the application root; every other
// field left empty is filled with the shared service's, the desktop's URL
// opener, the real clock and the feedback address of ZIB_FEEDBACK_URL. Tests
// substitute them.
struct SettingsEnvironment {
    PairingService* pairing = nullptr;
    // Runs when a pairing started on this page succeeds.
    std::function<void()> onPairingSuccess;

    DeviceStorage* storage = nullptr;
    LogService* logs = nullptr;
    std::function<QCoro::Task<bool>()> isLaunchAtLoginSupported;
    std::function<QCoro::Task<bool>()> isLaunchAtLoginEnabled;
    // True only when the change was applied.
    std::function<QCoro::Task<bool>(bool enabled)> setLaunchAtLoginEnabled;
    std::function<QCoro::Task<void>()> checkForUpdates;
    // Asks before every paired phone is forgotten; true to go on.
    std::function<QCoro::Task<bool>(int phoneCount, QWidget* parent)> confirmForgetPhones;
    // Opens an address in the default browser; false when nothing opened it.
    std::function<bool(const QUrl&)> openUrl;
    // Completes after the duration (the page's timed steps: the transient
    // message, "Copied!", the pause after success).
    std::function<Future<void>(std::chrono::milliseconds)> delay;
    std::optional<QUrl> feedbackUrl;
    // The application's version (default: the application's) and build
    // number (none by default: the version text then has no parentheses).
    std::optional<QString> version;
    QString build;
};

// The settings page in the right-hand pane of the terminal window: the tabs
// General (startup, automatic locking, the close reminder, streaming, paired
// phones and pairing), Support (logs and feedback) and About (version and
// updates), over a centred column at most 720 pixels wide, and a transient
// message at its foot. The section of the selected tab is made when the tab
// is selected and goes when another is. Main thread only.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTabCount = 3;
    static constexpr int kMaxContentWidth = 720;
    static constexpr std::chrono::milliseconds kTransientMessageTime{4000};
    static inline const QString kDefaultFeedbackUrl = QStringLiteral("https://zibdev.app/feedback");
    static inline const QString kFeedbackUrlVariable = QStringLiteral("ZIB_FEEDBACK_URL");

    // environment.pairing must be given.
    explicit SettingsView(SettingsEnvironment environment, QWidget* parent = nullptr);
    ~SettingsView() override;

    int selectedTab() const { return _selectedTab; }
    void selectTab(int index);
    SectionTabs* tabs() const { return _tabs; }
    // The selected tab's section.
    QWidget* section() const { return _section; }

    // Shows text at the foot of the page for kTransientMessageTime (a newer
    // message replaces it).
    void showTransientMessage(const QString& text);
    // The transient message shown now, or empty.
    QString transientMessage() const;

    // A log size as the page shows it: bytes below 1 KB, else kilobytes
    // below 1 MB, else megabytes, with one decimal.
    static QString _formatBytes(qint64 bytes);
    // The feedback form's address: ZIB_FEEDBACK_URL when it is an https
    // address with a host, else the product's form.
    static QUrl feedbackUrl(const QProcessEnvironment& environment);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QCoro::Task<void> hideTransientMessageLater(int generation);
    void placeTransientMessage();

    std::shared_ptr<const SettingsEnvironment> _environment;
    int _selectedTab = 0;
    SectionTabs* _tabs = nullptr;
    QVBoxLayout* _column = nullptr;
    QWidget* _section = nullptr;
    QLabel* _transient = nullptr;
    int _transientGeneration = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace zib
