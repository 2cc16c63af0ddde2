// The host's terminal window: sessions made, switched, ended and taken back,
// what the sidebar shows, the window's keys and where the keyboard focus goes,
// on the offscreen platform with real sessions and a stand-in terminal view.

#include "app/identity/device_storage.h"
#include "app/terminal/terminal_session_manager.h"
#include "app/ui/destination_row.h"
#include "app/ui/holder_overlay.h"
#include "app/ui/host_terminal_view.h"
#include "app/ui/lifecycle_prompts.h"
#include "app/ui/plain_tool_tip.h"
#include "app/ui/session_row.h"
#include "app/ui/sidebar_icon_button.h"
#include "app/ui/terminal_pane.h"
#include "app/ui/terminal_sidebar.h"
#include "tests/app/identity/test_storage.h"
#include "tests/support/async_test.h"
#include "tests/support/shell_scripts.h"

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <gtest/gtest.h>

namespace {

using zib::HostTerminalView;
using zib::SessionRow;
using zib::TerminalSession;
using zib::TerminalSessionManager;

// The modifiers shared by the window's keys for a new session, cycling, line editing and the
// sidebar. Settings open with Control alone.
constexpr auto kControlShift = Qt::ControlModifier | Qt::ShiftModifier;

// Stands in for the terminal view. Like a terminal, it keeps every key from
// the application's shortcuts (it accepts ShortcutOverride) except the
// screen's own, as its contract asks; it records the keys it gets.
class FakeTerminalView : public QWidget {
public:
    FakeTerminalView(std::shared_ptr<TerminalSession> session, QWidget* parent)
        : QWidget(parent)
        , session(std::move(session)) {
        // A plain QWidget takes no focus from a click or Tab, and a test clicks the view to give
        // the focus back to it.
        setFocusPolicy(Qt::StrongFocus);
    }

    // The session the view was made for, so a test can tell whether the pane shows the active one.
    std::shared_ptr<TerminalSession> session;
    // Text of the keys that reached the view. It stays empty when the window took a key as its own
    // or the focus was elsewhere.
    QString typed;

protected:
    // An accepted ShortcutOverride makes Qt deliver the key as an ordinary press, and one left
    // unaccepted goes on to the shortcuts. Ctrl+Shift+T is therefore left alone and makes a
    // session, while "l" is accepted and ends up in typed.
    bool event(QEvent* event) override {
        if (event->type() == QEvent::ShortcutOverride) {
            auto* key = static_cast<QKeyEvent*>(event);
            key->setAccepted(!zib::TerminalShortcuts::isShortcut(*key));
            return true;
        }
        return QWidget::event(event);
    }
    void keyPressEvent(QKeyEvent* event) override { typed += event->text(); }
};

// Tests set up sessions and settingsOpen first and then call start(), since what the screen does
// on opening depends on both. Those that go through a table call stop() after each case to begin
// the next from nothing.
class HostTerminalViewTest : public ::testing::Test {
protected:
    HostTerminalViewTest() {
        TerminalSessionManager::resetForTesting();
        zibtest::useTestStorage(QStringLiteral("http://127.0.0.1:9"), folder.path(), keys);
        zibtest::runAsync(zib::DeviceStorage::shared().initialize());
    }
    ~HostTerminalViewTest() override { stop(); }

    static TerminalSessionManager& manager() { return TerminalSessionManager::shared(); }

    // Settings are stood in for by a QLineEdit, which can take the keyboard focus as the real
    // screen would. Both factories return plain pointers whose owner is the parent they are given.
    HostTerminalView& start() {
        screen = std::make_unique<HostTerminalView>(
            manager(), zib::DeviceStorage::shared(), settingsOpen,
            [](QWidget* parent) { return new QLineEdit(parent); },
            [](const std::shared_ptr<TerminalSession>& session, QWidget* parent) {
                return new FakeTerminalView(session, parent);
            });
        screen->resize(900, 600);
        screen->show();
        activate();
        return *screen;
    }
    // A widget has the keyboard focus only while its window is active, and activation arrives as
    // an event. Without the wait the focus checks would depend on timing.
    void activate() {
        screen->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(screen.get()));
        zibtest::drainEvents();
    }
    // The screen goes first, while the sessions it shows still exist, and settings are closed
    // again for the next case. The destructor calls this too, often after a test already did, so
    // it has to work without a screen.
    void stop() {
        screen.reset();
        TerminalSessionManager::resetForTesting();
        settingsOpen.set(false);
        zibtest::drainEvents();
    }

    FakeTerminalView* view() const { return dynamic_cast<FakeTerminalView*>(screen->terminalPane()->view()); }
    zib::TerminalSidebar& sidebar() const { return *screen->sidebar(); }
    SessionRow* row(const QString& id) const { return sidebar().row(id); }
    QString active() const { return manager().activeSessionId().value_or(QString()); }

    // A key pressed where the keyboard focus is, and what it set off.
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        // With nothing focused the key goes to the screen. QTest offers each key to the shortcuts
        // first, so the window's own keys work through this path as well.
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus ? focus : screen.get(), key, modifiers);
        zibtest::drainEvents();
    }
    void type(const QString& text) {
        // Unlike press this has no fallback, so some widget must have the focus.
        QTest::keyClicks(QApplication::focusWidget(), text);
        zibtest::drainEvents();
    }
    void click(QWidget* widget) {
        QTest::mouseClick(widget, Qt::LeftButton);
        zibtest::drainEvents();
    }

    // A session of 80 columns and 24 rows that runs the given shell script.
    QString program(const QByteArray& body) { return manager().createSession(80, scripts.write(body), 24); }
    // A session running cat, which keeps it alive and quiet.
    QString quiet() { return manager().createSession(80, QStringLiteral("cat"), 24); }

    // The pseudo-terminal's size as the session's program sees it: "rows columns".
    QString terminalSize(const QString& id) {
        // The command is typed into the session, with a carriage return for Enter, so it needs a
        // session that runs a shell: the cat of quiet() would only repeat the line. The pattern
        // asks for two numbers at the end of a line, which the echoed command lacks, and 24 rows
        // by 80 columns gives "24 80".
        manager().session(id)->writeBytes("stty size\r");
        static const QRegularExpression size(QStringLiteral("(\\d+ \\d+)\\r\\n"));
        QString found;
        EXPECT_TRUE(zibtest::waitUntil([&] {
            const auto match = size.match(QString::fromUtf8(manager().ringBufferSnapshot(id).value_or("")));
            // Empty as long as nothing matches, so a wait that gives up returns an empty string
            // after the failed expectation.
            found = match.captured(1);
            return match.hasMatch();
        }));
        return found;
    }

    static zib::PromptDialog* openPrompt() {
        zib::PromptDialog* found = nullptr;
        (void)zibtest::waitUntil([&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* dialog = qobject_cast<zib::PromptDialog*>(widget); dialog && dialog->isVisible()) {
                    found = dialog;
                }
            }
            return found != nullptr;
        });
        return found;
    }

    QTemporaryDir folder;
    zibtest::FakePrivateKeyStore::Contents keys;
    zibtest::ShellScripts scripts;
    // Works in both directions: the screen writes it when a key or button opens or closes
    // settings, and a test sets it as the tray would.
    zib::Observable<bool> settingsOpen{false};
    // Declared last and so destroyed first, before the settings value and the scripts it depends
    // on.
    std::unique_ptr<HostTerminalView> screen;
};

// The third case shows that a session already there is used and no second one is made. With
// settings open there is no terminal view, and the screen itself holds the focus.
TEST_F(HostTerminalViewTest, OpeningMakesA80By24SessionUnlessItOpensOnSettings) {
    const struct {
        bool settings;
        bool sessionBefore;
        std::size_t sessions;
    } cases[] = {
        {false, false, 1},
        {true, false, 0},
        {false, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "settings " << c.settings << ", a session before " << c.sessionBefore);
        // Has to come before start(), as the screen decides while opening whether it makes a
        // session.
        settingsOpen.set(c.settings);
        if (c.sessionBefore) {
            quiet();
        }
        start();
        ASSERT_EQ(manager().sessions().size(), c.sessions);
        EXPECT_EQ(screen->settingsScreen() != nullptr, c.settings);
        if (c.settings) {
            EXPECT_EQ(screen->terminalPane()->view(), nullptr);
            EXPECT_TRUE(screen->hasFocus());
        } else {
            ASSERT_NE(view(), nullptr);
            EXPECT_EQ(view()->session->sessionId(), active());
            EXPECT_TRUE(view()->hasFocus());
        }
        // Only the session that the screen made itself runs a shell that can answer; the one made
        // beforehand runs cat.
        if (!c.settings && !c.sessionBefore) {
            EXPECT_EQ(terminalSize(active()), "24 80");
        }
        stop();
    }
}

TEST_F(HostTerminalViewTest, ShownInPlaceOfAFocusedPageItFocusesTheTerminal) {
    quiet();
    QStackedWidget window;
    auto* onboarding = new QPushButton(QStringLiteral("Skip"), &window);
    window.addWidget(onboarding);
    // Built while another page is current, so it is first shown by the switch below, which hides
    // the focused button. The stacked widget owns it and is a local, so both are gone before the
    // fixture resets the manager.
    auto* shown = new HostTerminalView(
        manager(), zib::DeviceStorage::shared(), settingsOpen,
        [](QWidget* parent) { return new QLineEdit(parent); },
        [](const std::shared_ptr<TerminalSession>& session, QWidget* parent) {
            return new FakeTerminalView(session, parent);
        });
    window.addWidget(shown);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    onboarding->setFocus();
    window.setCurrentWidget(shown);
    zibtest::drainEvents();
    EXPECT_TRUE(shown->terminalPane()->view()->hasFocus());
}

// The grid is given as columns and rows, but stty prints rows first: 120 by 40 becomes "40 120".
// In the second case settings cover the terminal and the grid was not changed, so the new session
// gets 24 by 80.
TEST_F(HostTerminalViewTest, ANewSessionTakesTheActiveViewsGrid) {
    const struct {
        std::optional<std::pair<int, int>> grid; // columns, rows the active view reported
        bool settings;
        const char* size;
    } cases[] = {
        {std::pair{120, 40}, false, "40 120"},
        {std::nullopt, true, "24 80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const QString first = quiet();
        if (c.grid) {
            manager().session(first)->controller().resize(c.grid->first, c.grid->second);
        }
        settingsOpen.set(c.settings);
        start();
        press(Qt::Key_T, kControlShift);
        ASSERT_EQ(manager().sessions().size(), 2u);
        const QString created = manager().sessions().back()->sessionId();
        EXPECT_EQ(active(), created);
        EXPECT_FALSE(settingsOpen.value());
        EXPECT_EQ(screen->settingsScreen(), nullptr);
        ASSERT_NE(view(), nullptr);
        EXPECT_EQ(view()->session->sessionId(), created);
        EXPECT_TRUE(view()->hasFocus());
        // The shortcut must make the session without also arriving in its terminal as text.
        EXPECT_EQ(view()->typed, "");
        EXPECT_EQ(terminalSize(created), c.size);
        stop();
    }
}

// active and selected are positions in the order of creation. With three sessions, next from 2
// wraps to 0 and previous from 0 wraps to 2. Each direction is tried with the bracket and the
// brace, since Shift can turn the one into the other depending on the keyboard layout.
TEST_F(HostTerminalViewTest, CyclingWrapsBothWaysAndClosesSettings) {
    const struct {
        int sessions;
        int active;
        Qt::Key key;
        int selected;
    } cases[] = {
        {1, 0, Qt::Key_BracketRight, 0}, {3, 2, Qt::Key_BracketRight, 0}, {3, 2, Qt::Key_BraceRight, 0},
        {3, 0, Qt::Key_BracketLeft, 2},  {3, 0, Qt::Key_BraceLeft, 2},    {3, 1, Qt::Key_BracketLeft, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sessions << " sessions, " << c.active << " active, key "
                                        << QKeySequence(c.key).toString().toStdString());
        QStringList ids;
        for (int i = 0; i < c.sessions; ++i) {
            ids << quiet();
        }
        manager().setActive(ids[c.active]);
        // Opened in each case, so that even a single session, where the selection cannot move, has
        // something to change.
        settingsOpen.set(true);
        start();
        press(c.key, kControlShift);
        EXPECT_EQ(active(), ids[c.selected]);
        EXPECT_FALSE(settingsOpen.value());
        EXPECT_TRUE(view()->hasFocus());
        stop();
    }
}

TEST_F(HostTerminalViewTest, APhoneHoldingTheSessionCoversItUntilAClickTakesItBack) {
    // Long enough to be elided in the tool tip, while the overlay's text and the row's label keep
    // it whole.
    const QString longName(400, QLatin1Char('x'));
    const struct {
        // Three cases end in the same fallback label: a phone paired with an empty name, one
        // paired without a name, and a holder that is not paired at all.
        std::optional<std::optional<QString>> pairedName; // none: not paired
        QString label;
    } cases[] = {
        {std::optional<QString>(QStringLiteral("Pixel 8")), QStringLiteral("Pixel 8")},
        {std::optional<QString>(QStringLiteral("<b>Pixel</b>")), QStringLiteral("<b>Pixel</b>")},
        {std::optional<QString>(longName), longName},
        {std::optional<QString>(QString()), HostTerminalView::kUnknownHolder},
        {std::optional<QString>(), HostTerminalView::kUnknownHolder},
        {std::nullopt, HostTerminalView::kUnknownHolder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label.left(20).toStdString());
        // The storage outlives stop(), so the phone of the previous case is removed before this
        // one adds its own.
        zibtest::runAsync(zib::DeviceStorage::shared().clearPairedClients());
        if (c.pairedName) {
            zibtest::runAsync(zib::DeviceStorage::shared().addPairedClient(
                {QStringLiteral("phone-1"), QStringLiteral("key"), *c.pairedName}));
        }
        const QString id = quiet();
        start();
        // Set once the screen is up, so the overlay, the row and the focus have to follow a change
        // in a running session.
        manager().setHolder(id, QStringLiteral("phone-1"), true);
        zibtest::drainEvents();

        const QString inUse = QStringLiteral("In use on ") + c.label;
        zib::HolderOverlay* overlay = screen->terminalPane()->overlay();
        EXPECT_TRUE(overlay->isVisible());
        EXPECT_EQ(overlay->text(), inUse);
        EXPECT_EQ(row(id)->content().holderLabel, c.label);
        EXPECT_TRUE(row(id)->toolTipLines().contains(inUse));
        // The row's tool tip shows the name as written, elided when long.
        QTextDocument shown;
        // The tool tip text is HTML. Parsed and read back as plain text, a name such as
        // "<b>Pixel</b>" returns with its tags only if they were escaped.
        shown.setHtml(zib::PlainToolTip::shownText({inUse}, QFontMetrics(QApplication::font())));
        if (c.label == longName) {
            EXPECT_LT(shown.toPlainText().size(), inUse.size());
        } else {
            EXPECT_EQ(shown.toPlainText(), inUse);
        }

        // A disabled view cannot keep the focus. The screen takes it, so the letters typed next go
        // there and not into the covered terminal.
        EXPECT_FALSE(view()->isEnabled());
        EXPECT_FALSE(view()->hasFocus());
        EXPECT_TRUE(screen->hasFocus());
        type(QStringLiteral("ls"));
        EXPECT_EQ(view()->typed, "");

        // One click hands the session back to the host, removes the cover and the row's label, and
        // returns the focus, so the same letters now arrive.
        click(overlay);
        EXPECT_EQ(manager().session(id)->holder(), TerminalSession::kHostHolder);
        EXPECT_TRUE(manager().session(id)->holderExplicit());
        EXPECT_FALSE(overlay->isVisible());
        EXPECT_FALSE(row(id)->content().holderLabel);
        EXPECT_TRUE(view()->hasFocus());
        type(QStringLiteral("ls"));
        EXPECT_EQ(view()->typed, "ls");
        stop();
    }
}

TEST_F(HostTerminalViewTest, LineEditingKeysSendControlKeysWhileTheHostHoldsTheSession) {
    // The keys go once the terminal is raw: in the line discipline's own
    // mode, Control-U would erase what came before it.
    const QString id = program("stty raw -echo\nprintf 'raw now\\n'\nexec cat -v");
    start();
    // Searches everything the session's buffer holds, so a text must be one that cannot have come
    // from an earlier step.
    const auto shows = [&](const char* text) {
        return zibtest::waitUntil(
            [&] { return manager().ringBufferSnapshot(id).value_or("").contains(text); });
    };
    ASSERT_TRUE(shows("raw now"));
    // cat -v writes control bytes with a caret, so Left shows as ^A, Right as ^E and Backspace as
    // ^U.
    press(Qt::Key_Left, kControlShift);
    press(Qt::Key_Right, kControlShift);
    press(Qt::Key_Backspace, kControlShift);
    EXPECT_TRUE(shows("^A^E^U"));
    // The window sends these bytes to the session itself; the view does not see the keys.
    EXPECT_EQ(view()->typed, "");

    // Held by a phone, or while a sidebar control has the focus, the keys
    // send nothing: the next key in the terminal is the next thing the
    // program reads.
    manager().setHolder(id, QStringLiteral("phone-1"), false);
    zibtest::drainEvents();
    press(Qt::Key_Left, kControlShift);
    click(screen->terminalPane()->overlay());
    // The session is the host's again at this point, so it is only the focus on the row that keeps
    // the next Left from being sent.
    row(id)->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Left, kControlShift);
    click(view());
    press(Qt::Key_Right, kControlShift);
    // The run has to be unbroken. Had either Left in between been sent, a second ^A would stand
    // before the last ^E.
    EXPECT_TRUE(shows("^A^E^U^E"));
}

TEST_F(HostTerminalViewTest, EndingASessionAsksFirst) {
    // Cancel is the button and dismiss is the Escape key. Both must leave the session running.
    enum class Answer { cancel, dismiss, end };
    for (const Answer answer : {Answer::cancel, Answer::dismiss, Answer::end}) {
        SCOPED_TRACE(static_cast<int>(answer));
        const QString first = quiet();
        const QString second = quiet();
        start();
        // The menu's first action is the one that ends the session.
        row(first)->actionsMenu()->actions().constFirst()->trigger();
        zib::PromptDialog* prompt = openPrompt();
        ASSERT_NE(prompt, nullptr);
        EXPECT_EQ(prompt->title(), QStringLiteral("End \u201cTerminal 1\u201d?"));
        switch (answer) {
        case Answer::cancel:
            prompt->cancelButton()->click();
            break;
        case Answer::dismiss:
            QTest::keyClick(prompt, Qt::Key_Escape);
            break;
        case Answer::end:
            prompt->confirmButton()->click();
            break;
        }
        zibtest::drainEvents();
        activate(); // the window manager's part once the prompt is gone
        const bool ended = answer == Answer::end;
        EXPECT_EQ(manager().session(first) == nullptr, ended);
        // Ending the active session moves on to the one left over, and the view has to follow.
        // After a no, the first session stays active.
        EXPECT_EQ(active(), ended ? second : first);
        EXPECT_EQ(view()->session->sessionId(), active());
        EXPECT_TRUE(view()->hasFocus());
        stop();
    }
}

// The question's window goes while it is open (the application quits, say):
// the dialog goes with it, and the question ends with a no instead of
// waiting for ever.
TEST_F(HostTerminalViewTest, AQuestionWhoseWindowGoesAnswersNo) {
    auto window = std::make_unique<QWidget>();
    window->show();
    const auto answer =
        zib::spawn(zib::showEndSessionConfirmation(QStringLiteral("Terminal 1"), window.get()));
    // A QPointer turns null when its dialog is deleted, so the check after the reset can tell that
    // the dialog went with its window. A plain pointer would dangle there.
    const QPointer<zib::PromptDialog> prompt = openPrompt();
    ASSERT_TRUE(prompt);
    window.reset();
    EXPECT_FALSE(prompt);
    EXPECT_FALSE(zibtest::await(answer));
}

TEST_F(HostTerminalViewTest, AWaitingSessionShowsItUntilSelectedOrClicked) {
    // The row clicked, the row chosen from the keyboard (Tab, then Enter or
    // Space), or a press in the terminal of the session.
    const struct {
        const char* seen;
        std::optional<Qt::Key> key; // on the row; none: a click
        bool inTerminal;
    } cases[] = {
        {"row clicked", std::nullopt, false},
        {"Enter on the row", Qt::Key_Return, false},
        {"Space on the row", Qt::Key_Space, false},
        {"press in the terminal", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seen);
        // The script holds at read until the test sends a line, so the change happens with the
        // screen already open. It then reports progress set and removed, which is running followed
        // by waiting, and cat keeps the session alive.
        const QString waiting = program("read line\nprintf '\\033]9;4;1\\007\\033]9;4;0\\007'\nexec cat");
        // For the row cases another session is made active, so the waiting one sits in the
        // background. The press in the terminal needs the waiting session to be the one shown.
        if (!c.inTerminal) {
            manager().setActive(quiet());
        }
        start();
        manager().session(waiting)->writeBytes("go\r");
        ASSERT_TRUE(
            zibtest::waitUntil([&] { return manager().session(waiting)->waitingNotificationPending(); }));
        zibtest::drainEvents();
        SessionRow* shown = row(waiting);
        EXPECT_TRUE(shown->content().waiting);
        // The waiting text comes last in the tool tip. The row also gives it as its accessible
        // value, so a screen reader can tell the state too.
        EXPECT_EQ(shown->toolTipLines().constLast(), SessionRow::kWaitingText);
        EXPECT_EQ(QAccessible::queryAccessibleInterface(shown)->text(QAccessible::Value),
                  SessionRow::kWaitingText);

        if (c.inTerminal) {
            // Only a press, without a release: that alone has to count as having seen the session.
            QTest::mousePress(view(), Qt::LeftButton);
            zibtest::drainEvents();
        } else if (c.key) {
            shown->setFocus(Qt::TabFocusReason);
            press(*c.key);
        } else {
            click(shown);
        }
        EXPECT_EQ(active(), waiting);
        EXPECT_FALSE(manager().session(waiting)->waitingNotificationPending());
        EXPECT_FALSE(shown->content().waiting);
        EXPECT_FALSE(shown->toolTipLines().contains(SessionRow::kWaitingText));
        EXPECT_EQ(QAccessible::queryAccessibleInterface(shown)->text(QAccessible::Value), "");
        stop();
    }
}

TEST_F(HostTerminalViewTest, TheSidebarCollapsesAndExpandsAndLeadsToSettings) {
    start();
    const struct {
        int width;
        const char* label;
        const char* toolTip;
    } forms[] = {
        {200, "Hide Sidebar", "Hide Sidebar (Ctrl+Shift+B)"},
        {36, "Show Sidebar", "Show Sidebar (Ctrl+Shift+B)"},
    };
    // Also checks that the terminal has the focus, so neither the key nor a click on the toggle
    // button may leave it in the sidebar.
    const auto expectForm = [&](bool collapsed) {
        const auto& form = forms[collapsed ? 1 : 0];
        EXPECT_EQ(sidebar().isCollapsed(), collapsed);
        EXPECT_EQ(sidebar().width(), form.width);
        EXPECT_EQ(sidebar().toggleButton()->accessibleName(), form.label);
        EXPECT_EQ(sidebar().toggleButton()->toolTipLines(), QStringList(form.toolTip));
        EXPECT_TRUE(view()->hasFocus());
    };
    expectForm(false);
    EXPECT_EQ(sidebar().newSessionButton()->toolTipLines(), QStringList("New Terminal (Ctrl+Shift+T)"));
    EXPECT_EQ(sidebar().settingsRow()->toolTipLines(), QStringList("Settings (Ctrl+,)"));
    // The key and the button work the same switch. After three changes the sidebar is collapsed,
    // which the rail's settings button below needs.
    press(Qt::Key_B, kControlShift);
    expectForm(true);
    click(sidebar().toggleButton());
    expectForm(false);
    click(sidebar().toggleButton());
    expectForm(true);

    // The rail's settings button opens settings and shows them selected;
    // choosing the session closes them again.
    EXPECT_EQ(sidebar().settingsButton()->toolTipLines(), QStringList("Settings (Ctrl+,)"));
    click(sidebar().settingsButton());
    EXPECT_TRUE(settingsOpen.value());
    ASSERT_NE(screen->settingsScreen(), nullptr);
    EXPECT_TRUE(screen->settingsScreen()->isVisible());
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(sidebar().settingsButton())->state().selected);
    // The session is still the active one, but its row is not shown as selected while settings are
    // open.
    EXPECT_FALSE(row(active())->content().selected);
    press(Qt::Key_BracketRight, kControlShift); // one session: only closes settings
    EXPECT_FALSE(settingsOpen.value());
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(sidebar().settingsButton())->state().selected);
    EXPECT_TRUE(row(active())->content().selected);
    EXPECT_TRUE(view()->hasFocus());
    press(Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_TRUE(settingsOpen.value());
    EXPECT_TRUE(screen->settingsScreen()->hasFocus());
    // Closed from elsewhere (the tray), settings give the focus back to the terminal.
    settingsOpen.set(false);
    zibtest::drainEvents();
    EXPECT_TRUE(view()->hasFocus());
}

// The row counts as in use when the pointer is over it, when it has the focus or when its menu is
// open; one of these is enough for full opacity.
TEST_F(HostTerminalViewTest, ARowsActionsButtonIsDimUnlessTheRowIsInUse) {
    enum class Use { none, hovered, focused, menuOpen };
    const struct {
        Use use;
        qreal opacity;
    } cases[] = {
        {Use::none, 0.45},
        {Use::hovered, 1.0},
        {Use::focused, 1.0},
        {Use::menuOpen, 1.0},
    };
    const QString id = quiet();
    start();
    SessionRow* shown = row(id);
    // The name includes the session's title, so a screen reader can tell the buttons of different
    // rows apart.
    EXPECT_EQ(shown->actionsButton()->accessibleName(), "Actions for Terminal 1");
    EXPECT_EQ(shown->actionsButton()->toolTipLines(), QStringList("Actions for Terminal 1"));
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.use));
        switch (c.use) {
        case Use::none:
            break;
        case Use::hovered:
            // A point near the row's corner, so it is the row that is hovered and not necessarily
            // the button.
            QTest::mouseMove(shown, QPoint(4, 4));
            break;
        case Use::focused:
            shown->setFocus(Qt::TabFocusReason);
            break;
        case Use::menuOpen:
            // The click returns with the menu still open, so the opacity can be read before the
            // menu is closed below.
            click(shown->actionsButton());
            break;
        }
        zibtest::drainEvents();
        EXPECT_DOUBLE_EQ(shown->actionsButton()->opacity(), c.opacity);
        // Back to rest: pointer away, focus on the terminal, menu closed.
        shown->actionsMenu()->close();
        // Well inside the pane, which the window's fixed size of 900 by 600 makes room for. With
        // the row at rest after each case, a case cannot pass on what the one before it left
        // behind.
        QTest::mouseMove(screen->terminalPane(), QPoint(400, 300));
        view()->setFocus();
        zibtest::drainEvents();
        EXPECT_DOUBLE_EQ(shown->actionsButton()->opacity(), SessionRow::kDimmedActionsOpacity);
    }
}

} // namespace
