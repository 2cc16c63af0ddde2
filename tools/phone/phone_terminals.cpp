/*
 * Implements the terminal commands, one that lists the host's sessions and one that runs a shell.
 * Both get their connection from openTerminalLink, which returns a link only once all channels are
 * open and null otherwise. The list command makes one request and disconnects itself, while shell
 * hands the link over to a ShellSession.
 */
#include "tools/phone/phone_commands.h"
#include "tools/phone/phone_output.h"
#include "tools/phone/phone_wait.h"
#include "tools/phone/terminal_link.h"

namespace zibphone {

using nlohmann::json;

namespace {

QCoro::Task<std::unique_ptr<TerminalLink>> openTerminalLink(PhoneState& state, QString serverUrl,
                                                            std::chrono::milliseconds timeout) {
    auto opening = PhoneConnection::open(state, serverUrl, timeout);
    auto connection = co_await opening;
    if (!connection) {
        co_return std::unique_ptr<TerminalLink>{};
    }
    // The error handler and the link are set up before connect(), so they are in place for
    // whatever the connection reports from its start.
    connection->setOnError([](const std::string& what) { fail(QString::fromStdString(what)); });
    // The connection is still needed below to connect and to poll the channels, so it is not moved
    // into the link.
    auto link = std::make_unique<TerminalLink>(connection);
    connection->connect();
    auto opened = waitFor([connection] { return connection->allChannelsOpen(); }, timeout);
    if (!co_await opened) {
        fail(QStringLiteral("the host's channels did not open"));
        // No link is returned on this path, so the caller could not disconnect; it has to happen
        // here.
        auto leaving = connection->disconnect();
        co_await leaving;
        co_return std::unique_ptr<TerminalLink>{};
    }
    co_return link;
}

// The type of each default decides the type that is read. The offsets use 0LL because an int could
// not hold one such as 3000000000.
QString describeSession(const json& session) {
    return QStringLiteral("sid %1  \"%2\"  holder %3%4  offsets %5..%6")
        .arg(session.value("sid", -1))
        .arg(QString::fromStdString(session.value("title", std::string())))
        .arg(QString::fromStdString(session.value("holder", std::string())))
        .arg(session.value("holderExplicit", false) ? QStringLiteral(" (explicit)") : QString())
        .arg(session.value("baseOffset", 0LL))
        .arg(session.value("headOffset", 0LL));
}

} // namespace

QCoro::Task<int> terminals(PhoneState& state, QString serverUrl, std::chrono::milliseconds timeout) {
    auto opening = openTerminalLink(state, serverUrl, timeout);
    const auto link = co_await opening;
    if (!link) {
        co_return 1;
    }
    auto replying = link->awaitReply(link->request("terminal_list"), timeout);
    const auto reply = co_await replying;
    // Disconnects before looking at the reply, so that success and timeout leave the same way.
    auto leaving = link->connection().disconnect();
    co_await leaving;
    if (!reply) {
        co_return fail(QStringLiteral("no terminal list from the host"));
    }
    // A reply without "data" or "sessions" counts as an empty list and prints "no terminal
    // sessions".
    const json sessions = reply->value("data", json::object()).value("sessions", json::array());
    if (sessions.empty()) {
        say(QStringLiteral("no terminal sessions"));
    }
    for (const auto& session : sessions) {
        say(describeSession(session));
    }
    co_return 0;
}

QCoro::Task<int> shell(PhoneState& state, QString serverUrl, std::chrono::milliseconds timeout,
                       ShellOptions options) {
    const QString deviceId = state.identity({}).deviceId;
    auto opening = openTerminalLink(state, serverUrl, timeout);
    auto link = co_await opening;
    if (!link) {
        co_return 1;
    }
    // Takes over the link and lives in this coroutine's frame, so it lasts until run has finished.
    ShellSession session(std::move(link), deviceId, timeout);
    auto running = session.run(std::move(options));
    co_return co_await running;
}

} // namespace zibphone
