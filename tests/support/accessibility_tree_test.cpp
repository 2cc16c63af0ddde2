// The accessibility tree reader against the real accessibility bus of a
// private session bus: a small widgets program on a private Xvfb shows a
// label and buttons, and the reader must find them by text, name, role and
// state. Then against a made-up application on the same bus that answers
// with endless, circular, oversized, mistyped or no replies.

#include "tests/support/accessibility_tree.h"
#include "tests/support/fake_screen_saver.h"
#include "tests/support/wait_until.h"
#include "tests/support/x_server.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QThread>
#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

// An object reference as the accessibility protocol sends it: (so).
struct ObjectReference {
    QString busName;
    QDBusObjectPath path;
};
Q_DECLARE_METATYPE(ObjectReference)

QDBusArgument& operator<<(QDBusArgument& argument, const ObjectReference& reference) {
    argument.beginStructure();
    argument << reference.busName << reference.path;
    argument.endStructure();
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, ObjectReference& reference) {
    argument.beginStructure();
    argument >> reference.busName >> reference.path;
    argument.endStructure();
    return argument;
}

void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace zibtest {

void PrintTo(const AccessibleNode& node, std::ostream* out) {
    *out << node.busName.toStdString() << ' ' << node.path.toStdString() << " \"" << node.name.toStdString()
         << "\" (" << node.roleName.toStdString() << ") depth " << node.depth;
}

namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const QString kLabelText = QStringLiteral("ABC – DEF");
const QString kButtonText = QStringLiteral("Pair");
const QString kDisabledButtonText = QStringLiteral("Forget");

AccessibilityTree::Predicate named(const QString& name, const QString& role) {
    return [=](const AccessibleNode& node) { return node.name == name && node.roleName == role; };
}

std::string joined(const QStringList& lines) {
    return lines.join(QLatin1Char('\n')).toStdString();
}

// A desktop of the test's own: a private X server and a private session bus
// whose activated services (the accessibility bus launcher among them) see
// that X server and not the user's.
class AccessibilityTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(_server.startXvfb(800, 600)) << _server.errorString().toStdString();
        qputenv("DISPLAY", _server.display().toLocal8Bit());
        qunsetenv("WAYLAND_DISPLAY");
        _bus.emplace();
        ASSERT_FALSE(_bus->address().isEmpty()) << "dbus-daemon did not start";
    }

    void TearDown() override {
        if (_app.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(_app.processId()), SIGCONT);
            _app.terminate();
            if (!_app.waitForFinished(10000)) {
                _app.kill();
                _app.waitForFinished(10000);
            }
        }
        _bus.reset();
    }

    // Starts the widgets program with accessibility on; true once its
    // window is shown.
    bool startApp() {
        QProcessEnvironment environment = _server.environment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), _bus->address());
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        environment.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
        _app.setProcessEnvironment(environment);
        _app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _app.start(QStringLiteral(ZIB_ACCESSIBLE_LABEL_APP), {kLabelText, kButtonText, kDisabledButtonText});
        while (_app.waitForReadyRead(30000)) {
            if (_app.readAll().contains("shown")) {
                return true;
            }
        }
        return false;
    }

    QString busAddress() const { return _bus->address(); }

    XServer _server;
    std::optional<PrivateSessionBus> _bus;
    QProcess _app;
};

TEST_F(AccessibilityTreeTest, FindsTheLabelByItsTextAndTheButtonsByNameAndRole) {
    ASSERT_TRUE(startApp());
    AccessibilityTree tree(busAddress());

    const std::vector<AccessibleNode> labels = tree.waitFor(named(kLabelText, QStringLiteral("label")));
    ASSERT_EQ(labels.size(), 1u) << tree.errorString().toStdString();
    EXPECT_GT(labels.front().depth, 1) << "the label sits in the window, below the application";
    EXPECT_THAT(tree.problems(), ::testing::IsEmpty());

    const std::vector<AccessibleNode> buttons = tree.find(named(kButtonText, QStringLiteral("push button")));
    ASSERT_EQ(buttons.size(), 1u) << tree.errorString().toStdString();
    EXPECT_EQ(buttons.front().busName, labels.front().busName);
    EXPECT_NE(buttons.front().path, labels.front().path);
    // A name alone is not enough: the label's text as a button's is no match.
    EXPECT_THAT(tree.find(named(kLabelText, QStringLiteral("push button"))), ::testing::IsEmpty());

    const std::optional<qint64> process = tree.processId(labels.front().busName);
    ASSERT_TRUE(process) << tree.errorString().toStdString();
    EXPECT_EQ(*process, _app.processId());

    // Where each lies on the screen: two places of their own, where a
    // pointer would click them.
    const std::optional<QRect> label = tree.extents(labels.front());
    const std::optional<QRect> button = tree.extents(buttons.front());
    ASSERT_TRUE(label && button) << tree.errorString().toStdString();
    EXPECT_GE(label->left(), 0);
    EXPECT_GE(label->top(), 0);
    EXPECT_FALSE(label->intersects(*button));
}

TEST_F(AccessibilityTreeTest, ReadsWhetherAButtonIsEnabled) {
    ASSERT_TRUE(startApp());
    AccessibilityTree tree(busAddress());
    const auto enabled = tree.waitFor(named(kButtonText, QStringLiteral("push button")));
    const auto disabled = tree.find(named(kDisabledButtonText, QStringLiteral("push button")));
    ASSERT_EQ(enabled.size(), 1u) << tree.errorString().toStdString();
    ASSERT_EQ(disabled.size(), 1u) << tree.errorString().toStdString();

    const std::optional<QStringList> enabledStates = tree.states(enabled.front());
    ASSERT_TRUE(enabledStates) << tree.errorString().toStdString();
    const std::optional<QStringList> disabledStates = tree.states(disabled.front());
    ASSERT_TRUE(disabledStates) << tree.errorString().toStdString();
    // Bits 8 and 24 set for one and clear for the other, 30 set for both:
    // a table shifted by one would name other states.
    EXPECT_THAT(*enabledStates,
                AllOf(Contains(QStringLiteral("enabled")), Contains(QStringLiteral("sensitive")),
                      Contains(QStringLiteral("visible"))));
    EXPECT_THAT(*disabledStates,
                AllOf(Not(Contains(QStringLiteral("enabled"))), Not(Contains(QStringLiteral("sensitive"))),
                      Contains(QStringLiteral("visible"))));
}

TEST_F(AccessibilityTreeTest, ListsTheProgramAmongTheApplications) {
    AccessibilityTree tree(busAddress());
    EXPECT_THAT(tree.applications(), ::testing::IsEmpty()) << tree.errorString().toStdString();
    ASSERT_TRUE(startApp());

    const auto hasApp = [&](const std::vector<AccessibleNode>& applications) {
        for (const AccessibleNode& application : applications) {
            if (tree.processId(application.busName) == _app.processId()) {
                EXPECT_EQ(application.roleName, QStringLiteral("application"));
                EXPECT_EQ(application.depth, 0);
                return true;
            }
        }
        return false;
    };
    // The program registers itself once it has found the accessibility bus.
    EXPECT_TRUE(waitUntil([&] { return hasApp(tree.applications()); }, 30s))
        << tree.errorString().toStdString();
}

TEST_F(AccessibilityTreeTest, AStoppedProgramEndsOnlyItsOwnWalk) {
    ASSERT_TRUE(startApp());
    AccessibilityLimits limits;
    limits.callTimeout = 1s;
    AccessibilityTree tree(busAddress(), limits);
    ASSERT_EQ(tree.waitFor(named(kLabelText, QStringLiteral("label"))).size(), 1u)
        << tree.errorString().toStdString();

    ASSERT_EQ(::kill(static_cast<pid_t>(_app.processId()), SIGSTOP), 0);
    EXPECT_THAT(tree.find(named(kLabelText, QStringLiteral("label"))), ::testing::IsEmpty());
    EXPECT_THAT(joined(tree.problems()), HasSubstr("did not answer"));
    // One unanswered call ends the program's walk: the rest are not tried.
    EXPECT_EQ(tree.problems().size(), 1) << joined(tree.problems());

    ASSERT_EQ(::kill(static_cast<pid_t>(_app.processId()), SIGCONT), 0);
    EXPECT_EQ(tree.waitFor(named(kLabelText, QStringLiteral("label"))).size(), 1u)
        << tree.errorString().toStdString();
}

// An application on the accessibility bus that answers from its own thread
// with whatever its paths ask for: /kind/n. Every object is of one kind:
//   deep      one child, the next number: no end below
//   wide      100000 new children each, numbered on: no end beside
//   cycle     children: itself and the other of /cycle/0 and /cycle/1
//   mistyped  the wrong type for every answer
//   huge      a name of a million characters
//   foreign   children on other connections or on none
//   longpath  a child whose path is a hundred thousand characters long
//   silent    never answers
//   slow      like deep, each answer a tenth of a second late
// The accessibility root (/org/a11y/atspi/accessible/root) is a deep one.
class MadeUpApplication : public QDBusVirtualObject {
public:
    static constexpr int kWideChildren = 100000;
    static constexpr int kHugeTextLength = 1000000;
    static constexpr int kLongPathLength = 100000;

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QStringList parts = message.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
        const bool root = message.path() == QLatin1String("/org/a11y/atspi/accessible/root");
        const QString kind = root ? QStringLiteral("deep") : parts.value(0);
        const int number = root ? 0 : parts.value(1).toInt();
        if (kind == QLatin1String("silent")) {
            return true;
        }
        if (kind == QLatin1String("slow")) {
            QThread::msleep(100);
        }
        const QString member = message.member();
        const QString property = message.arguments().value(1).toString();
        QVariant answer;
        if (member == QLatin1String("GetChildren")) {
            answer = children(connection.baseService(), kind, number);
        } else if (member == QLatin1String("Get") && property == QLatin1String("Name")) {
            answer = QVariant::fromValue(QDBusVariant(name(kind, number)));
        } else if (member == QLatin1String("Get") && property == QLatin1String("Description")) {
            answer = QVariant::fromValue(QDBusVariant(
                kind == QLatin1String("mistyped")
                    ? QVariant::fromValue(ObjectReference{QStringLiteral(":1.1"), QDBusObjectPath("/")})
                    : QVariant(QString())));
        } else if (member == QLatin1String("GetRoleName")) {
            answer = kind == QLatin1String("mistyped") ? QVariant(7u) : QVariant(QStringLiteral("panel"));
        } else {
            connection.send(message.createErrorReply(QDBusError::UnknownMethod, member));
            return true;
        }
        connection.send(message.createReply(answer));
        return true;
    }

private:
    static QString path(const QString& kind, int number) {
        return QStringLiteral("/%1/%2").arg(kind).arg(number);
    }

    static QVariant name(const QString& kind, int number) {
        if (kind == QLatin1String("mistyped")) {
            return 42;
        }
        if (kind == QLatin1String("huge")) {
            return QString(kHugeTextLength, QLatin1Char('x'));
        }
        return QStringLiteral("%1 %2").arg(kind).arg(number);
    }

    QVariant children(const QString& self, const QString& kind, int number) {
        QList<ObjectReference> list;
        if (kind == QLatin1String("deep") || kind == QLatin1String("slow")) {
            list << ObjectReference{self, QDBusObjectPath(path(kind, number + 1))};
        } else if (kind == QLatin1String("wide")) {
            for (int i = 0; i < kWideChildren; ++i) {
                list << ObjectReference{self, QDBusObjectPath(path(kind, ++_lastWide))};
            }
        } else if (kind == QLatin1String("cycle")) {
            list << ObjectReference{self, QDBusObjectPath(path(kind, number))}
                 << ObjectReference{self, QDBusObjectPath(path(kind, 1 - number))};
        } else if (kind == QLatin1String("mistyped")) {
            return QStringList{self, path(kind, number + 1)};
        } else if (kind == QLatin1String("longpath")) {
            list << ObjectReference{self, QDBusObjectPath(QStringLiteral("/longpath/") +
                                                          QString(kLongPathLength, QLatin1Char('1')))};
        } else if (kind == QLatin1String("foreign")) {
            list << ObjectReference{QStringLiteral("org.a11y.atspi.Registry"),
                                    QDBusObjectPath("/org/a11y/atspi/accessible/root")}
                 << ObjectReference{QString(), QDBusObjectPath(path(kind, 1))}
                 << ObjectReference{QStringLiteral("no bus name!"), QDBusObjectPath(path(kind, 2))};
        }
        return QVariant::fromValue(list);
    }

    int _lastWide = 0; // numbers handed out to wide objects' children
};

// The made-up application served on a connection of its own to the
// accessibility bus, from a thread of its own: the reader's calls block the
// test's thread.
class MadeUpApplicationService {
public:
    explicit MadeUpApplicationService(const QString& address)
        : _connection(QDBusConnection::connectToBus(address, QStringLiteral("made-up-application"))) {
        qDBusRegisterMetaType<ObjectReference>();
        qDBusRegisterMetaType<QList<ObjectReference>>();
        // Registered before it moves: the connection gives it a helper
        // object that must move along. Nobody calls it before it has moved,
        // as nobody knows its name yet.
        _registered =
            _connection.registerVirtualObject(QStringLiteral("/"), &_application, QDBusConnection::SubPath);
        _application.moveToThread(&_thread);
        _thread.start();
    }
    ~MadeUpApplicationService() {
        _connection.unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
        QDBusConnection::disconnectFromBus(_connection.name());
        _thread.quit();
        _thread.wait();
    }
    MadeUpApplicationService(const MadeUpApplicationService&) = delete;
    MadeUpApplicationService& operator=(const MadeUpApplicationService&) = delete;

    bool registered() const { return _registered && _connection.isConnected(); }
    QString busName() const { return _connection.baseService(); }

    // Enters it in the registry's list of applications, as a toolkit does.
    bool embed() {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("/org/a11y/atspi/accessible/root"),
            QStringLiteral("org.a11y.atspi.Socket"), QStringLiteral("Embed"));
        call << QVariant::fromValue(
            ObjectReference{busName(), QDBusObjectPath("/org/a11y/atspi/accessible/root")});
        return _connection.call(call, QDBus::Block, 30000).type() == QDBusMessage::ReplyMessage;
    }

private:
    QDBusConnection _connection;
    QThread _thread;
    MadeUpApplication _application;
    bool _registered = false;
};

TEST_F(AccessibilityTreeTest, BoundsWhatAnApplicationSends) {
    struct Case {
        const char* root;
        std::function<void(AccessibilityLimits&)> limit;
        int nodes;           // read, -1: any number
        const char* problem; // among the problems; nullptr: none at all
        std::function<void(const std::vector<AccessibleNode>&)> check;
    };
    const auto none = [](AccessibilityLimits&) {};
    const auto nothing = [](const std::vector<AccessibleNode>&) {};
    const Case cases[] = {
        {"/deep/0", [](AccessibilityLimits& l) { l.maxDepth = 5; }, 6, "not walked below",
         [](const auto& nodes) { EXPECT_EQ(nodes.back().depth, 5); }},
        {"/deep/0", [](AccessibilityLimits& l) { l.maxNodes = 30; }, 30, "more than 30 objects", nothing},
        {"/wide/0",
         [](AccessibilityLimits& l) {
             l.maxChildrenPerNode = 20;
             l.maxNodes = 50;
         },
         50, "only the first 20 children", nothing},
        {"/cycle/0", none, 2, nullptr,
         [](const auto& nodes) {
             EXPECT_EQ(nodes[0].path, QStringLiteral("/cycle/0"));
             EXPECT_EQ(nodes[1].path, QStringLiteral("/cycle/1"));
         }},
        {"/mistyped/0", none, 1, "GetChildren with \"as\"",
         [](const auto& nodes) {
             EXPECT_EQ(nodes[0].name, QString());
             EXPECT_EQ(nodes[0].description, QString());
             EXPECT_EQ(nodes[0].roleName, QString());
         }},
        {"/huge/0", [](AccessibilityLimits& l) { l.maxTextLength = 100; }, 1, "Name cut to 100 characters",
         [](const auto& nodes) { EXPECT_EQ(nodes[0].name, QString(100, QLatin1Char('x'))); }},
        {"/foreign/0", none, 1, "another connection", nothing},
        {"/longpath/0", none, 1, "a child's path of 100010 characters", nothing},
        {"/silent/0", [](AccessibilityLimits& l) { l.callTimeout = 1s; }, 0, "did not answer", nothing},
        {"/slow/0",
         [](AccessibilityLimits& l) {
             l.walkTimeout = 1s;
             l.maxDepth = 1000000;
             l.maxNodes = 1000000;
         },
         -1, "out of time", nothing},
    };

    AccessibilityTree probe(busAddress());
    ASSERT_TRUE(probe.connect()) << probe.errorString().toStdString();
    MadeUpApplicationService service(probe.busAddress());
    ASSERT_TRUE(service.registered());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        AccessibilityLimits limits;
        c.limit(limits);
        AccessibilityTree tree(busAddress(), limits);
        const std::vector<AccessibleNode> nodes = tree.walk(service.busName(), QString::fromLatin1(c.root));
        if (c.nodes >= 0) {
            EXPECT_EQ(static_cast<int>(nodes.size()), c.nodes);
        }
        if (c.problem != nullptr) {
            EXPECT_THAT(joined(tree.problems()), HasSubstr(c.problem));
        } else {
            EXPECT_THAT(tree.problems(), ::testing::IsEmpty()) << joined(tree.problems());
        }
        if (!nodes.empty()) {
            c.check(nodes);
        }
    }
}

TEST_F(AccessibilityTreeTest, AnEndlessApplicationDoesNotHideTheOthers) {
    AccessibilityLimits limits;
    limits.maxNodes = 200;
    limits.maxDepth = 1000;
    AccessibilityTree tree(busAddress(), limits);
    ASSERT_TRUE(tree.connect()) << tree.errorString().toStdString();
    MadeUpApplicationService service(tree.busAddress());
    ASSERT_TRUE(service.registered());
    ASSERT_TRUE(service.embed());
    ASSERT_TRUE(startApp());

    EXPECT_EQ(tree.waitFor(named(kLabelText, QStringLiteral("label"))).size(), 1u)
        << tree.errorString().toStdString();
    EXPECT_THAT(joined(tree.problems()),
                HasSubstr(service.busName().toStdString() + ": more than 200 objects"));
}

} // namespace
} // namespace zibtest
