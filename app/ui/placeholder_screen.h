#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <utility>
#include <vector>

class QLabel;

namespace zib {

// A screen whose real content comes later: it names itself in the middle of
// the window and offers the buttons that move the flow on, so that the
// application root's flow works end to end meanwhile.
class PlaceholderScreen : public QWidget {
public:
    using Action = std::pair<QString, std::function<void()>>;

    PlaceholderScreen(const QString& name, const std::vector<Action>& actions, QWidget* parent = nullptr);

    QString name() const;
    // The line under the name.
    void setDetail(const QString& detail);
    QString detail() const;

private:
    QLabel* _name = nullptr;
    QLabel* _detail = nullptr;
};

} // namespace zib
