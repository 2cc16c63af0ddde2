#pragma once

#include "tools/phone/terminal_client.h"
#include "tools/phone/terminal_link.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace zibphone {

struct ShellOptions {
    std::optional<int> sid; // attach to this session instead of the first listed
    bool create = false;    // create a new session (also done when none exists)
    std::string command;    // for a new session; empty: the user's shell
};

// zib-phone shell: one host terminal session in the user's own terminal.
// Creates or attaches (grabbing the session when another holds it), sends
// keystrokes as frames and window size changes as resizes, writes the
// session's output to stdout, attaches again with its offset when the
// connection is lost, says when another holder takes the session (or it
// comes back), and ends on Ctrl-] q, on the session's destruction or
// on SIGTERM/SIGINT/SIGHUP. Owns the link it is given.
class ShellSession {
public:
    static constexpr char kEscape = 0x1d; // Ctrl-]
    static constexpr char kDetachKey = 'q';
    static constexpr int kReconnectAttempts = 5;
    // Output travels on "terminal" and the destruction notice on "data", so
    // the last output may arrive after the notice: after it, the session
    // ends once no output came for kDrainQuiet, or after kDrainLimit.
    static constexpr std::chrono::milliseconds kDrainQuiet{300};
    static constexpr std::chrono::milliseconds kDrainLimit{3000};

    ShellSession(std::unique_ptr<TerminalLink> link, QString deviceId, std::chrono::milliseconds timeout);
    ~ShellSession();

    // Runs the session to its end; the exit status.
    QCoro::Task<int> run(ShellOptions options);

private:
    QCoro::Task<bool> start(ShellOptions options);
    QCoro::Task<bool> create(std::string command);
    QCoro::Task<bool> attach(int sid);
    QCoro::Task<bool> grab(int sid);
    QCoro::Task<bool> reconnect();
    QCoro::Task<> drainAndEnd();
    void readInput();
    void sendResize();
    void onPush(const nlohmann::json& message);
    void finish(int status, QString why);
    void notice(const QString& line) const;

    std::unique_ptr<TerminalLink> _link;
    QString _deviceId;
    std::chrono::milliseconds _timeout;
    TerminalClient _client;
    std::optional<TerminalClient::Reply> _lastReply;
    std::unique_ptr<QSocketNotifier> _input;
    bool _escapePending = false;
    bool _raw = false;
    bool _lost = false;
    bool _destroyed = false;
    std::string _holder; // of the attached session, as the host last listed it
    QElapsedTimer _sinceOutput;
    bool _finished = false;
    int _status = 0;
    QString _why;
};

} // namespace zibphone
