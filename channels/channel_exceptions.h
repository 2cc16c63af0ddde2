#pragma once

#include "channels/channel_value.h"

#include <QString>
#include <stdexcept>

namespace zib {

// An error answer from the handler of a channel.
class PlatformException : public std::runtime_error {
public:
    PlatformException(QString code, QString message, ChannelValue details = nullptr)
        : std::runtime_error(("PlatformException(" + code + ", " + message + ")").toStdString())
        , code(std::move(code))
        , message(std::move(message))
        , details(std::move(details)) {}

    QString code;
    QString message;
    ChannelValue details;
};

// No handler is registered on the other side of the channel.
class MissingPluginException : public std::runtime_error {
public:
    MissingPluginException(const QString& channel, const QString& method)
        : MissingPluginException(channel, method, "No implementation found for method ") {}

protected:
    MissingPluginException(const QString& channel, const QString& method, const QString& why)
        : std::runtime_error((why + method + " on channel " + channel).toStdString()) {}
};

// The handler exists but answered that it does not implement the method. It
// is a MissingPluginException too, so a caller that carries on without a native
// handler covers both with one catch.
class MethodNotImplementedException : public MissingPluginException {
public:
    MethodNotImplementedException(const QString& channel, const QString& method)
        : MissingPluginException(channel, method, "Method not implemented: ") {}
};

} // namespace zib
