/*
 * Acts as the phone end of a WebRTC connection: a browser page holds the peer connection while
 * this side talks to the host through the relay. Offers and candidates arrive in onSignaling() and
 * become calls to the page's answerer object. The page reports back as JSON through the zibReport
 * binding, and onBrowserEvent() passes its candidates on and records state, open channels, texts
 * and times. start() has to succeed before connect() or disconnect(), which use the signaling
 * unchecked. Script errors collect in _failures for diagnostics().
 */
#include "tests/support/browser_phone.h"

#include "tests/support/async_test.h"
#include "tools/phone/phone_state.h"

#include <QFile>

namespace zibtest {

using nlohmann::json;

namespace {
constexpr auto kSignalingTimeout = std::chrono::seconds(10);
// connected() compares the whole set, so two of the three channels, or a fourth one beside them,
// do not count as connected.
const std::set<std::string> kHostChannels{"input", "data", "terminal"};
} // namespace

BrowserPhone::BrowserPhone(QString phoneFolder, QUrl relay, QString answererScript)
    : _phoneFolder(std::move(phoneFolder))
    , _relay(std::move(relay))
    , _answererScript(std::move(answererScript)) {}

BrowserPhone::~BrowserPhone() {
    // Null when start() never ran or got no signaling. The handler captures this, so it is cleared
    // before closing.
    if (_signaling) {
        _signaling->setOnMessage({});
        _signaling->close();
    }
    _browser.stop();
}

// Returns an empty string on success, otherwise the reason for the failure.
std::string BrowserPhone::start() {
    zibphone::PhoneState state(_phoneFolder);
    _deviceId = state.identity({}).deviceId;
    // The coroutine reaches its captures through the lambda object, which lives only to the end of
    // this statement, so the task is waited for here and not stored.
    _signaling = runAsync([&]() -> QCoro::Task<std::shared_ptr<zibphone::PhoneSignaling>> {
        co_return co_await zibphone::PhoneSignaling::openToPairedHost(state, _relay.toString(),
                                                                      kSignalingTimeout);
    }());
    if (!_signaling) {
        return "the phone cannot reach the relay";
    }
    _signaling->setOnMessage([this](const std::string& type, const json& data) { onSignaling(type, data); });
    try {
        _browser.setBindingHandler(
            [this](const std::string&, const std::string& payload) { onBrowserEvent(json::parse(payload)); });
        _browser.start();
        // Added before the script is evaluated, so that the script can report from its first line
        // on.
        await(_browser.addBinding("zibReport"));
        QFile script(_answererScript);
        if (!script.open(QIODevice::ReadOnly)) {
            return "cannot read " + _answererScript.toStdString();
        }
        await(_browser.evaluate(script.readAll().toStdString()));
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

void BrowserPhone::connect() {
    // Each time is taken only while its optional is empty, so clearing them makes the next ack,
    // open and frame count from this call.
    _sinceConnect.start();
    _ackAfter.reset();
    _openAfter.reset();
    _frameAfter.reset();
    _signaling->send("connect");
}

void BrowserPhone::disconnect() {
    _signaling->send("disconnect");
}

void BrowserPhone::closeConnection() {
    evaluate("answerer.close()", "close");
}

void BrowserPhone::kill() {
    // Set before the browser stops, so that later messages and answers find it and return early.
    // The host gets no disconnect from here.
    _killed = true;
    _browser.stop();
}

bool BrowserPhone::send(const std::string& label, const std::string& text) {
    if (_killed) {
        return false;
    }
    try {
        // dump() turns each string into a quoted, escaped script literal: a"b becomes "a\"b".
        // await() runs the event loop, so other handlers can run before this returns.
        return await(_browser.evaluate("answerer.send(" + json(label).dump() + ", " + json(text).dump() +
                                       ")")) == json(true);
    } catch (const std::exception& error) {
        _failures.push_back(std::string("send: ") + error.what());
        return false;
    }
}

bool BrowserPhone::connected() const {
    return _connectionState == "connected" && _open == kHostChannels;
}

std::vector<json> BrowserPhone::received(const std::string& label) const {
    std::vector<json> texts;
    for (const auto& [channel, text] : _texts) {
        if (channel == label) {
            texts.push_back(text);
        }
    }
    return texts;
}

std::string BrowserPhone::diagnostics() const {
    std::string text = "browser phone " + _deviceId.toStdString() + ": connection " + _connectionState +
                       ", open " + json(_open).dump() + "\n";
    for (const auto& failure : _failures) {
        text += "failure: " + failure + "\n";
    }
    return text + _browser.diagnostics();
}

void BrowserPhone::onSignaling(const std::string& type, const json& data) {
    if (_killed || !data.is_object()) {
        return;
    }
    if (type == "connect_ack" && !_ackAfter && _sinceConnect.isValid()) {
        _ackAfter = _sinceConnect.elapsed();
    } else if (type == "webrtc_offer" && data.contains("sdp") && data["sdp"].is_string()) {
        answer(data["sdp"].get<std::string>());
    } else if (type == "webrtc_ice_candidate") {
        _hostCandidates.push_back(data);
        forwardHostCandidates();
    }
}

// Each offer gets a new browser connection; candidates wait until its
// answer is in place.
void BrowserPhone::answer(const std::string& sdp) {
    // If a second offer arrives while the first is still being answered, the first callback holds
    // 1 against a current 2 and drops its answer.
    const int generation = ++_answerGeneration;
    _answered = false;
    _connectionState = "new";
    _open.clear();
    auto answering =
        _browser.evaluate("answerer.answer(" + json(sdp).dump() + ", {chunked: ['data'], echo: false})");
    answering.onComplete([this, answering, generation] {
        if (_killed || generation != _answerGeneration) {
            return;
        }
        try {
            const json answerSdp = answering.result();
            _signaling->send("webrtc_answer", {{"sdp", answerSdp}});
            _answered = true;
            forwardHostCandidates();
        } catch (const std::exception& error) {
            _failures.push_back(std::string("answer: ") + error.what());
        }
    });
}

void BrowserPhone::forwardHostCandidates() {
    if (!_answered) {
        return;
    }
    // The exchange empties the queue before the loop, so each candidate goes to the page once.
    for (const auto& candidate : std::exchange(_hostCandidates, {})) {
        evaluate("answerer.addCandidate(" + candidate.dump() + ")", "addCandidate");
    }
}

void BrowserPhone::onBrowserEvent(const json& event) {
    const std::string kind = event.value("event", "");
    if (kind == "candidate" && event["candidate"].is_object()) {
        _signaling->send("webrtc_ice_candidate", event["candidate"]);
    } else if (kind == "connection") {
        _connectionState = event.value("state", "");
    } else if (kind == "open") {
        _open.insert(event.value("label", ""));
    } else if (kind == "close") {
        _open.erase(event.value("label", ""));
    } else if (kind == "text") {
        // Text that is not JSON is kept as a discarded value instead of throwing.
        _texts.emplace_back(event.value("label", ""), json::parse(event.value("text", ""), nullptr, false));
    } else if (kind == "frame" && !_frameAfter && _sinceConnect.isValid()) {
        _frameAfter = _sinceConnect.elapsed();
    }
    // Checked after every event, as the state and the channels may come in any order: whichever
    // completes the set fixes the time.
    if (connected() && !_openAfter && _sinceConnect.isValid()) {
        _openAfter = _sinceConnect.elapsed();
    }
}

// Does not wait: the result is dropped, and an error is kept under the name in what.
void BrowserPhone::evaluate(const std::string& expression, const std::string& what) {
    if (_killed) {
        return;
    }
    auto evaluating = _browser.evaluate(expression);
    evaluating.onComplete([this, evaluating, what] {
        try {
            evaluating.result();
        } catch (const std::exception& error) {
            _failures.push_back(what + ": " + error.what());
        }
    });
}

} // namespace zibtest
