/*
 * Builds a vertically centred column of a name, a detail line and a row of buttons, one for each
 * action passed in. The buttons keep their own copies of the actions, so the caller's vector is
 * needed only during construction.
 */
#include "app/ui/placeholder_screen.h"

#include "app/ui/app_theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace zib {

PlaceholderScreen::PlaceholderScreen(const QString& name, const std::vector<Action>& actions, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->addStretch();
    _name = new QLabel(name, this);
    _name->setAlignment(Qt::AlignCenter);
    layout->addWidget(_name);
    _detail = new QLabel(this);
    _detail->setAlignment(Qt::AlignCenter);
    _detail->setProperty(AppTheme::secondaryLabel, true);
    _detail->hide();
    layout->addWidget(_detail);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    for (const auto& [title, action] : actions) {
        auto* button = new QPushButton(title, this);
        // The loop's action is a reference into the vector, so the capture copies it. It must hold
        // a function: calling an empty std::function throws.
        connect(button, &QPushButton::clicked, this, [action = action] { action(); });
        buttons->addWidget(button);
    }
    buttons->addStretch();
    layout->addLayout(buttons);
    layout->addStretch();
}

QString PlaceholderScreen::name() const {
    return _name->text();
}

void PlaceholderScreen::setDetail(const QString& detail) {
    _detail->setText(detail);
    // A hidden label takes no room in the layout, so an empty detail leaves no gap.
    _detail->setVisible(!detail.isEmpty());
}

QString PlaceholderScreen::detail() const {
    return _detail->text();
}

} // namespace zib
