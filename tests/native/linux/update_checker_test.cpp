// The update checker and its plug-in: reading appcasts (a table of feeds),
// which feed addresses are taken, and whole checks against a loopback HTTP
// server of the test's own, with a presenter that records what the user
// would see.

#include "channels/method_channel.h"
#include "native/linux/appcast.h"
#include "native/linux/auto_update_plugin.h"
#include "native/linux/update_checker.h"
#include "tests/app/core/log_tail.h"
#include "tests/native/linux/error_answer.h"
#include "tests/support/async_test.h"

#include <QHash>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

using namespace zib;
using namespace zibtest;
using namespace std::chrono_literals;
using zib::native::AutoUpdatePlugin;
using zib::native::UpdateChecker;

namespace {

const QByteArray kNamespace = "https://zibdev.app/xml/update-feed";

// Wraps the items in a complete RSS document. It also binds the zu prefix, without which the zu:
// attributes in the items would make the XML malformed.
QByteArray feed(const QByteArray& items) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" xmlns:zu=\"" + kNamespace +
           "\"><channel><title>ZIB Host</title>" + items + "</channel></rss>";
}

// An item as a release would be listed: a title, a link and an enclosure
// carrying the version.
QByteArray release(const QByteArray& version) {
    return "<item><title>ZIB Host " + version + "</title><link>https://zibdev.app/releases/" + version +
           "</link><enclosure url=\"https://zibdev.app/zib-host_" + version +
           ".deb\" zu:shortVersionString=\"" + version + "\" type=\"application/octet-stream\"/></item>";
}

// Reads each document straight through readAppcast, with no server, so a failure here is one of
// parsing or choosing and not of fetching.
TEST(Appcast, ReadsTheNewestUsableItem) {
    struct Case {
        const char* name;
        QByteArray document;
        const char* version; // empty: an error starting with error
        const char* link;
        const char* error;
    };
    // Versions 1.0.0 up to 1.0.999 fill the item limit exactly. The case that uses them puts 9.9.9
    // and broken markup behind them: neither may count, so the answer stays 1.0.999 and there is
    // no XML error.
    QByteArray thousand;
    for (int i = 0; i < native::kMaxAppcastItems; ++i) {
        thousand += release("1.0." + QByteArray::number(i));
    }
    // The address before the padding already takes 19 characters, so the whole link is 19 over the
    // limit.
    const QByteArray longLink = "https://zibdev.app/" + QByteArray(native::kMaxAppcastLinkLength, 'a');
    // Versions compare part by part as numbers, so 1.10.0 beats 1.9.5, and missing parts count as
    // zero, so 1.3 equals 1.3.0 and the earlier item wins. An item that lacks a usable link or
    // version is passed over without failing the feed. In the entity case each of b to e repeats
    // the one before ten times, so the short title would grow to ten thousand copies of a; the
    // reader must answer with an error instead.
    const Case cases[] = {
        {"newest by number, not text", feed(release("1.2.0") + release("1.10.0") + release("1.9.5")),
         "1.10.0", "https://zibdev.app/releases/1.10.0", ""},
        {"the first of equal versions",
         feed("<item><link>https://a.test/</link><enclosure zu:version=\"1.3\"/></item>" + release("1.3.0")),
         "1.3", "https://a.test/", ""},
        {"shortVersionString before version",
         feed("<item><link>https://a.test/</link><enclosure zu:version=\"4567\" "
              "zu:shortVersionString=\"1.3.0\"/></item>"),
         "1.3.0", "https://a.test/", ""},
        {"version in no namespace",
         feed("<item><link>https://a.test/</link><enclosure version=\"2.0\"/></item>"), "2.0",
         "https://a.test/", ""},
        {"version when shortVersionString is not dotted",
         feed("<item><link>https://a.test/</link><enclosure zu:version=\"2.1\" "
              "zu:shortVersionString=\"2.1 beta\"/></item>"),
         "2.1", "https://a.test/", ""},
        {"the title's version",
         feed("<item><title>Release 3.4.5 (stable)</title><link>https://a.test/</link>"
              "</item>"),
         "3.4.5", "https://a.test/", ""},
        {"the enclosure's url without a link",
         feed("<item><title>1.5</title><enclosure url=\"https://a.test/z.deb\"/></item>"), "1.5",
         "https://a.test/z.deb", ""},
        {"the enclosure's url instead of a script link",
         feed("<item><title>1.5</title><link>javascript:alert(1)</link>"
              "<enclosure url=\"https://a.test/z.deb\"/></item>"),
         "1.5", "https://a.test/z.deb", ""},
        {"items without a web link are skipped",
         feed("<item><title>9.0</title><link>file:///etc/passwd</link></item>"
              "<item><title>8.0</title><link>/relative</link></item>" +
              release("1.1")),
         "1.1", "https://zibdev.app/releases/1.1", ""},
        {"a namespaced link element is not the link",
         feed("<item><title>9.0</title><atom:link xmlns:atom=\"http://www.w3.org/2005/Atom\">https://a.test/"
              "</atom:link></item>" +
              release("1.1")),
         "1.1", "https://zibdev.app/releases/1.1", ""},
        {"items without a dotted version are skipped",
         feed("<item><title>Nightly</title><link>https://a.test/</link>"
              "<enclosure zu:shortVersionString=\"1.3.0-beta\"/></item>"
              "<item><title>1234567890.1</title><link>https://a.test/</link></item>"
              "<item><title>1.2.3.4.5.6.7.8.9</title><link>https://a.test/</link></item>" +
              release("1.1")),
         "1.1", "https://zibdev.app/releases/1.1", ""},
        {"an overlong link is not taken",
         feed("<item><title>9.0</title><link>" + longLink + "</link></item>" + release("1.1")), "1.1",
         "https://zibdev.app/releases/1.1", ""},
        {"items past the limit are not read", feed(thousand + release("9.9.9") + "<broken"), "1.0.999",
         "https://zibdev.app/releases/1.0.999", ""},
        {"not XML", "this is not a feed", "", "", "The update feed is not valid XML: "},
        {"cut short", feed(release("1.1")).chopped(30), "", "", "The update feed is not valid XML: "},
        {"not RSS", "<html><body><item>1.0</item></body></html>", "", "",
         "The update feed is not an RSS feed"},
        {"no items", feed(""), "", "", "The update feed lists no version with a link"},
        {"entity expansion",
         "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaa\">"
         "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;"
         "&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;"
         "&d;&d;&d;&d;&d;\">]><rss><channel><item><title>&e;</title></item></channel></rss>",
         "", "", "The update feed is not valid XML: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const native::AppcastReading reading = native::readAppcast(c.document);
        // An empty expected version marks a case that must fail. The ASSERT guards the
        // dereferences below it and ends the whole test at the first case that yields nothing.
        if (*c.version != '\0') {
            ASSERT_TRUE(reading.newest) << reading.error.toStdString();
            EXPECT_EQ(reading.newest->versionText, QString::fromLatin1(c.version));
            EXPECT_EQ(reading.newest->link, QUrl(QString::fromLatin1(c.link)));
        } else {
            EXPECT_FALSE(reading.newest);
            // Only the start is compared, because the XML errors go on with the parser's own
            // words.
            EXPECT_TRUE(reading.error.startsWith(QString::fromLatin1(c.error)))
                << reading.error.toStdString();
        }
    }
}

TEST(UpdateFeedAddress, OnlyHttpsOrThisMachine) {
    struct Case {
        const char* url;
        bool taken;
    };
    const Case cases[] = {
        {"https://zibdev.app/appcast.xml", true},
        {"HTTPS://ZIBDEV.APP/appcast.xml", true},
        {"http://127.0.0.1:8080/appcast.xml", true},
        {"http://localhost/appcast.xml", true},
        {"http://zibdev.app/appcast.xml", false},
        {"http://127.0.0.2/appcast.xml", false},
        {"http://localhost.zibdev.app/appcast.xml", false},
        {"ftp://zibdev.app/appcast.xml", false},
        {"file:///tmp/appcast.xml", false},
        {"/appcast.xml", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // feedUrlProblem gives back a problem or nothing, so an address is taken when the result
        // is empty.
        EXPECT_EQ(!UpdateChecker::feedUrlProblem(QUrl(QString::fromLatin1(c.url))), c.taken);
    }
}

// An HTTP server on loopback that answers each path as the test set it, and
// holds requests for paths it has no answer for.
class FeedServer {
public:
    // Each argument has a default because QHash's operator[] first creates an empty Response and
    // only then is one assigned to it. The constructor is not explicit, so the tables can write
    // {404, "missing"}.
    struct Response {
        Response(int status = 200, QByteArray body = {}, bool announceLength = true, QByteArray headers = {})
            : status(status)
            , body(std::move(body))
            , announceLength(announceLength)
            , headers(std::move(headers)) {}

        int status;
        QByteArray body;
        bool announceLength; // false: the body ends when the connection closes
        QByteArray headers;  // extra header lines, each ending in CRLF
    };

    // No port is given, so the system picks a free one and url() reads it back; test runs side by
    // side don't collide.
    FeedServer() {
        EXPECT_TRUE(_server.listen(QHostAddress::LocalHost));
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
            // One signal can stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket* socket = _server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { receive(socket); });
                // Sockets delete themselves once the client has gone, which is why _held keeps
                // guarded pointers and not plain ones.
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    QString url(const QString& path = QStringLiteral("/appcast.xml")) const {
        return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort()) + path;
    }

    // Answers the held requests with the answers set now.
    void release() {
        // The list is emptied before the first answer goes out, so no request is answered twice. A
        // path that still has no answer set gets a default Response, which is status 200 with an
        // empty body.
        for (auto& [socket, path] : std::exchange(_held, {})) {
            // Null when the client gave up and its socket was deleted while the request was held.
            if (socket) {
                answer(socket, path);
            }
        }
    }

    QHash<QByteArray, Response> responses;
    // In order of arrival and with repeats, so the size tells how often the checker really read a
    // feed.
    QList<QByteArray> requests; // the paths asked for

private:
    // A request head may arrive in several pieces. The bytes are gathered per socket until the
    // blank line that ends the head, and a call before that just returns.
    void receive(QTcpSocket* socket) {
        QByteArray& buffer = _buffers[socket];
        buffer += socket->readAll();
        if (!buffer.contains("\r\n\r\n")) {
            return;
        }
        // In "GET /appcast.xml HTTP/1.1" the second word is the path. It must be copied out before
        // the next line, which destroys the entry that buffer refers to.
        const QByteArray path = buffer.split(' ').value(1);
        _buffers.remove(socket);
        requests << path;
        // Whether to answer or hold is settled when the request arrives. Setting an answer later
        // does nothing for a held request until release() is called.
        if (responses.contains(path)) {
            answer(socket, path);
        } else {
            _held.push_back({socket, path});
        }
    }

    void answer(QTcpSocket* socket, const QByteArray& path) {
        const Response& response = responses.value(path);
        QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " X\r\n" + response.headers +
                          "Content-Type: application/rss+xml\r\nConnection: close\r\n";
        // Without a length the client learns the size only as bytes come in, which lets a test
        // tell a limit on the announced size from a limit on the received size.
        if (response.announceLength) {
            head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
        }
        socket->write(head + "\r\n" + response.body);
        // Qt sends what is still waiting to be written before it closes the connection, so the
        // body is not cut off.
        socket->disconnectFromHost();
    }

    QTcpServer _server;
    QHash<QTcpSocket*, QByteArray> _buffers;
    std::vector<std::pair<QPointer<QTcpSocket>, QByteArray>> _held;
};

// What the user would have been shown, one line per dialog.
class RecordingPresenter : public native::UpdatePresenter {
public:
    // The checker owns the presenter, so the fixture cannot read it directly. Both hold the same
    // list instead, and the fixture sees each dialog there.
    explicit RecordingPresenter(std::shared_ptr<QStringList> shown)
        : _shown(std::move(shown)) {}

    void showUpdateAvailable(const native::UpdateOffer& offer) override {
        *_shown << QStringLiteral("offer %1 over %2 at %3")
                       .arg(offer.version, offer.currentVersion, offer.link.toString());
    }
    void showUpToDate(const QString& currentVersion) override {
        *_shown << QStringLiteral("up to date at ") + currentVersion;
    }
    void showCheckFailed(const QString& reason) override { *_shown << QStringLiteral("failed: ") + reason; }

private:
    std::shared_ptr<QStringList> _shown;
};

// The version the checker believes is running; each offer in these tests is judged against it.
const QString kRunning = QStringLiteral("1.2.0");

class UpdateCheckerTest : public ::testing::Test {
protected:
    UpdateCheckerTest() { install(UpdateChecker::kCheckTimeout); }
    // The plug-in goes first, and then the events it left behind run, while the server and the
    // list of dialogs still exist. Members are destroyed only after this body ends.
    ~UpdateCheckerTest() override {
        ChannelRegistry::shared().clear();
        drainEvents();
    }

    // Puts a new checker with the given timeout in place of the registered one. The new one has no
    // feed, so a test that calls this must call useServer() after it, not before.
    void install(std::chrono::milliseconds timeout) {
        ChannelRegistry::shared().clear();
        shown->clear();
        AutoUpdatePlugin::registerWith(
            ChannelRegistry::shared(),
            std::make_shared<UpdateChecker>(std::make_unique<RecordingPresenter>(shown), kRunning, timeout));
    }
    // Calls through the method channel, so argument checks and error codes are exercised as well
    // as the checker. It returns without waiting, which lets a test have several checks under way;
    // call() is the waiting form.
    Future<ChannelValue> start(const char* method, ChannelValue arguments) {
        const MethodChannel channel(AutoUpdatePlugin::kChannelName);
        return spawn(channel.invokeMethod(QString::fromLatin1(method), std::move(arguments)));
    }
    ChannelValue call(const char* method, ChannelValue arguments) {
        return await(start(method, std::move(arguments)));
    }
    ChannelValue check(bool inBackground) {
        return call("checkForUpdates", {{"inBackground", inBackground}});
    }
    // The reason of a failed check.
    QString failure(bool inBackground) {
        const PlatformException error = errorAnswer([&] { check(inBackground); });
        EXPECT_EQ(error.code, QStringLiteral("CHECK_FAILED"));
        return error.message;
    }
    // Only sets the answer for later requests. Together with release() it also decides what a held
    // request for the same path gets.
    void serve(const QByteArray& body) { server.responses["/appcast.xml"] = {200, body}; }
    void useServer() { call("setFeedURL", {{"url", server.url().toStdString()}}); }

    LogTail log;
    FeedServer server;
    std::shared_ptr<QStringList> shown = std::make_shared<QStringList>();
};

TEST_F(UpdateCheckerTest, ForegroundChecksShowTheResult) {
    struct Case {
        const char* feedVersion;
        bool newer;
        QString shown;
    };
    const Case cases[] = {
        {"1.3.0", true, "offer 1.3.0 over 1.2.0 at https://zibdev.app/releases/1.3.0"},
        {"1.10", true, "offer 1.10 over 1.2.0 at https://zibdev.app/releases/1.10"},
        {"1.2.0.1", true, "offer 1.2.0.1 over 1.2.0 at https://zibdev.app/releases/1.2.0.1"},
        {"1.2.0", false, "up to date at 1.2.0"},
        {"1.2", false, "up to date at 1.2.0"},
        {"1.1.9", false, "up to date at 1.2.0"},
    };
    useServer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.feedVersion);
        shown->clear();
        // An older release stands first, so taking the first item instead of the newest would fail
        // each case.
        serve(feed(release("0.9") + release(c.feedVersion)));
        EXPECT_EQ(check(false), ChannelValue({{"updateAvailable", c.newer}, {"version", c.feedVersion}}));
        EXPECT_EQ(*shown, QStringList{c.shown});
    }
    // One request for each case: a finished check leaves no feed behind that the next one could
    // reuse.
    EXPECT_EQ(server.requests.size(), qsizetype(std::size(cases)));
}

TEST_F(UpdateCheckerTest, BackgroundChecksShowEachNewVersionOnce) {
    useServer();
    serve(feed(release("1.2.0")));
    check(true);
    serve("<rss");
    // A background failure still reaches the caller as an error, but the user sees no dialog for
    // it or for being up to date.
    EXPECT_FALSE(failure(true).isEmpty());
    EXPECT_TRUE(shown->isEmpty());

    serve(feed(release("1.3.0")));
    check(true);
    check(true);
    // Spelled differently but equal to 1.3.0, which was already shown, so it must not bring up a
    // second offer.
    serve(feed(release("1.3")));
    check(true);
    EXPECT_EQ(*shown, QStringList{"offer 1.3.0 over 1.2.0 at https://zibdev.app/releases/1.3.0"});

    // A newer one again, and the user's own check shows it whatever was shown.
    serve(feed(release("1.4.0")));
    check(true);
    check(false);
    // One offer for 1.3.0, one for 1.4.0 from the background check, and a second for 1.4.0 from
    // the user's own check.
    EXPECT_EQ(shown->size(), 3);
    EXPECT_EQ(shown->back(), "offer 1.4.0 over 1.2.0 at https://zibdev.app/releases/1.4.0");
    EXPECT_TRUE(log.waitFor(QStringLiteral("UpdateChecker"),
                            QStringLiteral("Version 1.4.0 is available (running 1.2.0)")));
}

TEST_F(UpdateCheckerTest, FailedChecksSayWhy) {
    struct Case {
        const char* name;
        FeedServer::Response response;
        QString reason; // the start of it
    };
    // The feed in front is well-formed and trailing spaces are allowed in XML, so only the size
    // can make this fail. It exceeds the limit by the length of the feed itself.
    const QByteArray oversized = feed(release("1.3.0")) + QByteArray(UpdateChecker::kMaxFeedBytes, ' ');
    // The two oversized cases differ only in whether a Content-Length is sent: one can be refused
    // from the head, the other only while reading. The redirect leads to an address that would
    // also be refused as a feed, and the message names that address.
    const Case cases[] = {
        {"malformed", {200, "<rss><channel><item>"}, "The update feed is not valid XML: "},
        {"not a feed", {200, "<html>Sign in</html>"}, "The update feed is not an RSS feed"},
        {"no release", {200, feed("")}, "The update feed lists no version with a link"},
        {"not found", {404, "missing"}, "The update feed answered HTTP 404"},
        {"announced over the limit", {200, oversized, true}, "The update feed is larger than 1 MiB"},
        {"streamed over the limit", {200, oversized, false}, "The update feed is larger than 1 MiB"},
        {"redirected away",
         {302, "", true, "Location: http://127.0.0.2:1/appcast.xml\r\n"},
         "The update feed redirected to a refused address: Update feeds must use https: "
         "http://127.0.0.2:1/appcast.xml"},
    };
    useServer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shown->clear();
        server.responses["/appcast.xml"] = c.response;
        const QString reason = failure(false);
        EXPECT_TRUE(reason.startsWith(c.reason)) << reason.toStdString();
        // The user and the caller must be given the same reason, word for word.
        EXPECT_EQ(*shown, QStringList{"failed: " + reason});
    }
}

TEST_F(UpdateCheckerTest, FollowsARedirectToAnAllowedAddress) {
    server.responses["/old.xml"] = {301, "", true, "Location: " + server.url().toUtf8() + "\r\n"};
    serve(feed(release("1.3.0")));
    call("setFeedURL", {{"url", server.url(QStringLiteral("/old.xml")).toStdString()}});

    EXPECT_EQ(check(false)["updateAvailable"], true);
    EXPECT_EQ(server.requests, (QList<QByteArray>{"/old.xml", "/appcast.xml"}));
}

TEST_F(UpdateCheckerTest, AFeedNobodyServesSaysSo) {
    QTcpServer closed; // a loopback port that is free once this closes
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    // Read before closing, since a server that is not listening reports port 0.
    const quint16 port = closed.serverPort();
    closed.close();
    call("setFeedURL", {{"url", QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(port).toStdString()}});

    const QString reason = failure(false);
    EXPECT_TRUE(reason.startsWith("Could not read the update feed: ")) << reason.toStdString();
}

TEST_F(UpdateCheckerTest, AFeedThatNeverAnswersTimesOut) {
    install(200ms); // the server never answers, so no machine is too slow for this
    // Has to follow install(), which put in a checker without a feed. No answer is set for the
    // path, so the server takes the request and holds it.
    useServer();

    EXPECT_EQ(failure(false), QStringLiteral("The update feed did not answer in time"));
    // A timeout ends the check; the feed is not asked for again.
    EXPECT_EQ(server.requests.size(), 1);
}

// A check that starts while a feed is being read joins that read. The path has no answer at first,
// so the server holds the first request and keeps the read open for as long as the test needs.
TEST_F(UpdateCheckerTest, ChecksAtOnceShareOneRead) {
    useServer();
    Future<ChannelValue> background = start("checkForUpdates", {{"inBackground", true}});
    // The first request must have arrived before the other checks start, or the test would not
    // show that they joined a read already under way.
    ASSERT_TRUE(waitUntil([&] { return server.requests.size() == 1; }));
    Future<ChannelValue> foreground = start("checkForUpdates", {{"inBackground", false}});
    Future<ChannelValue> another = start("checkForUpdates", {{"inBackground", true}});
    // Gives a second request the chance to arrive, so that the count below means something.
    drainEvents();
    EXPECT_EQ(server.requests.size(), 1);
    EXPECT_FALSE(background.isCompleted() || foreground.isCompleted() || another.isCompleted());

    // The answer has to be set before release(), which sends whatever is set at that moment.
    serve(feed(release("1.2.0")));
    server.release();
    const ChannelValue upToDate = {{"updateAvailable", false}, {"version", "1.2.0"}};
    EXPECT_EQ(await(background), upToDate);
    EXPECT_EQ(await(foreground), upToDate);
    EXPECT_EQ(await(another), upToDate);
    // Joined by the user's check, the one read shows its result once.
    EXPECT_EQ(*shown, QStringList{"up to date at 1.2.0"});

    // Sharing lasts only as long as the read: a later check asks the server again.
    check(false);
    EXPECT_EQ(server.requests.size(), 2);
}

TEST_F(UpdateCheckerTest, ScheduledChecksRunInTheBackground) {
    useServer();
    serve(feed(release("2.0")));
    // One second is the shortest interval accepted. No check is called for here, so the offer can
    // come only from the schedule. Should the timer fire again before the comparison, the list
    // still holds one line, because background checks show a version once.
    call("setScheduledCheckInterval", {{"seconds", 1}});

    ASSERT_TRUE(waitUntil([&] { return !shown->isEmpty(); }));
    EXPECT_EQ(*shown, QStringList{"offer 2.0 over 1.2.0 at https://zibdev.app/releases/2.0"});
}

TEST_F(UpdateCheckerTest, WithoutAFeedNothingIsRead) {
    // The user's own check reports the absence of a feed in a dialog as well, and does so before
    // anything goes over the network.
    EXPECT_EQ(failure(false), QStringLiteral("No update feed is set"));
    EXPECT_EQ(*shown, QStringList{"failed: No update feed is set"});
    EXPECT_TRUE(server.requests.isEmpty());
}

TEST_F(UpdateCheckerTest, RefusesFeedsThatAreNotHttpsAndMalformedArguments) {
    struct Case {
        const char* method;
        ChannelValue arguments;
        const char* code;
        const char* message;
    };
    // Types are strict: 86400.0 and "86400" are no int, and 0 is no bool. The longest interval,
    // 2073600 seconds, is 24 times 86400, and one second more is refused. An address that cannot
    // be parsed, like the host with a space, gets a message that does not repeat it.
    const Case cases[] = {
        {"setFeedURL",
         {{"url", "http://zibdev.app/appcast.xml"}},
         "INVALID_FEED_URL",
         "Update feeds must use https: http://zibdev.app/appcast.xml"},
        {"setFeedURL",
         {{"url", "file:///tmp/appcast.xml"}},
         "INVALID_FEED_URL",
         "Not an absolute web address: file:///tmp/appcast.xml"},
        {"setFeedURL", {{"url", "https://zib dev.app/"}}, "INVALID_FEED_URL", "Not a valid web address"},
        {"setFeedURL", {{"url", 1}}, "INVALID_ARGS", "Expected 'url' text"},
        {"setFeedURL", "https://zibdev.app/appcast.xml", "INVALID_ARGS", "Expected 'url' text"},
        {"setScheduledCheckInterval",
         {{"seconds", 0}},
         "INVALID_ARGS",
         "Expected 'seconds' int from 1 to 2073600"},
        {"setScheduledCheckInterval",
         {{"seconds", -86400}},
         "INVALID_ARGS",
         "Expected 'seconds' int from 1 to 2073600"},
        {"setScheduledCheckInterval",
         {{"seconds", 2073601}},
         "INVALID_ARGS",
         "Expected 'seconds' int from 1 to 2073600"},
        {"setScheduledCheckInterval",
         {{"seconds", 86400.0}},
         "INVALID_ARGS",
         "Expected 'seconds' int from 1 to 2073600"},
        {"setScheduledCheckInterval",
         {{"seconds", "86400"}},
         "INVALID_ARGS",
         "Expected 'seconds' int from 1 to 2073600"},
        {"checkForUpdates", nullptr, "INVALID_ARGS", "Expected 'inBackground' bool"},
        {"checkForUpdates", {{"inBackground", 0}}, "INVALID_ARGS", "Expected 'inBackground' bool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.arguments.dump());
        const PlatformException error = errorAnswer([&] { call(c.method, c.arguments); });
        EXPECT_EQ(error.code, QString::fromLatin1(c.code));
        EXPECT_EQ(error.message, QString::fromLatin1(c.message));
        // The error carries the arguments back unchanged, whatever their shape.
        EXPECT_EQ(error.details, c.arguments);
    }
    EXPECT_THROW(call("installUpdate", nullptr), MethodNotImplementedException);
    // The refused feed was not taken.
    EXPECT_EQ(failure(false), QStringLiteral("No update feed is set"));
    EXPECT_TRUE(server.requests.isEmpty());
}

} // namespace
