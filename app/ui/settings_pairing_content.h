#pragma once

#include "app/signaling/pairing_service.h"

#include <QList>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace zib {

class BusySpinner;
class SymbolIconLabel;

// The inline pairing panel of the settings page: for the attempt's state it
// shows a spinner, the code to enter on the phone ("ABC – DEF"), success, a
// timeout or the error, with "Cancel" and "Retry" where they apply. It only
// shows; the general section runs the attempt. Main thread only.
class PairingContent : public QWidget {
    Q_OBJECT
public:
    struct Callbacks {
        std::function<void()> cancel;
        std::function<void()> retry;
    };

    explicit PairingContent(Callbacks callbacks, QWidget* parent = nullptr);

    // Shows state with the service's current code and error text.
    void setState(PairingState state, const std::optional<QString>& code,
                  const std::optional<QString>& errorText);

    // What the panel shows now: the code (empty unless waiting for the
    // phone), the line of text, and the buttons left to right.
    QString shownCode() const;
    QString text() const;
    QList<QPushButton*> buttons() const;

private:
    Callbacks _callbacks;
    BusySpinner* _spinner = nullptr;
    SymbolIconLabel* _icon = nullptr;
    QLabel* _code = nullptr;
    QLabel* _text = nullptr;
    QPushButton* _cancel = nullptr;
    QPushButton* _retry = nullptr;
};

} // namespace zib
