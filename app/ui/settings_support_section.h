#pragma once

#include "app/ui/settings_view.h"

#include <QCoro/QCoroTask>
#include <QWidget>
#include <memory>

class QLabel;
class QPushButton;

namespace zib {

class RowButton;
class BusySpinner;

// The Support tab: the log's size with "Copy Logs" and "Clear", and
// "Send Feedback", which opens the feedback form in the default browser.
class SupportSection : public QWidget {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kCopiedShownFor{2000};
    static constexpr std::chrono::milliseconds kPauseAfterClear{500};

    explicit SupportSection(std::shared_ptr<const SettingsEnvironment> environment,
                            QWidget* parent = nullptr);
    ~SupportSection() override;

    bool copied() const { return _copied; }
    qint64 logSize() const { return _logSize; }
    QPushButton* copyButton() const { return _copy; }
    QPushButton* clearButton() const { return _clear; }
    RowButton* feedbackRow() const { return _feedback; }

private:
    QCoro::Task<void> readLogSize();
    QCoro::Task<void> copyLogs();
    QCoro::Task<void> clearLogs();
    void sendFeedback();
    void showCopied(bool copied);

    std::shared_ptr<const SettingsEnvironment> _environment;
    bool _copied = false;
    qint64 _logSize = 0;
    int _copyGeneration = 0;
    QLabel* _size = nullptr;
    QPushButton* _copy = nullptr;
    QPushButton* _clear = nullptr;
    RowButton* _feedback = nullptr;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// The About tab: the application icon, its name, the version text,
// "Remote desktop for mobile", and "Check for Updates..." (a spinner in its
// place and disabled while checking).
class AboutSection : public QWidget {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kPauseAfterCheck{500};

    explicit AboutSection(std::shared_ptr<const SettingsEnvironment> environment, QWidget* parent = nullptr);
    ~AboutSection() override;

    // "Version " + version + " (" + build + ")"; without a build number,
    // "Version " + version.
    static QString versionText(const QString& version, const QString& build);

    bool checking() const { return _checking; }
    QString version() const;
    QPushButton* checkButton() const { return _check; }

private:
    QCoro::Task<void> checkForUpdates();
    void showChecking(bool checking);

    std::shared_ptr<const SettingsEnvironment> _environment;
    bool _checking = false;
    QLabel* _version = nullptr;
    QPushButton* _check = nullptr;
    BusySpinner* _spinner = nullptr;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace zib
