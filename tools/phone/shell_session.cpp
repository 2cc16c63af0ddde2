/*
 * Runs one host terminal session in the user's terminal, from the first request to the closing
 * message. start() picks, attaches to or creates a session while the terminal is still in its
 * normal mode; run() then sleeps in waitFor() while callbacks do the work. Output goes from the
 * link through TerminalClient, which counts offsets, to stdout, and keystrokes go from readInput()
 * to the link. Callbacks report through _finished, _lost and _destroyed, and the loop in run()
 * acts on those flags. finish() only records the status and reason, which are used once the
 * terminal is restored.
 */
#include "tools/phone/shell_session.h"

#include "protocol/json_integer.h"
#include "tools/phone/phone_output.h"
#include "tools/phone/phone_wait.h"
#include "tools/phone/raw_terminal.h"
#include "tools/phone/signal_pipe.h"

#include <cerrno>
#include <unistd.h>

namespace zibphone {

using nlohmann::json;

namespace {
// waitFor() takes a time limit, so waits that only their condition should end get one of a year.
constexpr auto kForever = std::chrono::hours(24 * 365);
constexpr std::size_t kReadSize = 4096;
// Resets the user's terminal before a replay that starts over.
constexpr std::string_view kClearTerminal = "\x1b"
                                            "c";

// write() may take only part of the bytes: if 6 of 10 are written, the loop goes round again with
// the last 4. An interrupted call is repeated; any other error, or a write of nothing, drops the
// rest, and the caller is not told.
void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}
} // namespace

// The handlers installed here capture this, so the destructor has to take them out again.
ShellSession::ShellSession(std::unique_ptr<TerminalLink> link, QString deviceId,
                           std::chrono::milliseconds timeout)
    : _link(std::move(link))
    , _deviceId(std::move(deviceId))
    , _timeout(timeout)
    , _client({[](std::string_view bytes) { writeAll(STDOUT_FILENO, bytes); },
               [] { writeAll(STDOUT_FILENO, kClearTerminal); }}) {
    _link->setOnFrame([this](std::string_view frame) {
        // Restarted before the client looks at the frame, so a frame it ignores also counts as
        // output for the quiet time in drainAndEnd().
        _sinceOutput.start();
        _client.onFrame(frame);
    });
    _link->setOnReply([this](const json& message) {
        const auto reply = _client.onReply(message);
        // Answers to list, grab and resize requests come through here too. Storing their NotMine
        // would overwrite the create or attach result that create() and attach() read after their
        // waits.
        if (reply != TerminalClient::Reply::NotMine) {
            _lastReply = reply;
        }
    });
    _link->setOnPush([this](const json& message) { onPush(message); });
    _link->connection().setOnConnectionState([this](zib::rtc::PeerConnectionState state) {
        // Only a flag is set here; reconnecting takes waits of its own and is left to the
        // coroutine that watches the flag.
        if (state == zib::rtc::PeerConnectionState::Failed ||
            state == zib::rtc::PeerConnectionState::Closed) {
            _lost = true;
        }
    });
}

// The connection is shared and may outlive this object, so no handler that captures this may stay
// behind on it.
ShellSession::~ShellSession() {
    _link->setOnFrame({});
    _link->setOnReply({});
    _link->setOnPush({});
    _link->connection().setOnConnectionState({});
}

QCoro::Task<int> ShellSession::run(ShellOptions options) {
    auto starting = start(options);
    if (co_await starting) {
        // Raw mode starts only after start() has succeeded, so messages printed during the start
        // still end with a plain newline.
        RawTerminal raw;
        _raw = raw.active();
        // SignalPipe calls this from the event loop, not from the signal handler, so it may send
        // requests and change members. A stop signal goes through finish() and so leaves by the
        // normal path, which restores the terminal.
        SignalPipe signalPipe({SIGWINCH, SIGTERM, SIGINT, SIGHUP}, [this](int signal) {
            if (signal == SIGWINCH) {
                sendResize();
            } else {
                finish(0, QStringLiteral("stopped"));
            }
        });
        _input = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(_input.get(), &QSocketNotifier::activated, [this] { readInput(); });
        // One pass handles one event; after a successful reconnect the loop goes back to waiting.
        // Destruction is looked at before loss: when both flags are set, drainAndEnd() finishes
        // the session and no reconnect is tried for it.
        while (!_finished) {
            auto waiting = waitFor([this] { return _finished || _lost || _destroyed; }, kForever);
            co_await waiting;
            if (_destroyed && !_finished) {
                auto draining = drainAndEnd();
                co_await draining;
            }
            if (_lost && !_finished) {
                auto reconnecting = reconnect();
                // reconnect() also returns false when finish() was called meanwhile, for example
                // because the session no longer exists. That reason then stands.
                if (!co_await reconnecting && !_finished) {
                    finish(1, QStringLiteral("connection to the host lost"));
                }
            }
        }
        // Stop reading keys before the terminal leaves raw mode, and clear _raw so that the
        // closing message below ends with a plain newline.
        _input.reset();
        raw.restore();
        _raw = false;
    }
    // Reached after a failed start as well, so the reasons start() records are printed here too.
    if (!_why.isEmpty()) {
        notice(_why);
    }
    auto leaving = _link->connection().disconnect();
    co_await leaving;
    co_return _status;
}

// Asks for the list, chooses a session, attaches, then takes control if needed. When create is
// set, the list is not requested at all.
QCoro::Task<bool> ShellSession::start(ShellOptions options) {
    json sessions = json::array();
    if (!options.create) {
        auto listing = _link->awaitReply(_link->request("terminal_list"), _timeout);
        const auto listed = co_await listing;
        if (!listed) {
            finish(1, QStringLiteral("no terminal list from the host"));
            co_return false;
        }
        sessions = listed->value("data", json::object()).value("sessions", json::array());
        // Without a session to attach to, start one.
        options.create = sessions.empty() && !options.sid;
    }
    if (options.create) {
        auto creating = create(options.command);
        co_return co_await creating;
    }
    const json* chosen = nullptr;
    for (const auto& session : sessions) {
        // Without a requested sid the first entry matches at once; a listed session lacking a sid
        // counts as -1.
        if (!options.sid || session.value("sid", -1) == *options.sid) {
            chosen = &session;
            break;
        }
    }
    // Nothing chosen implies that a sid was given, since without one an empty list led to create()
    // and any other list yields its first entry. So options.sid can be dereferenced here.
    if (!chosen) {
        finish(1, QStringLiteral("no terminal session with sid %1").arg(*options.sid));
        co_return false;
    }
    const int sid = chosen->value("sid", -1);
    const bool held = chosen->value("holder", std::string()) == _deviceId.toStdString();
    auto attaching = attach(sid);
    if (!co_await attaching) {
        co_return false;
    }
    // The result of the grab is not checked: the session is attached already and its output can be
    // shown without control, and grab() prints its own notice on refusal.
    if (!held) {
        auto grabbing = grab(sid);
        co_await grabbing;
    }
    // An existing session may have another window's size. The create path needs no such call
    // because terminal_create carries the size.
    sendResize();
    co_return true;
}

// Building the request makes the client pending and a matching reply ends that, whether it
// succeeded or not. Hence the second check: only Created means that there is a session.
QCoro::Task<bool> ShellSession::create(std::string command) {
    const auto size = RawTerminal::size();
    if (!_link->send(_client.createRequest(_link->nextReqId(), command, size.cols, size.rows))) {
        finish(1, QStringLiteral("cannot send terminal_create"));
        co_return false;
    }
    auto created = waitFor([this] { return !_client.pending(); }, _timeout);
    if (!co_await created || _lastReply != TerminalClient::Reply::Created) {
        finish(1, QStringLiteral("the host created no terminal session"));
        co_return false;
    }
    co_return true;
}

// True means the client is attached. A false result without finish() leaves room for another try,
// which reconnect() makes; a false result after finish() is final.
QCoro::Task<bool> ShellSession::attach(int sid) {
    // Forget the result of an earlier attach. If no reply comes, the empty value reads as Failed
    // below instead of as the old success.
    _lastReply.reset();
    if (!_link->send(_client.attachRequest(_link->nextReqId(), sid))) {
        co_return false;
    }
    auto replied = waitFor([this] { return !_client.pending() || _lost; }, _timeout);
    co_await replied;
    switch (_lastReply.value_or(TerminalClient::Reply::Failed)) {
    case TerminalClient::Reply::UpToDate:
    case TerminalClient::Reply::Gap:
    case TerminalClient::Reply::Reset:
        co_return true;
    // The host answered and the session is gone, so trying again is pointless; this counts as a
    // normal end with status 0.
    case TerminalClient::Reply::UnknownSession:
        finish(0, QStringLiteral("terminal session %1 no longer exists").arg(sid));
        co_return false;
    default:
        // A lost connection is not reported as a missing reply, because finish() would stop
        // reconnect() from making its remaining attempts.
        if (!_lost) {
            finish(1, QStringLiteral("no attach reply from the host"));
        }
        co_return false;
    }
}

QCoro::Task<bool> ShellSession::grab(int sid) {
    auto grabbing =
        _link->awaitReply(_link->request("terminal_grab", {{"sid", sid}, {"explicit", true}}), _timeout);
    const auto reply = co_await grabbing;
    // No reply in time, a reply without "ok" and a refusal all count as not having control.
    if (!reply || !reply->value("data", json::object()).value("ok", false)) {
        notice(QStringLiteral("could not take control of terminal session %1; input is ignored").arg(sid));
        co_return false;
    }
    co_return true;
}

// Makes up to kReconnectAttempts tries, each waiting at most _timeout for the connection. With a
// timeout of 10 seconds, five tries that never connect take up to about 50 seconds.
QCoro::Task<bool> ShellSession::reconnect() {
    // Drops the pending request and held frames of the old connection but keeps the offset. A
    // client that had reached offset 5000 asks the next attach for output from 5000 on.
    _client.detach();
    for (int attempt = 1; attempt <= kReconnectAttempts && !_finished; ++attempt) {
        notice(QStringLiteral("connection lost, reconnecting (%1/%2)").arg(attempt).arg(kReconnectAttempts));
        // Cleared before connecting so that only a failure of this attempt sets it again;
        // otherwise the wait below would end at once.
        _lost = false;
        _link->connection().connect();
        PhoneConnection& connection = _link->connection();
        auto connected = waitFor(
            [&] {
                return _lost || _finished ||
                       (connection.allChannelsOpen() &&
                        connection.connectionState() == zib::rtc::PeerConnectionState::Connected);
            },
            _timeout);
        if (!co_await connected || _lost || _finished) {
            continue;
        }
        auto attaching = attach(_client.sid());
        if (co_await attaching) {
            sendResize();
            co_return true;
        }
        if (_finished) {
            break;
        }
    }
    co_return false;
}

// For output arriving 0, 200 and 400 ms after the notice, the session ends about 300 ms after the
// last, at 700 ms. Output every 100 ms without a pause is cut off at 3000 ms.
QCoro::Task<> ShellSession::drainAndEnd() {
    QElapsedTimer draining;
    draining.start();
    // Start the quiet time now; measured from the last frame, it might be over already, before any
    // late output had a chance to arrive.
    _sinceOutput.start();
    auto quiet = waitFor(
        [&] {
            return _finished || std::chrono::milliseconds(_sinceOutput.elapsed()) >= kDrainQuiet ||
                   std::chrono::milliseconds(draining.elapsed()) >= kDrainLimit;
        },
        kForever);
    co_await quiet;
    finish(0, QStringLiteral("terminal session %1 ended").arg(_client.sid()));
}

void ShellSession::readInput() {
    char buffer[kReadSize];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    // A descriptor at end of input stays readable, so a notifier left enabled would fire again and
    // again.
    if (n <= 0) {
        // End of input: keep showing output until the session ends.
        _input->setEnabled(false);
        return;
    }
    std::string out;
    for (ssize_t i = 0; i < n; ++i) {
        const char byte = buffer[i];
        // The flag is a member because Ctrl-] and the key after it may arrive in separate reads.
        // Ctrl-] q detaches, Ctrl-] Ctrl-] sends a single Ctrl-], and Ctrl-] a sends both bytes.
        if (_escapePending) {
            _escapePending = false;
            if (byte == kDetachKey) {
                finish(0, QStringLiteral("detached"));
                return;
            }
            out += kEscape;
            if (byte != kEscape) {
                out += byte;
            }
        } else if (byte == kEscape) {
            _escapePending = true;
        } else {
            out += byte;
        }
    }
    // Keys typed while no session is attached, as during a reconnect, are dropped and not sent
    // later.
    if (!out.empty() && _client.attached()) {
        _link->sendFrame(_client.sid(), out);
    }
}

// Does nothing while detached; a window change during a reconnect is covered by the call that
// follows the new attach.
void ShellSession::sendResize() {
    if (!_client.attached()) {
        return;
    }
    const auto size = RawTerminal::size();
    _link->request("terminal_resize", {{"sid", _client.sid()}, {"cols", size.cols}, {"rows", size.rows}});
}

void ShellSession::onPush(const json& message) {
    // The host's pushes are read defensively: a field of the wrong kind is
    // treated as absent.
    const auto field = [](const json& object, const char* key) -> const json* {
        return object.is_object() && object.contains(key) ? &object[key] : nullptr;
    };
    const auto namesOurSession = [&](const json& object) {
        const json* sid = field(object, "sid");
        return sid && zib::protocol::jsonInt64(*sid) == _client.sid();
    };
    const json* type = field(message, "type");
    const json* data = field(message, "data");
    // Until a create or attach has set the sid there is no session for a push to concern.
    if (_client.sid() < 0 || !type || !type->is_string() || !data) {
        return;
    }
    // Only noted here: run() first drains output that may still be on its way.
    if (*type == "terminal_destroy" && namesOurSession(*data)) {
        _destroyed = true;
        return;
    }
    const json* sessions = field(*data, "sessions");
    if (*type != "terminal_list" || !sessions || !sessions->is_array()) {
        return;
    }
    for (const json& session : *sessions) {
        const json* holder = field(session, "holder");
        if (!namesOurSession(session) || !holder || !holder->is_string()) {
            continue;
        }
        const auto now = holder->get<std::string>();
        // The first holder seen is only recorded, as there is nothing to compare it with. Holders
        // A, A, B in successive lists give one notice, at B.
        if (!_holder.empty() && now != _holder) {
            if (now == _deviceId.toStdString()) {
                notice(QStringLiteral("terminal session %1 is held by this phone again").arg(_client.sid()));
            } else {
                notice(QStringLiteral("terminal session %1 is now held by %2; input is ignored")
                           .arg(_client.sid())
                           .arg(QString::fromStdString(now)));
            }
        }
        _holder = now;
    }
}

// The first call wins, so a later failure cannot replace the reason or status that ended the
// session. Waits that test _finished end through it.
void ShellSession::finish(int status, QString why) {
    if (_finished) {
        return;
    }
    _finished = true;
    _status = status;
    _why = std::move(why);
}

// Goes to stderr, so that stdout carries only the session's output.
void ShellSession::notice(const QString& line) const {
    // Raw mode needs the carriage return for the next line to start at the
    // left edge.
    std::fprintf(stderr, "[zib-phone: %s]%s", line.toUtf8().constData(), _raw ? "\r\n" : "\n");
    std::fflush(stderr);
}

} // namespace zibphone
