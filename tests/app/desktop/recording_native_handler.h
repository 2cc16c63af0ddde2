#pragma once

#include "channels/method_channel.h"

#include <QHash>
#include <QString>
#include <functional>
#include <string>
#include <vector>

namespace zibtest {

// A stand-in for a native plug-in: registered on the native end of a real
// channel, it records every call as "method arguments-as-JSON" and answers
// each method as the test scripted (success with null by default). A method
// marked held keeps its result until the test releases it.
class RecordingNativeHandler {
public:
    using Answer = std::function<void(const zib::MethodResult&)>;

    // side: the end it answers at; the application's end stands in for the
    // logic in the native shell's tests.
    explicit RecordingNativeHandler(const QString& channel, zib::ChannelSide side = zib::ChannelSide::native)
        : _channel(channel, side) {
        _channel.setMethodCallHandler([this](const zib::MethodCall& call, const zib::MethodResult& result) {
            calls.push_back(call.method.toStdString() + " " + call.arguments.dump());
            if (_held.contains(call.method)) {
                heldResults.push_back(result);
            } else if (const auto answer = _answers.find(call.method); answer != _answers.end()) {
                answer.value()(result);
            } else {
                result.success();
            }
        });
    }
    ~RecordingNativeHandler() { _channel.setMethodCallHandler({}); }
    RecordingNativeHandler(const RecordingNativeHandler&) = delete;
    RecordingNativeHandler& operator=(const RecordingNativeHandler&) = delete;

    void answer(const QString& method, zib::ChannelValue value) {
        _answers[method] = [value](const zib::MethodResult& r) { r.success(value); };
    }
    void fail(const QString& method, const QString& code, const QString& message) {
        _answers[method] = [code, message](const zib::MethodResult& r) { r.error(code, message); };
    }
    void hold(const QString& method) { _held[method] = true; }

    std::vector<std::string> calls;
    std::vector<zib::MethodResult> heldResults;

private:
    zib::MethodChannel _channel;
    QHash<QString, Answer> _answers;
    QHash<QString, bool> _held;
};

} // namespace zibtest
