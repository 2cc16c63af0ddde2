#pragma once

#include "app/ui/pressable.h"

#include <QString>
#include <chrono>
#include <optional>

class QMenu;

namespace zib {

class SidebarIconButton;

// One terminal session in the sidebar: a blue dot while the session waits for
// input, its title (bold when selected), a phone while a phone holds it, its
// working directory on a second line, and an actions button whose menu ends
// the session. Clicking the row (or Enter / Space on it) selects the session:
// clicked(); the menu's "End Session…" emits endRequested(). Created and
// updated by the sidebar.
class SessionRow : public Pressable {
    Q_OBJECT
public:
    struct Content {
        QString title;
        std::optional<QString> subtitle;
        std::optional<QString> holderLabel; // none while the host holds the session
        bool selected = false;
        bool waiting = false;
        bool operator==(const Content&) const = default;
    };

    static constexpr std::chrono::milliseconds kToolTipDelay{600};
    static constexpr qreal kDimmedActionsOpacity = 0.45;
    static inline const QString kWaitingText = QStringLiteral("Waiting for input");

    explicit SessionRow(QWidget* parent = nullptr);

    void setContent(const Content& content);
    const Content& content() const { return _content; }
    SidebarIconButton* actionsButton() const { return _actions; }
    QMenu* actionsMenu() const { return _menu; }

    QSize sizeHint() const override;

signals:
    void endRequested();

protected:
    QColor fill() const override;
    void paintContent(QPainter& painter) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateActionsOpacity();
    QFont titleFont() const;
    QFont subtitleFont() const;

    Content _content;
    SidebarIconButton* _actions;
    QMenu* _menu;
    bool _menuOpen = false;
};

} // namespace zib
