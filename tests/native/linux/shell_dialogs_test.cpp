// The message boxes the permissions and auto-update plug-ins show in
// zib-host, on the offscreen platform: one box at a time, plain text, and
// the offered link opened through the desktop's URL handling.

#include "native/linux/message_box_update_presenter.h"
#include "native/linux/permissions_plugin.h"
#include "tests/support/async_test.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <gtest/gtest.h>

using namespace zib;

namespace {

// Stands in for the browser: records the links the desktop was asked to open.
class LinkRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;

public slots:
    // Qt's URL handling calls this by its name, "open", so it must stay a slot taking a QUrl. That
    // is also why the class needs Q_OBJECT and the moc include at the end.
    void open(const QUrl& url) { opened << url; }
};

// Qt also lists hidden top-level widgets, so the visibility test keeps out boxes that are closed
// but not yet deleted.
QList<QMessageBox*> shownBoxes() {
    QList<QMessageBox*> boxes;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) {
            boxes << box;
        }
    }
    return boxes;
}

// Compares the whole label, including any mnemonic ampersand. Returns null if no button matches,
// so callers check before clicking.
QPushButton* buttonNamed(QMessageBox& box, const QString& text) {
    for (QAbstractButton* button : box.buttons()) {
        if (button->text() == text) {
            return qobject_cast<QPushButton*>(button);
        }
    }
    return nullptr;
}

TEST(ShellDialogs, AnUpdateOfferReplacesTheOpenBoxAndOpensItsLink) {
    LinkRecorder browser;
    // The handler is registered for the whole process, so it is taken back at the end; until then
    // https links go to the recorder instead of a real browser.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
    // The markup in the query makes the plain text check matter: a rich text box would render the
    // tags instead of showing the link as it is.
    const QUrl link(QStringLiteral("https://zibdev.app/releases/1.3.0?from=<b>feed</b>"));
    {
        native::MessageBoxUpdatePresenter presenter;
        presenter.showCheckFailed(QStringLiteral("The update feed answered HTTP 500"));
        // The failure box is still open at this point, so the single box found below has to be the
        // offer that took its place.
        presenter.showUpdateAvailable({QStringLiteral("1.3.0"), QStringLiteral("1.2.0"), link});

        const QList<QMessageBox*> boxes = shownBoxes();
        ASSERT_EQ(boxes.size(), 1);
        QMessageBox& box = *boxes.front();
        EXPECT_EQ(box.windowTitle(), QStringLiteral("ZIB Host"));
        EXPECT_EQ(box.textFormat(), Qt::PlainText);
        EXPECT_TRUE(box.text().startsWith(QStringLiteral("ZIB Host 1.3.0 is available; you have 1.2.0.")));
        EXPECT_TRUE(box.text().endsWith(link.toDisplayString()));
        EXPECT_TRUE(browser.opened.isEmpty());

        QPushButton* open = buttonNamed(box, QStringLiteral("Open Download Page"));
        ASSERT_NE(open, nullptr);
        // The click acts at once: the link is recorded and the box is gone before any events are
        // processed.
        open->click();
        EXPECT_EQ(browser.opened, QList<QUrl>{link});
        EXPECT_TRUE(shownBoxes().isEmpty());

        // The presenter remains usable after its box was closed by a button, and shows the next
        // message in a visible box.
        presenter.showUpToDate(QStringLiteral("1.2.0"));
        ASSERT_EQ(shownBoxes().size(), 1);
        EXPECT_EQ(shownBoxes().front()->text(),
                  QStringLiteral("You're up to date: ZIB Host 1.2.0 is the newest version."));
    }
    // The presenter takes its box with it.
    EXPECT_TRUE(shownBoxes().isEmpty());
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    zibtest::drainEvents();
}

TEST(ShellDialogs, TheX11ExplanationShowsOnce) {
    // There is no presenter object here, so the open box itself has to be remembered between calls
    // for the second one not to add another.
    native::showX11SessionNeeded();
    native::showX11SessionNeeded();

    const QList<QMessageBox*> boxes = shownBoxes();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes.front()->windowTitle(), QStringLiteral("ZIB Host"));
    EXPECT_TRUE(boxes.front()->text().contains(QStringLiteral("\"GNOME on Xorg\"")));
    EXPECT_TRUE(boxes.front()->text().contains(QStringLiteral("Terminals work either way.")));
    // No owner goes out of scope to remove this box, so the test closes it; left open, it would be
    // counted by a later test. The pointer is not used after this.
    boxes.front()->close();
    zibtest::drainEvents();
    EXPECT_TRUE(shownBoxes().isEmpty());
}

} // namespace

#include "shell_dialogs_test.moc"
