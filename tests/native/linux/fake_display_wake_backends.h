#pragma once

#include "native/linux/display_power.h"
#include "native/linux/idle_inhibitor.h"

#include <QCoro/QCoroTimer>
#include <QStringList>
#include <chrono>
#include <memory>

// Recording stand-ins for the display wake plug-in's back ends: every call
// goes to one shared journal, in order, as "<name> <call>"; each answers
// what the test set.
namespace zibtest {

using zib::native::PowerOutcome;

struct WakeJournal {
    QStringList calls;
};

class FakeDisplayPower : public zib::native::DisplayPower {
public:
    explicit FakeDisplayPower(std::shared_ptr<WakeJournal> journal)
        : _journal(std::move(journal)) {}
    PowerOutcome forceOn() override {
        _journal->calls << QStringLiteral("power forceOn");
        return forceOnOutcome;
    }
    PowerOutcome resetScreenSaver() override {
        _journal->calls << QStringLiteral("power reset");
        return resetOutcome;
    }

    PowerOutcome forceOnOutcome;
    PowerOutcome resetOutcome;

private:
    std::shared_ptr<WakeJournal> _journal;
};

// Answers on a later turn of the event loop, as a bus service would.
class FakeInhibitor : public zib::native::IdleInhibitor {
public:
    FakeInhibitor(QString name, std::shared_ptr<WakeJournal> journal)
        : _name(std::move(name))
        , _journal(std::move(journal)) {}
    QString type() const override { return _name + QStringLiteral(" type"); }
    bool held() const override { return _held; }
    QCoro::Task<PowerOutcome> acquire() override {
        _journal->calls << _name + QStringLiteral(" acquire");
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        _held = acquireOutcome.status == PowerOutcome::Status::done;
        co_return acquireOutcome;
    }
    QCoro::Task<PowerOutcome> release() override {
        _journal->calls << _name + QStringLiteral(" release");
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        _held = releaseOutcome.status != PowerOutcome::Status::done;
        co_return releaseOutcome;
    }
    void releaseNow() override {
        _journal->calls << _name + QStringLiteral(" releaseNow");
        _held = false;
    }

    PowerOutcome acquireOutcome;
    PowerOutcome releaseOutcome;

private:
    QString _name;
    std::shared_ptr<WakeJournal> _journal;
    bool _held = false;
};

} // namespace zibtest
