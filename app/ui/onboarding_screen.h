#pragma once

#include <QWidget>

class QBoxLayout;
class QHBoxLayout;
class QVBoxLayout;

namespace zib {

// The layout both onboarding screens share: the application icon (72 × 72,
// rounded), a title, the screen's content, and its buttons at the bottom.
class OnboardingScreen : public QWidget {
    Q_OBJECT
public:
    explicit OnboardingScreen(const QString& title, QWidget* parent = nullptr);

protected:
    // Where the screen's content goes, between the title and the buttons.
    QVBoxLayout& content() const { return *_content; }
    // The row of buttons at the bottom.
    QHBoxLayout& buttonRow() const { return *_buttons; }

private:
    QVBoxLayout* _content = nullptr;
    QHBoxLayout* _buttons = nullptr;
};

} // namespace zib
