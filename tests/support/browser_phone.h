#pragma once

#include "tests/support/chromium_peer.h"
#include "tools/phone/phone_signaling.h"

#include <QElapsedTimer>
#include <QUrl>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zibtest {

// A phone whose WebRTC is a browser's: the signaling of a paired phone state
// (zib-phone's, signed with its key) and headless Chromium answering the
// host's offers with browser_answerer.js. It does what a phone app does to
// the host: connect, reconnect, close its connection, or vanish when its
// browser is killed. Main thread only; runs inside scripts/netns-run.
class BrowserPhone {
public:
    // The phone of the paired state in phoneFolder, at the relay.
    BrowserPhone(QString phoneFolder, QUrl relay, QString answererScript);
    ~BrowserPhone();
    BrowserPhone(const BrowserPhone&) = delete;
    BrowserPhone& operator=(const BrowserPhone&) = delete;

    // Opens the signaling and starts the browser; what went wrong, or empty.
    std::string start();

    // Sends "connect": the host's next offer gets a new browser connection.
    void connect();
    // Sends "disconnect" on the signaling.
    void disconnect();
    // Closes the browser's connection at once (pc.close()).
    void closeConnection();
    // Kills the browser and everything it started (SIGKILL): the phone is
    // gone without a word.
    void kill();

    // Sends text on the browser's channel label ("data" in chunk envelopes).
    bool send(const std::string& label, const std::string& text);

    // Since the last connect(): when "connect_ack" came and when the current
    // connection had every channel open, in milliseconds.
    std::optional<qint64> ackAfter() const { return _ackAfter; }
    std::optional<qint64> openAfter() const { return _openAfter; }
    // When the browser first showed a picture of the host's video.
    std::optional<qint64> frameAfter() const { return _frameAfter; }
    bool connected() const;
    // Whole texts that arrived on label, parsed (non-JSON texts are null).
    std::vector<nlohmann::json> received(const std::string& label) const;
    QString deviceId() const { return _deviceId; }
    std::string diagnostics() const;

private:
    void onSignaling(const std::string& type, const nlohmann::json& data);
    void onBrowserEvent(const nlohmann::json& event);
    void answer(const std::string& sdp);
    void forwardHostCandidates();
    void evaluate(const std::string& expression, const std::string& what);

    QString _phoneFolder;
    QUrl _relay;
    QString _answererScript;
    QString _deviceId;
    std::shared_ptr<zibphone::PhoneSignaling> _signaling;
    ChromiumPeer _browser;
    bool _killed = false;

    int _answerGeneration = 0;
    bool _answered = false;
    std::vector<nlohmann::json> _hostCandidates;
    std::string _connectionState;
    std::set<std::string> _open;
    std::vector<std::pair<std::string, nlohmann::json>> _texts;
    QElapsedTimer _sinceConnect;
    std::optional<qint64> _ackAfter;
    std::optional<qint64> _openAfter;
    std::optional<qint64> _frameAfter;
    std::vector<std::string> _failures;
};

} // namespace zibtest
