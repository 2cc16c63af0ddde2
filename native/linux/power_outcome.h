#pragma once

#include <QString>

// What one request to the display's power management or to an idle inhibitor
// came to: done, not offered here (no such extension or service), or failed
// with a code for the log. Made by the display wake plug-in's back ends.
namespace zib::native {

struct PowerOutcome {
    enum class Status { done, unavailable, failed };

    Status status = Status::done;
    QString code; // why, when not done

    static PowerOutcome done() { return {}; }
    static PowerOutcome unavailable(QString why) { return {Status::unavailable, std::move(why)}; }
    static PowerOutcome failed(QString code) { return {Status::failed, std::move(code)}; }
};

} // namespace zib::native
