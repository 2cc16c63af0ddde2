#pragma once

#include "channels/method_result.h"

#include <QHash>
#include <QString>
#include <functional>

namespace zib {

struct MethodCall {
    QString method;
    ChannelValue arguments;
};

using MethodCallHandler = std::function<void(const MethodCall&, const MethodResult&)>;

// The two ends of every channel: the application logic and the native host.
enum class ChannelSide { app, native };

// The in-process registry of named channels: which handler answers calls
// arriving at each end of each channel. Used on the main thread only.
class ChannelRegistry {
public:
    static ChannelRegistry& shared();

    void setHandler(const QString& channel, ChannelSide side, MethodCallHandler handler);
    // The handler at that end, or an empty function.
    MethodCallHandler handler(const QString& channel, ChannelSide side) const;
    // Removes every handler (tests start from an empty registry).
    void clear();

private:
    QHash<QString, MethodCallHandler> _handlers[2];
};

} // namespace zib
