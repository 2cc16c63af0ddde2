#pragma once

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QString>
#include <memory>

class QCheckBox;
class QLabel;
class QPushButton;

namespace zib {

// The modal questions of the host's lifecycle: quitting with running terminal
// sessions, closing the window while they keep running, ending one session,
// resetting the host's identity, and forgetting the paired phones. Each has a title, a text, a "Cancel"
// button and a confirming button; dismissing the dialog without a button
// answers no.
class PromptDialog : public QDialog {
    Q_OBJECT
public:
    static std::unique_ptr<PromptDialog> quitWarning(int sessionCount, QWidget* parent = nullptr);
    static std::unique_ptr<PromptDialog> closeWindowNotice(QWidget* parent = nullptr);
    static std::unique_ptr<PromptDialog> endSessionConfirmation(const QString& sessionTitle,
                                                                QWidget* parent = nullptr);
    // The identity recovery's question before a reset, naming what it removes.
    static std::unique_ptr<PromptDialog> resetIdentityConfirmation(int pairedCount,
                                                                   QWidget* parent = nullptr);
    // The settings' question before every paired phone is forgotten.
    static std::unique_ptr<PromptDialog> forgetPhonesConfirmation(int phoneCount, QWidget* parent = nullptr);

    QString title() const;
    QString text() const;
    QPushButton* cancelButton() const { return _cancel; }
    QPushButton* confirmButton() const { return _confirm; }
    // The "Don't show this again" box, where the dialog has one.
    QCheckBox* checkBox() const { return _checkBox; }

private:
    enum class Focus { cancel, confirm };
    PromptDialog(const QString& title, const QString& text, const QString& confirmText, bool destructive,
                 Focus initialFocus, const QString& checkBoxText, QWidget* parent);

    QLabel* _title = nullptr;
    QLabel* _text = nullptr;
    QPushButton* _cancel = nullptr;
    QPushButton* _confirm = nullptr;
    QCheckBox* _checkBox = nullptr;
};

// The close notice's answer: whether to go on closing, and the box's state.
struct CloseNoticeAnswer {
    bool proceed = false;
    bool dontShowAgain = false;
};

// Shows the dialog and waits for the user's answer.
QCoro::Task<bool> showQuitWarning(int sessionCount, QWidget* parent = nullptr);
QCoro::Task<CloseNoticeAnswer> showCloseWindowNotice(QWidget* parent = nullptr);
QCoro::Task<bool> showEndSessionConfirmation(QString sessionTitle, QWidget* parent = nullptr);
QCoro::Task<bool> showResetIdentityConfirmation(int pairedCount, QWidget* parent = nullptr);
QCoro::Task<bool> showForgetPhonesConfirmation(int phoneCount, QWidget* parent = nullptr);

} // namespace zib
