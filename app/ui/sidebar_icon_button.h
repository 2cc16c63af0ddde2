#pragma once

#include "app/ui/pressable.h"
#include "app/ui/sidebar_icon.h"

namespace zib {

// A square icon button of the terminal window's sidebar: the icon fills 62 %
// of the square, blue when selected, else grey; the square is tinted blue
// when selected and grey while the pointer rests on it. Its owner gives the
// tool tip and the accessible label, and may dim the whole button.
class SidebarIconButton : public Pressable {
    Q_OBJECT
public:
    static constexpr int kSize = 26;
    static constexpr int kRowSize = 22; // inside a session row

    SidebarIconButton(SidebarIcon icon, int size, const QString& label, const QString& toolTip,
                      QWidget* parent = nullptr);

    // Sets the accessible label and the tool tip.
    void setLabel(const QString& label, const QString& toolTip);
    qreal opacity() const { return _opacity; }
    void setOpacity(qreal opacity);

protected:
    QColor fill() const override;
    void paintContent(QPainter& painter) override;

private:
    SidebarIcon _icon;
    qreal _opacity = 1;
};

} // namespace zib
