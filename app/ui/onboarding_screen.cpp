/*
 * Stacks an icon, a heading, an empty content column and an empty button row in one vertical
 * layout. The constructor does all the work; a subclass then adds its own widgets through
 * content() and buttonRow(), which are ready once this constructor returns.
 */
#include "app/ui/onboarding_screen.h"

#include "app/ui/app_icon.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace zib {

namespace {
constexpr int kIconSize = 72;
constexpr int kTitleTextSize = 20;
constexpr int kMargin = 32;
constexpr int kSpacing = 16;
} // namespace

OnboardingScreen::OnboardingScreen(const QString& title, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    layout->setSpacing(kSpacing);
    auto* icon = new QLabel(this);
    icon->setPixmap(appIconPixmap(kIconSize));
    icon->setFixedSize(kIconSize, kIconSize);
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    auto* heading = new QLabel(title, this);
    heading->setTextFormat(Qt::PlainText);
    heading->setAlignment(Qt::AlignCenter);
    QFont font = heading->font();
    font.setPixelSize(kTitleTextSize);
    font.setBold(true);
    heading->setFont(font);
    layout->addWidget(heading);
    _content = new QVBoxLayout;
    _content->setSpacing(kSpacing / 2);
    // Stretch 1 hands the spare height to the content, which keeps the buttons at the bottom edge.
    layout->addLayout(_content, 1);
    _buttons = new QHBoxLayout;
    layout->addLayout(_buttons);
}

} // namespace zib
