/*
 * Shows each update check outcome in a box of its own. The three show methods compose a text,
 * fetch a fresh box from replaceBox(), add buttons and show it. Closing a box deletes it, which
 * also clears the QPointer _open, so deleting through _open does nothing once the user has closed
 * the box.
 */
#include "native/linux/message_box_update_presenter.h"

#include <QApplication>
#include <QDesktopServices>
#include <QPushButton>

namespace zib::native {

MessageBoxUpdatePresenter::~MessageBoxUpdatePresenter() {
    // The box has no parent, so one still open would otherwise outlive the presenter.
    delete _open.data();
}

QMessageBox* MessageBoxUpdatePresenter::replaceBox(QMessageBox::Icon icon, const QString& text) {
    delete _open.data();
    // Widgets need a QApplication; with a plain QCoreApplication, or none, the cast yields null
    // and callers show nothing.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        return nullptr;
    }
    _open = new QMessageBox(icon, QStringLiteral("ZIB Host"), text);
    _open->setTextFormat(Qt::PlainText); // versions, links and errors come from the network
    _open->setAttribute(Qt::WA_DeleteOnClose);
    return _open;
}

void MessageBoxUpdatePresenter::showUpdateAvailable(const UpdateOffer& offer) {
    // The three-argument arg() fills all markers in one pass, so a "%2" inside the version from
    // the feed stays literal.
    QMessageBox* box = replaceBox(
        QMessageBox::Information,
        QStringLiteral("ZIB Host %1 is available; you have %2.\n\nInstall it with your package manager, or "
                       "see the download page:\n%3")
            .arg(offer.version, offer.currentVersion, offer.link.toDisplayString()));
    if (box == nullptr) {
        return;
    }
    QPushButton* open = box->addButton(QStringLiteral("Open Download Page"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
    // The link is captured by value because the click comes after this method has returned, when
    // offer may be gone.
    QObject::connect(open, &QPushButton::clicked, open,
                     [link = offer.link] { QDesktopServices::openUrl(link); });
    box->show();
}

void MessageBoxUpdatePresenter::showUpToDate(const QString& currentVersion) {
    if (QMessageBox* box = replaceBox(
            QMessageBox::Information,
            QStringLiteral("You're up to date: ZIB Host %1 is the newest version.").arg(currentVersion))) {
        box->addButton(QMessageBox::Ok);
        box->show();
    }
}

void MessageBoxUpdatePresenter::showCheckFailed(const QString& reason) {
    if (QMessageBox* box = replaceBox(QMessageBox::Warning,
                                      QStringLiteral("ZIB Host could not check for updates.\n\n") + reason)) {
        box->addButton(QMessageBox::Ok);
        box->show();
    }
}

} // namespace zib::native
