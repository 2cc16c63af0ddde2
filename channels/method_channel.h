#pragma once

#include "async/cancellation.h"
#include "channels/channel_exceptions.h"
#include "channels/channel_registry.h"

#include <QCoro/QCoroTask>

namespace zib {

// One end of a named method channel ("app.zibdev." + name). Calls made here
// are answered by the handler set at the other end; calls arriving here go to
// this end's handler. Both are delivered on a later turn of the main loop,
// as a real messenger would.
class MethodChannel {
public:
    explicit MethodChannel(QString name, ChannelSide side = ChannelSide::app);

    const QString& name() const { return _name; }

    // Sets (or, with an empty function, removes) the handler of this end.
    void setMethodCallHandler(MethodCallHandler handler) const;

    // Calls method at the other end and yields its success value. Throws
    // PlatformException for an error answer, MissingPluginException when no
    // handler is registered there, MethodNotImplementedException for a
    // not-implemented answer, and OperationCancelled when cancel fires first.
    QCoro::Task<ChannelValue> invokeMethod(QString method, ChannelValue arguments = nullptr,
                                           CancelToken cancel = {}) const;

private:
    QString _name;
    ChannelSide _side;
};

} // namespace zib
