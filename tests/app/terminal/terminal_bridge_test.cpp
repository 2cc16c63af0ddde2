// The terminal bridge on real sessions and pseudo-terminals: what one phone
// (or two) receives for its requests, the pushes, attach replies and replays,
// and whose input and resizes reach a session.

#include "app/core/log_service.h"
#include "app/terminal/terminal_bridge.h"
#include "async/main_thread.h"
#include "tests/app/core/log_mark.h"
#include "tests/app/terminal/terminal_manager_fixture.h"
#include "tests/support/async_test.h"

#include <gtest/gtest.h>

using namespace zib;
using zibtest::waitUntil;
using Json = nlohmann::ordered_json;
using Keys = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

// One phone's end of a bridge: every control message and every batch of
// terminal bytes the bridge sent it.
struct Phone {
    // The callbacks capture this, so a Phone may not be moved or copied; the fixture therefore
    // keeps each one behind a unique_ptr. id is initialised before bridge, which is given it.
    explicit Phone(QString deviceId)
        : id(std::move(deviceId))
        , bridge(
              id, [this](const std::string& text) { messages.push_back(Json::parse(text)); },
              [this](std::span<const std::uint8_t> bytes) {
                  frames.emplace_back(bytes.begin(), bytes.end());
              }) {}

    // Returns whether the bridge took the message as one of its own, not whether the request
    // succeeded; that is told by the reply in messages, if there is one.
    bool request(const std::string& type, const Json& data) {
        return bridge.handleControl(nlohmann::json{{"type", type}, {"data", nlohmann::json(data)}});
    }
    // An input frame, as the phone sends it on "terminal".
    void type(std::uint8_t sid, const QByteArray& payload) {
        // The first byte of a frame names the session and the rest is the payload, in both
        // directions.
        std::vector<std::uint8_t> frame{sid};
        frame.insert(frame.end(), payload.begin(), payload.end());
        bridge.onTerminalBytes(frame);
    }
    // Everything received for sid, in order.
    QByteArray output(std::uint8_t sid) const {
        QByteArray bytes;
        for (const auto& frame : frames) {
            if (frame.at(0) == sid) {
                // Skips the sid byte, so frames of any size join into one continuous stream.
                bytes.append(reinterpret_cast<const char*>(frame.data()) + 1, qsizetype(frame.size()) - 1);
            }
        }
        return bytes;
    }
    // Needs at least one message, so tests check the size or a successful request first.
    const Json& last() const { return messages.back(); }

    QString id;
    std::vector<Json> messages;
    std::vector<std::vector<std::uint8_t>> frames;
    // Declared last and so destroyed first, while the vectors that its callbacks fill still exist.
    TerminalBridge bridge;
};

// Json is the ordered kind, so the keys come in the order in which the bridge wrote them.
Keys keysOf(const Json& object) {
    Keys keys;
    for (const auto& [key, value] : object.items()) {
        keys.push_back(key);
    }
    return keys;
}

// The list entry of a session that has produced no output yet. The order of the keys counts,
// because the tests compare dumped text.
Json descriptor(int sid, const QString& id, const char* holder = "host", bool holderExplicit = false) {
    return {{"sid", sid},
            {"sessionId", id.toStdString()},
            {"title", "Terminal"},
            {"baseOffset", 0},
            {"headOffset", 0},
            {"holder", holder},
            {"holderExplicit", holderExplicit}};
}

// The mouse state expected at an offset when the program has switched on no mouse mode.
Json noMouseReports(std::int64_t offset) {
    return {{"offset", offset}, {"enabledModes", Json::array()}, {"trackingMode", 0}, {"encodingMode", 0}};
}

class TerminalBridgeTest : public zibtest::TerminalManagerTest {
protected:
    // Disposing a bridge can push a holder change to the other phones, so all bridges are disposed
    // before any Phone is destroyed, and all that before the base class takes the manager down.
    void TearDown() override {
        for (const auto& p : phones) {
            p->bridge.dispose();
        }
        phones.clear();
        TerminalManagerTest::TearDown();
    }

    // The reference stays valid when more phones are added, since the vector moves only the
    // pointers.
    Phone& phone(const QString& id) {
        phones.push_back(std::make_unique<Phone>(id));
        return *phones.back();
    }

    // A session running a script, everything it outputs collected in
    // streams[id] from its first byte.
    QString startSession(const QByteArray& body) {
        // The first number is the columns and the last the rows.
        const QString id = manager().createSession(80, script(body), 24);
        // Subscribed before control returns to the event loop, so no output can have been
        // delivered yet.
        subscriptions.push_back(manager().session(id)->output().listen(
            [this, id](const QByteArray& chunk) { streams[id] += chunk; }));
        return id;
    }

    // A map keeps references to its values valid when others are added; tests hold on to
    // streams[id] while output arrives.
    std::map<QString, QByteArray> streams;
    std::vector<std::unique_ptr<Phone>> phones;
};

TEST_F(TerminalBridgeTest, ListsAndDestructionsArePushedToEveryPhone) {
    Phone& a = phone("phone-a");
    a.bridge.notifySessions();
    EXPECT_TRUE(a.messages.empty()) << "no sessions, no list";
    // A request is answered even when the list is empty, unlike the push above, and the reply
    // carries the request's reqId.
    ASSERT_TRUE(a.request("terminal_list", {{"reqId", 1}}));
    ASSERT_EQ(a.messages.size(), 1u);
    EXPECT_EQ(keysOf(a.last()), (Keys{"type", "timestamp", "data"}));
    EXPECT_EQ(a.last()["type"], "terminal_list");
    EXPECT_TRUE(a.last()["timestamp"].is_number_float());
    EXPECT_EQ(a.last()["data"].dump(), R"({"reqId":1,"sessions":[]})");
    a.messages.clear();

    Phone& b = phone("phone-b");
    zibtest::LogMark log;
    // Sids are given out in order of creation, so these two become 1 and 2.
    const QString first = manager().createSession(80, QStringLiteral("cat"), 24);
    const QString second = manager().createSession(80, QStringLiteral("cat"), 24);
    EXPECT_TRUE(a.messages.empty()) << "pushed on a later turn";
    // Both creations are collected into one push, which is sent once the events run.
    zibtest::drainEvents();
    const Json listed = {{"sessions", Json::array({descriptor(1, first), descriptor(2, second)})}};
    for (const Phone* p : {&a, &b}) {
        ASSERT_EQ(p->messages.size(), 1u) << "one push for both sessions";
        EXPECT_EQ(p->last()["type"], "terminal_list");
        EXPECT_EQ(p->last()["data"].dump(), listed.dump());
    }
    EXPECT_TRUE(log.has("[TermBridge] Terminal: notified 2 session(s), waiting for attach"));

    // The first session's program ends.
    manager().session(first)->writeBytes("\x04");
    // Byte 4 is what Ctrl-D sends. At the start of a line the terminal takes it as end of file, so
    // cat exits and the manager drops the session.
    ASSERT_TRUE(waitUntil([&] { return !manager().session(first); }));
    for (const Phone* p : {&a, &b}) {
        ASSERT_EQ(p->messages.size(), 2u);
        EXPECT_EQ(p->last()["type"], "terminal_destroy");
        EXPECT_EQ(p->last()["data"].dump(), R"({"sid":1,"ok":true})");
    }
}

TEST_F(TerminalBridgeTest, CreateAnswersFirstThenListsThePhoneAsHolder) {
    Phone& a = phone("phone-a");
    Phone& b = phone("phone-b");
    const std::string command = script("stty size\nexec cat").toStdString();
    // The fraction is cut off: 90.9 columns become 90, and "stty size", which prints rows first,
    // reports "33 90".
    ASSERT_TRUE(
        a.request("terminal_create", {{"reqId", 7}, {"command", command}, {"cols", 90.9}, {"rows", 33}}));
    ASSERT_EQ(manager().sessions().size(), 1u);
    const QString id = manager().sessions()[0]->sessionId();
    // Both messages are there without any events having run: first the reply with the reqId, then
    // the list that names the creator as holder.
    ASSERT_EQ(a.messages.size(), 2u);
    EXPECT_EQ(a.messages[0]["type"], "terminal_create");
    EXPECT_EQ(a.messages[0]["data"].dump(), (Json{{"reqId", 7},
                                                  {"sid", 1},
                                                  {"sessionId", id.toStdString()},
                                                  {"title", "Terminal"},
                                                  {"holder", "phone-a"},
                                                  {"holderExplicit", true}})
                                                .dump());
    const Json listed = {{"sessions", Json::array({descriptor(1, id, "phone-a", true)})}};
    // The other phone gets only the list, since the reply belongs to the phone that asked.
    for (const Phone* p : {&a, &b}) {
        EXPECT_EQ(p->last()["type"], "terminal_list");
        EXPECT_EQ(p->last()["data"].dump(), listed.dump());
    }

    // The creator receives the new session's output from its first byte.
    ASSERT_TRUE(waitUntil([&] { return a.output(1).startsWith("33 90\r\n"); })) << a.output(1).toStdString();
    // Gives a list pushed on a later turn, as for sessions created by the host, the chance to
    // arrive; there must be none.
    zibtest::drainEvents();
    EXPECT_EQ(a.messages.size(), 2u) << "the added session was listed once";
    EXPECT_EQ(b.messages.size(), 1u);
    // B has not attached, so it learns of the session but gets none of its output.
    EXPECT_TRUE(b.output(1).isEmpty());

    // A program that cannot start is created, then destroyed.
    a.messages.clear();
    ASSERT_TRUE(a.request("terminal_create", {{"reqId", 8}, {"command", "zib-no-such-program"}}));
    // Only the first session is left once the failed one has been removed.
    ASSERT_TRUE(waitUntil([&] { return manager().sessions().size() == 1; }));
    Keys types;
    for (const auto& message : a.messages) {
        types.push_back(message["type"]);
    }
    EXPECT_EQ(types, (Keys{"terminal_create", "terminal_list", "terminal_destroy"}));
    // The second session has its own sid, so the push cannot be taken for the end of session 1.
    EXPECT_EQ(a.last()["data"].dump(), R"({"sid":2,"ok":true})");
}

TEST_F(TerminalBridgeTest, DestroyDisposesTheSessionAndAnswersAfterThePush) {
    Phone& a = phone("phone-a");
    const QString id = manager().createSession(80, QStringLiteral("cat"), 24);
    zibtest::drainEvents();
    // Drops the list pushed for the new session, so that only the answers to the request are
    // counted.
    a.messages.clear();
    ASSERT_TRUE(a.request("terminal_destroy", {{"reqId", 3}, {"sid", 1}}));
    EXPECT_FALSE(manager().session(id));
    // The phone that asked hears twice: the push that every phone gets, without a reqId, and then
    // its own reply with one.
    ASSERT_EQ(a.messages.size(), 2u);
    EXPECT_EQ(a.messages[0]["type"], "terminal_destroy");
    EXPECT_EQ(a.messages[0]["data"].dump(), R"({"sid":1,"ok":true})");
    EXPECT_EQ(a.messages[1]["type"], "terminal_destroy");
    EXPECT_EQ(a.messages[1]["data"].dump(), R"({"reqId":3,"sid":1,"ok":true})");
}

TEST_F(TerminalBridgeTest, RequestsNamingNoSessionAndMalformedRequests) {
    struct Case {
        const char* message;
        bool handled;
        const char* reply; // the reply's data, none when nullptr
    };
    // A missing session is a normal answer: attach says "reset", grab says no, and destroy says
    // ok, since the session is gone either way. Null data counts as empty, while an array or a
    // field of the wrong type gets no reply. Such messages still count as handled; only types that
    // the bridge does not know return false.
    const Case cases[] = {
        {R"({"type":"terminal_attach","data":{"reqId":1,"sid":42}})", true,
         R"({"reqId":1,"sid":42,"status":"reset","reason":"unknown_session"})"},
        {R"({"type":"terminal_attach","data":{"reqId":2}})", true,
         R"({"reqId":2,"sid":null,"status":"reset","reason":"unknown_session"})"},
        {R"({"type":"terminal_attach","data":{"sid":42}})", true, nullptr},
        {R"({"type":"terminal_destroy","data":{"reqId":3,"sid":42}})", true,
         R"({"reqId":3,"sid":42,"ok":true})"},
        {R"({"type":"terminal_grab","data":{"reqId":4,"sid":42,"explicit":true}})", true,
         R"({"reqId":4,"sid":42,"ok":false})"},
        {R"({"type":"terminal_resize","data":{"sid":42,"cols":100}})", true, nullptr},
        {R"({"type":"terminal_list","data":null})", true, R"({"sessions":[]})"},
        {R"({"type":"terminal_list","data":[]})", true, nullptr},
        {R"({"type":"terminal_list","data":{"reqId":"5"}})", true, nullptr},
        {R"({"type":"terminal_create","data":{"reqId":6,"command":["ls"]}})", true, nullptr},
        {R"({"type":"terminal_create","data":{"reqId":7,"rows":"24"}})", true, nullptr},
        {R"({"type":"terminal_attach","data":{"reqId":8,"sid":1,"nextOffset":"0"}})", true, nullptr},
        {R"({"type":"terminal_resume","data":{"reqId":9}})", false, nullptr},
        {R"({"type":"set_video_paused","data":{"paused":true}})", false, nullptr},
    };
    Phone& a = phone("phone-a");
    for (const auto& c : cases) {
        a.messages.clear();
        EXPECT_EQ(a.bridge.handleControl(nlohmann::json::parse(c.message)), c.handled) << c.message;
        if (c.reply) {
            ASSERT_EQ(a.messages.size(), 1u) << c.message;
            EXPECT_EQ(a.last()["data"].dump(), c.reply) << c.message;
        } else {
            EXPECT_TRUE(a.messages.empty()) << c.message;
        }
    }
    // The two malformed create requests must not have started anything before they were dropped.
    EXPECT_TRUE(manager().sessions().empty());
}

TEST_F(TerminalBridgeTest, AttachAnswersFromTheReplayBufferAndReplaysWhatIsMissing) {
    // About 830 KB of output: the replay buffer keeps only the last 512 KiB.
    const QString id = startSession("seq 1 120000\nexec cat");
    // A reference, so it goes on growing as output arrives. It starts with the session's first
    // byte, and an absolute offset is therefore also an index into it.
    const QByteArray& all = streams[id];
    // Waits for both sides: the replay buffer can lag behind the output, and the offsets below are
    // final only when its head has reached the end of the stream.
    ASSERT_TRUE(
        waitUntil([&] { return all.endsWith("\n120000\r\n") && manager().headOffset(id) == all.size(); },
                  std::chrono::minutes(2)));
    const std::int64_t base = manager().baseOffset(id);
    const std::int64_t head = manager().headOffset(id);
    // Proves that the oldest output was evicted; otherwise offset 0 would be a plain gap and not
    // expired.
    ASSERT_GT(base, 0);

    struct Case {
        const char* label;
        Json nextOffset; // null: not given
        const char* status;
        const char* reason;
        // Where the replayed bytes start; they run up to the head. Empty when nothing is replayed.
        std::optional<std::int64_t> replayFrom;
    };
    // A missing range is replayed from the requested offset. If that offset is unusable, the phone
    // is reset and gets the whole buffer from its base. A fractional offset is cut down: head -
    // 0.5 becomes head - 1 and replays one byte.
    const Case cases[] = {
        {"at the head", head, "up_to_date", nullptr, std::nullopt},
        {"inside the buffer", head - 1000, "gap", nullptr, head - 1000},
        {"at the base", base, "gap", nullptr, base},
        {"a real half a byte below the head", double(head) - 0.5, "gap", nullptr, head - 1},
        {"beyond the head", head + 1, "reset", "offset_beyond_head", base},
        {"older than the buffer", 0, "reset", "offset_expired", base},
        {"not given", nullptr, "reset", "offset_expired", base},
    };
    const QString sid = QStringLiteral("Terminal: sid 1 ");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new phone for each case, so no earlier attach of the same bridge can affect the
        // result.
        Phone& p = phone(QString::fromLatin1(c.label));
        zibtest::LogMark log;
        Json data = {{"reqId", 5}, {"sid", 1}};
        if (!c.nextOffset.is_null()) {
            data["nextOffset"] = c.nextOffset;
        }
        ASSERT_TRUE(p.request("terminal_attach", data));

        Json expected = {{"reqId", 5},
                         {"sid", 1},
                         {"sessionId", id.toStdString()},
                         {"status", c.status},
                         {"mouseState", noMouseReports(head)}};
        // Only a gap names its start and end; a reset gives a reason in their place.
        if (c.replayFrom && !c.reason) {
            expected["startOffset"] = *c.replayFrom;
            expected["endOffset"] = head;
        }
        if (c.reason) {
            expected["reason"] = c.reason;
        }
        // Set last, because the dumped texts compare equal only if the keys were added in the
        // order the bridge uses.
        expected["baseOffset"] = base;
        expected["headOffset"] = head;
        ASSERT_EQ(p.messages.size(), 1u);
        EXPECT_EQ(p.last()["type"], "terminal_attach");
        EXPECT_EQ(p.last()["data"].dump(), expected.dump());

        const QByteArray replay = c.replayFrom ? all.mid(*c.replayFrom) : QByteArray();
        // The whole replay comes as a single frame and is there when the request returns; an
        // up-to-date phone gets no frame at all.
        ASSERT_EQ(p.frames.size(), c.replayFrom ? 1u : 0u);
        // Compared by hand, so that a failure prints the two sizes and not hundreds of kilobytes
        // of bytes.
        EXPECT_TRUE(p.output(1) == replay) << p.output(1).size() << " bytes, expected " << replay.size();

        // The logged range is half-open: it includes the base and ends just before the head.
        const QString status =
            c.reason ? QStringLiteral("reset (%1), replayed %2 byte(s) [%3, %4)")
                           .arg(QLatin1String(c.reason))
                           .arg(replay.size())
                           .arg(base)
                           .arg(head)
            : c.replayFrom
                ? QStringLiteral("gap %1 byte(s) (%2 → %3)").arg(replay.size()).arg(*c.replayFrom).arg(head)
                : QStringLiteral("up-to-date (offset %1)").arg(head);
        EXPECT_TRUE(log.has("[TermBridge] " + sid + status)) << log.text().toStdString();
        EXPECT_TRUE(log.has(QStringLiteral("[TermBridge] Terminal: %1 mouse checkpoint at %2: tracking=0 "
                                           "encoding=0 flags=[]")
                                .arg(id)
                                .arg(head)));
    }
}

TEST_F(TerminalBridgeTest, AGapIsFollowedByLiveOutputWithoutRepeats) {
    // 1,000 bytes of output, the last 16 of which turn on mouse reports.
    const QString id = startSession("printf '%0984d\\033[?1000h\\033[?1006h' 0\nexec cat");
    const QByteArray& all = streams[id];
    // 984 digits and two escape sequences of 8 bytes each make 1000.
    ASSERT_TRUE(waitUntil([&] { return manager().headOffset(id) == 1000; }));

    Phone& a = phone("phone-a");
    Phone& b = phone("phone-b");
    zibtest::LogMark log;
    ASSERT_TRUE(a.request("terminal_attach", {{"reqId", 1}, {"sid", 1}, {"nextOffset", 0}}));
    ASSERT_TRUE(b.request("terminal_attach", {{"sid", 1}, {"nextOffset", 0}})); // no reqId: ignored
    ASSERT_EQ(a.messages.size(), 1u);
    // Mode 1000 turns mouse tracking on and 1006 selects the encoding of the reports, so each
    // appears in the list and in its own field.
    const Json mouseState = {
        {"offset", 1000}, {"enabledModes", {1000, 1006}}, {"trackingMode", 1000}, {"encodingMode", 1006}};
    EXPECT_EQ(a.last()["data"].dump(), (Json{{"reqId", 1},
                                             {"sid", 1},
                                             {"sessionId", id.toStdString()},
                                             {"status", "gap"},
                                             {"mouseState", mouseState},
                                             {"startOffset", 0},
                                             {"endOffset", 1000},
                                             {"baseOffset", 0},
                                             {"headOffset", 1000}})
                                           .dump());
    ASSERT_EQ(a.frames.size(), 1u);
    // The 1000 replayed bytes and the sid in front.
    EXPECT_EQ(a.frames[0].size(), 1001u);
    EXPECT_TRUE(log.has(QStringLiteral("[TermBridge] Terminal: %1 mouse checkpoint at 1000: tracking=1000 "
                                       "encoding=1006 flags=[1000, 1006]")
                            .arg(id)));

    manager().session(id)->writeBytes("live\n"); // the terminal echoes it, then cat
    // Both copies have to arrive, or the comparison below could run between the echo and the
    // output of cat.
    ASSERT_TRUE(waitUntil([&] { return all.count("live\r\n") == 2; }));
    zibtest::drainEvents();
    // Replay and live output joined must equal the session's full stream: a byte lost or sent
    // twice where they meet would show here.
    EXPECT_EQ(a.output(1), all);
    // An attach without a reqId not only goes unanswered but does not start the stream either.
    EXPECT_TRUE(b.messages.empty());
    EXPECT_TRUE(b.frames.empty());
}

TEST_F(TerminalBridgeTest, AttachWaitsUntilTheReplayBufferHasCaughtUp) {
    const QString id = startSession("printf 'one '\nread line\nprintf 'two\\033]2;T\\007three'\nexec cat");
    const QByteArray& all = streams[id];
    const auto session = manager().session(id);
    // The four bytes of "one " are in the buffer and the script now waits in read, so nothing more
    // comes until the test writes a line.
    ASSERT_TRUE(waitUntil([&] { return manager().headOffset(id) == 4; }));

    // The title is reported while the engine takes in the output that sets
    // it; a task posted then runs after the engine has counted that output
    // and before the replay buffer receives it.
    Phone& a = phone("phone-a");
    bool posted = false;
    std::int64_t headAtAttach = -1;
    std::int64_t offsetAtAttach = -1;
    std::size_t repliesAtOnce = 0;
    removers.push_back(manager().addListener([&] {
        // The exchange runs only once the title is T and then lets a single call through, as the
        // manager may notify its listeners again.
        if (session->title() != "T" || std::exchange(posted, true)) {
            return;
        }
        // The task refers to local variables; it runs inside the waitUntil below, while they still
        // exist.
        postToMainThread([&] {
            headAtAttach = manager().headOffset(id);
            offsetAtAttach = session->outputOffset();
            ASSERT_TRUE(a.request("terminal_attach", {{"reqId", 1}, {"sid", 1}, {"nextOffset", 0}}));
            // Taken right after the request returns, to show that the reply was not sent at once.
            repliesAtOnce = a.messages.size();
        });
    }));
    // Ends the script's read, which makes it print the part with the title.
    session->writeBytes("\n");
    ASSERT_TRUE(waitUntil([&] { return !a.messages.empty(); }));
    // Checks that the situation was really produced: some output was counted by the session but
    // not yet in the replay buffer. Without that the test would prove nothing.
    ASSERT_LT(headAtAttach, offsetAtAttach) << "the output was not caught on its way";
    EXPECT_EQ(repliesAtOnce, 0u);
    const Json& reply = a.last()["data"];
    EXPECT_EQ(reply["status"], "gap");
    // The replay has to cover at least all that had been counted when the phone asked.
    EXPECT_GE(reply["endOffset"].get<std::int64_t>(), offsetAtAttach);
    // The mouse state must describe the very point where the replay ends, because live output
    // continues from there.
    EXPECT_EQ(reply["mouseState"]["offset"], reply["endOffset"]);

    session->writeBytes("live\n");
    ASSERT_TRUE(waitUntil([&] { return all.count("live\r\n") == 2; }));
    zibtest::drainEvents();
    EXPECT_EQ(a.output(1), all);
}

TEST_F(TerminalBridgeTest, GrabTakesASessionOnlyFromWhomItMay) {
    struct Case {
        const char* holder;
        bool holderExplicit;
        Json explicitValue; // null: not given
        bool ok;
        const char* holderAfter;
        bool explicitAfter;
    };
    // Without "explicit" a phone gets a session that the host holds implicitly, or one it holds
    // itself; a session taken explicitly by the host, or held by another phone at all, needs
    // explicit: true. The string "true" does not count. A grab also rewrites the flag: the last
    // case turns phone-a's explicit hold into an implicit one.
    const Case cases[] = {
        {"host", false, nullptr, true, "phone-a", false},
        {"host", true, nullptr, false, "host", true},
        {"host", true, true, true, "phone-a", true},
        {"phone-b", false, nullptr, false, "phone-b", false},
        {"phone-b", true, "true", false, "phone-b", true},
        {"phone-b", true, true, true, "phone-a", true},
        {"phone-a", true, false, true, "phone-a", false},
    };
    Phone& a = phone("phone-a");
    const QString id = manager().createSession(80, QStringLiteral("cat"), 24);
    const auto session = manager().session(id);
    int reqId = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.holder << (c.holderExplicit ? " explicit, " : " implicit, ")
                                        << "explicit: " << c.explicitValue.dump());
        manager().setHolder(id, c.holder, c.holderExplicit);
        // Cleared after setHolder(), so a push caused by that call is not counted as part of the
        // grab.
        a.messages.clear();
        Json data = {{"reqId", ++reqId}, {"sid", 1}};
        if (!c.explicitValue.is_null()) {
            data["explicit"] = c.explicitValue;
        }
        ASSERT_TRUE(a.request("terminal_grab", data));
        // A successful grab brings the pushed list and the reply, a refused one only the reply.
        ASSERT_EQ(a.messages.size(), c.ok ? 2u : 1u);
        EXPECT_EQ(a.last()["data"].dump(), (Json{{"reqId", reqId},
                                                 {"sid", 1},
                                                 {"ok", c.ok},
                                                 {"holder", c.holderAfter},
                                                 {"holderExplicit", c.explicitAfter}})
                                               .dump());
        if (c.ok) {
            EXPECT_EQ(a.messages[0]["type"], "terminal_list")
                << "the holder change is pushed before the reply";
        }
        // The session itself must agree with the reply, also after a refusal.
        EXPECT_EQ(session->holder(), c.holderAfter);
        EXPECT_EQ(session->holderExplicit(), c.explicitAfter);
    }
}

TEST_F(TerminalBridgeTest, InputAndResizesCountOnlyFromTheHoldingPhone) {
    Phone& a = phone("phone-a");
    Phone& b = phone("phone-b");
    // Prints the terminal's size once for each line of input, so the output shows both whose input
    // arrived and which resize took effect.
    const std::string command = script("while read line; do stty size; done").toStdString();
    ASSERT_TRUE(a.request("terminal_create", {{"reqId", 1}, {"command", command}}));
    const auto session = manager().sessionBySid(1);
    ASSERT_TRUE(session);

    // B may not take A's session implicitly, and its input and resizes are dropped.
    ASSERT_TRUE(b.request("terminal_grab", {{"reqId", 2}, {"sid", 1}}));
    // Creating the session made A its explicit holder, so this grab is refused and the reply names
    // A.
    EXPECT_EQ(b.last()["data"].dump(),
              R"({"reqId":2,"sid":1,"ok":false,"holder":"phone-a","holderExplicit":true})");
    zibtest::LogMark log;
    b.messages.clear();
    ASSERT_TRUE(b.request("terminal_resize", {{"sid", 1}, {"cols", 50}, {"rows", 20}}));
    EXPECT_TRUE(b.messages.empty()) << "resizes have no reply";
    b.type(1, "\n");
    EXPECT_TRUE(log.has("[TermBridge] Terminal: dropped 1 byte(s) for sid 1 from non-holder phone-b "
                        "(holder phone-a)"));
    b.type(9, "\n");
    EXPECT_TRUE(log.has("[TermBridge] Terminal: unknown sid 9"));
    b.bridge.onTerminalBytes({}); // ignored

    // Long enough for an accepted resize to have been applied.
    EXPECT_FALSE(waitUntil([] { return false; }, ResizeDebouncer::kMaximumWait + 200ms));
    // With no size in the create request the terminal has 24 rows and 80 columns.
    a.type(1, "\n");
    // Two line ends: the echo of A's newline and the printed size. Input from B would have added
    // more, and its resize would have shown as "20 50".
    ASSERT_TRUE(waitUntil([&] { return a.output(1).count("\r\n") == 2; }));
    EXPECT_EQ(a.output(1), "\r\n24 80\r\n");

    // A's resize is applied (debounced) and its input reaches the program.
    ASSERT_TRUE(a.request("terminal_resize", {{"sid", 1}, {"cols", 100}, {"rows", 30}}));
    // The size is applied only after the debounce and printed only for a line of input, so every
    // poll types another newline until the new size appears.
    ASSERT_TRUE(waitUntil([&] {
        a.type(1, "\n");
        return a.output(1).contains("30 100");
    })) << a.output(1).toStdString();

    // B takes it explicitly; now A's input is dropped.
    ASSERT_TRUE(b.request("terminal_grab", {{"reqId", 3}, {"sid", 1}, {"explicit", true}}));
    EXPECT_EQ(b.last()["data"].dump(),
              R"({"reqId":3,"sid":1,"ok":true,"holder":"phone-b","holderExplicit":true})");
    // A did not ask for anything; it learns of the new holder from the pushed list.
    EXPECT_EQ(a.last()["data"]["sessions"][0]["holder"], "phone-b");
    a.type(1, "x\n");
    EXPECT_TRUE(log.has("[TermBridge] Terminal: dropped 2 byte(s) for sid 1 from non-holder phone-a "
                        "(holder phone-b)"));

    // B goes away: its session returns to the host, implicitly, and A is told.
    a.messages.clear();
    b.messages.clear();
    // Gives back what the phone holds and ends its pushes, so B itself is not told of the change
    // it causes.
    b.bridge.dispose();
    EXPECT_EQ(session->holder(), "host");
    EXPECT_FALSE(session->holderExplicit());
    ASSERT_EQ(a.messages.size(), 1u);
    EXPECT_EQ(a.last()["data"]["sessions"][0]["holder"], "host");
    // The creation brings A a list and the disposal a "terminal_destroy"; with the list about the
    // holder that makes the three messages counted below.
    manager().createSession(80, QStringLiteral("cat"), 24);
    manager().disposeSession(session->sessionId());
    zibtest::drainEvents();
    EXPECT_TRUE(b.messages.empty()) << "a disposed bridge hears of nothing more";
    EXPECT_EQ(a.messages.size(), 3u);
}

TEST_F(TerminalBridgeTest, ASessionWhoseSidDoesNotFitAFrameByteIsNotStreamed) {
    // Asking for the sid of an unknown session id assigns one, so these names use up 1 to 255 and
    // the next session gets 256.
    for (int i = 0; i < 255; ++i) {
        manager().sidForSession(QStringLiteral("never-created-%1").arg(i));
    }
    const QString id = startSession("printf hi\nexec cat");
    ASSERT_EQ(manager().sidForSession(id), 256);
    ASSERT_TRUE(waitUntil([&] { return manager().headOffset(id) == 2; }));
    Phone& a = phone("phone-a");
    zibtest::LogMark log;
    ASSERT_TRUE(a.request("terminal_attach", {{"reqId", 1}, {"sid", 256}, {"nextOffset", 0}}));
    // The attach is answered as usual; only the replay and the live bytes are withheld.
    EXPECT_EQ(a.last()["data"]["status"], "gap");
    EXPECT_TRUE(log.has("[TermBridge] Terminal: sid 256 does not fit in a frame, its output is not sent"));
    manager().session(id)->writeBytes("more\n");
    // The session does produce output after the attach, so an empty frames list means that it was
    // held back.
    ASSERT_TRUE(waitUntil([&] { return streams[id].contains("more"); }));
    zibtest::drainEvents();
    EXPECT_TRUE(a.frames.empty()) << "sid 256 would arrive as sid 0";
}

} // namespace
