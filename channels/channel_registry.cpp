/*
 * Keeps one handler table per channel end, indexed by the ChannelSide value, so both ends can
 * register under one name.
 */
#include "channels/channel_registry.h"

namespace zib {

ChannelRegistry& ChannelRegistry::shared() {
    static ChannelRegistry registry;
    return registry;
}

void ChannelRegistry::setHandler(const QString& channel, ChannelSide side, MethodCallHandler handler) {
    auto& handlers = _handlers[static_cast<int>(side)];
    if (handler) {
        handlers.insert(channel, std::move(handler));
    } else {
        handlers.remove(channel);
    }
}

// Hands out a copy, so a handler can remove itself while running.
MethodCallHandler ChannelRegistry::handler(const QString& channel, ChannelSide side) const {
    return _handlers[static_cast<int>(side)].value(channel);
}

void ChannelRegistry::clear() {
    for (auto& handlers : _handlers) {
        handlers.clear();
    }
}

} // namespace zib
