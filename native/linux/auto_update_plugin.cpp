/*
 * Translates method calls on the update channel into calls on an UpdateChecker and answers them
 * through the MethodResult. handle dispatches by method name, and a missing or mistyped argument
 * gets an error before the checker is called. The two setters answer at once, while
 * checkForUpdates answers when the checker's future completes.
 */
#include "native/linux/auto_update_plugin.h"

#include "native/linux/message_box_update_presenter.h"

#include <QCoreApplication>
#include <cstdint>

namespace zib::native {

namespace {

const QString kInvalidArguments = QStringLiteral("INVALID_ARGS");

// The member key of a map argument, when it has the wanted type.
const ChannelValue* field(const ChannelValue& arguments, const char* key, bool (ChannelValue::*is)() const) {
    if (!arguments.is_object()) {
        return nullptr;
    }
    const auto found = arguments.find(key);
    // The caller picks the type test by member pointer. The pointer returned refers into arguments
    // and is valid only as long as they are.
    return found != arguments.end() && ((*found).*is)() ? &*found : nullptr;
}

} // namespace

void AutoUpdatePlugin::registerWith(ChannelRegistry& registrar) {
    // The version is read at this moment, so the application must have set it before registering.
    registerWith(registrar, std::make_shared<UpdateChecker>(std::make_unique<MessageBoxUpdatePresenter>(),
                                                            QCoreApplication::applicationVersion()));
}

std::shared_ptr<AutoUpdatePlugin> AutoUpdatePlugin::registerWith(ChannelRegistry& registrar,
                                                                 std::shared_ptr<UpdateChecker> checker) {
    auto instance = std::make_shared<AutoUpdatePlugin>(std::move(checker));
    registrar.setHandler(
        kChannelName, ChannelSide::native,
        [instance](const MethodCall& call, const MethodResult& result) { instance->handle(call, result); });
    return instance;
}

AutoUpdatePlugin::AutoUpdatePlugin(std::shared_ptr<UpdateChecker> checker)
    : _checker(std::move(checker)) {}

void AutoUpdatePlugin::handle(const MethodCall& call, const MethodResult& result) {
    if (call.method == QLatin1String("setFeedURL")) {
        setFeedUrl(call.arguments, result);
    } else if (call.method == QLatin1String("setScheduledCheckInterval")) {
        setScheduledCheckInterval(call.arguments, result);
    } else if (call.method == QLatin1String("checkForUpdates")) {
        checkForUpdates(call.arguments, result);
    } else {
        result.notImplemented();
    }
}

void AutoUpdatePlugin::setFeedUrl(const ChannelValue& arguments, const MethodResult& result) {
    const ChannelValue* url = field(arguments, "url", &ChannelValue::is_string);
    if (url == nullptr) {
        result.error(kInvalidArguments, QStringLiteral("Expected 'url' text"), arguments);
        return;
    }
    const QUrl address(channelText(*url), QUrl::StrictMode);
    // A problem text means the address is refused; the checker is then not called and keeps the
    // address it had.
    if (const auto problem = UpdateChecker::feedUrlProblem(address)) {
        result.error(QStringLiteral("INVALID_FEED_URL"), *problem, arguments);
        return;
    }
    _checker->setFeedUrl(address);
    result.success();
}

void AutoUpdatePlugin::setScheduledCheckInterval(const ChannelValue& arguments, const MethodResult& result) {
    const ChannelValue* seconds = field(arguments, "seconds", &ChannelValue::is_number_integer);
    // The null test must come first, since the second operand dereferences seconds. The range is
    // judged by the checker, whose false return gives the same error as a missing argument.
    if (seconds == nullptr ||
        !_checker->setScheduledCheckInterval(std::chrono::seconds(seconds->get<std::int64_t>()))) {
        result.error(kInvalidArguments,
                     QStringLiteral("Expected 'seconds' int from 1 to %1")
                         .arg(UpdateChecker::kMaxCheckInterval.count()),
                     arguments);
        return;
    }
    result.success();
}

void AutoUpdatePlugin::checkForUpdates(const ChannelValue& arguments, const MethodResult& result) {
    const ChannelValue* inBackground = field(arguments, "inBackground", &ChannelValue::is_boolean);
    if (inBackground == nullptr) {
        result.error(kInvalidArguments, QStringLiteral("Expected 'inBackground' bool"), arguments);
        return;
    }
    const Future<UpdateChecker::Outcome> check = _checker->check(inBackground->get<bool>());
    // The callback holds its own copies of the future and the result, because it can run after
    // this method has returned.
    check.onComplete([check, result] {
        const UpdateChecker::Outcome outcome = check.result();
        // Finding no update is not an error: it is answered as a success with updateAvailable
        // false.
        if (outcome.status == UpdateChecker::Outcome::Status::failed) {
            result.error(QStringLiteral("CHECK_FAILED"), outcome.error);
            return;
        }
        result.success(
            {{"updateAvailable", outcome.status == UpdateChecker::Outcome::Status::updateAvailable},
             {"version", outcome.version.toStdString()}});
    });
}

} // namespace zib::native
