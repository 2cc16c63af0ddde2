#pragma once

#include "native/linux/update_checker.h"

#include <QMessageBox>
#include <QPointer>

// Shows update check results in message boxes that do not block the event
// loop; a new result replaces the box still open. The offer's button opens
// its link in the user's browser. Texts from the feed are shown as plain
// text. The auto-update plug-in's presenter in zib-host; main thread only.
namespace zib::native {

class MessageBoxUpdatePresenter : public UpdatePresenter {
public:
    ~MessageBoxUpdatePresenter() override;

    void showUpdateAvailable(const UpdateOffer& offer) override;
    void showUpToDate(const QString& currentVersion) override;
    void showCheckFailed(const QString& reason) override;

private:
    // A new box with title "ZIB Host" instead of the open one; null without
    // a widget application.
    QMessageBox* replaceBox(QMessageBox::Icon icon, const QString& text);

    QPointer<QMessageBox> _open;
};

} // namespace zib::native
