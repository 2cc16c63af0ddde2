#pragma once

#include "app/ui/pressable.h"
#include "app/ui/sidebar_icon.h"

namespace zib {

// A row of the sidebar that leads to another page of the window (Settings):
// an icon and a label, tinted blue while that page is shown.
class DestinationRow : public Pressable {
    Q_OBJECT
public:
    DestinationRow(SidebarIcon icon, const QString& label, const QString& toolTip, QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    QColor fill() const override;
    void paintContent(QPainter& painter) override;

private:
    SidebarIcon _icon;
};

} // namespace zib
