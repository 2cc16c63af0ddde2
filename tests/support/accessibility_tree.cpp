/*
 * Reads other programs' accessibility trees with blocking D-Bus calls. connect() asks the session
 * bus for the accessibility bus's address and keeps a connection to it; the queries that need it
 * open it on demand. An application query lists the registry's children, then reads each
 * application from its root, and messages on the accessibility bus go out through call(). Failures
 * are noted with problem() and come back as nullopt or a shorter result. call() sets _unanswered
 * when a program stays silent or time is up, read() and walkTree() stop on it, and it is reset
 * before each application.
 */
#include "tests/support/accessibility_tree.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QSet>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <utility>

namespace zibtest {
namespace {

using std::chrono::milliseconds;

const QString kAccessibleInterface = QStringLiteral("org.a11y.atspi.Accessible");
const QString kRegistryService = QStringLiteral("org.a11y.atspi.Registry");
const QString kRootPath = QStringLiteral("/org/a11y/atspi/accessible/root");
// call() takes these two errors as silence and sets _unanswered; other errors count as answers and
// let a walk go on.
const QString kNoReply = QStringLiteral("org.freedesktop.DBus.Error.NoReply");
const QString kTimedOut = QStringLiteral("org.freedesktop.DBus.Error.Timeout");

// A bus address is a short line; the launcher's are about a hundred characters.
constexpr qsizetype kMaxAddressLength = 4096;
// The protocol's own limit on bus names.
constexpr qsizetype kMaxBusNameLength = 255;
// The state set is two 32-bit words.
constexpr int kStateWords = 2;
// How long waitFor() lets the event loop run between two walks.
constexpr milliseconds kPollInterval{200};

// The accessibility protocol's states, by bit number in the state set.
constexpr const char* kStateNames[] = {
    "invalid",         "active",
    "armed",           "busy",
    "checked",         "collapsed",
    "defunct",         "editable",
    "enabled",         "expandable",
    "expanded",        "focusable",
    "focused",         "has-tooltip",
    "horizontal",      "iconified",
    "modal",           "multi-line",
    "multiselectable", "opaque",
    "pressed",         "resizable",
    "selectable",      "selected",
    "sensitive",       "showing",
    "single-line",     "stale",
    "transient",       "vertical",
    "visible",         "manages-descendants",
    "indeterminate",   "required",
    "truncated",       "animated",
    "invalid-entry",   "supports-autocompletion",
    "selectable-text", "is-default",
    "visited",         "checkable",
    "has-popup",       "read-only",
};

// Gives each tree its own connection name. QtDBus shares connections by name, so with one name for
// two trees the destructor of the first would disconnect the second.
std::atomic<int> gConnectionCount{0};

// A unique ":1.42" or well-known "org.a11y.atspi.Registry" name, as far as
// a call needs: anything else an application claims is not called.
bool isBusName(const QString& name) {
    if (name.isEmpty() || name.size() > kMaxBusNameLength) {
        return false;
    }
    // The ranges are spelled out because QChar's own letter and digit tests also accept characters
    // outside ASCII.
    return std::all_of(name.cbegin(), name.cend(), [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
               c == u'_' || c == u'-' || c == u'.' || c == u':';
    });
}

// The first argument of a reply whose signature is signature, as QtDBus
// hands over containers it has no type for. Const: only the const overloads
// of beginArray(), beginStructure() and endArray() read.
std::optional<QDBusArgument> containerArgument(const QDBusMessage& reply, const QString& signature) {
    // The signature covers the whole message, so a container followed by another argument does not
    // match. The count makes constFirst() valid.
    if (reply.signature() != signature || reply.arguments().size() != 1) {
        return std::nullopt;
    }
    const QVariant& value = reply.arguments().constFirst();
    if (value.metaType() != QMetaType::fromType<QDBusArgument>()) {
        return std::nullopt;
    }
    auto argument = qvariant_cast<QDBusArgument>(value);
    // currentSignature() describes the element at the read position, so a match means that reading
    // starts at the container itself.
    if (argument.currentSignature() != signature) {
        return std::nullopt;
    }
    return argument;
}

// Rounds down: with 0.9 ms left this gives 0, which call() refuses as out of time.
milliseconds remaining(const QDeadlineTimer& deadline) {
    return std::chrono::duration_cast<milliseconds>(deadline.remainingTimeAsDuration());
}

} // namespace

// Opens nothing: the first connect() does, so a tree can be made before its bus is up.
AccessibilityTree::AccessibilityTree(QString sessionBusAddress, AccessibilityLimits limits)
    : _sessionBusAddress(std::move(sessionBusAddress))
    , _limits(limits)
    , _connectionName(QStringLiteral("zibtest-accessibility-%1").arg(gConnectionCount.fetch_add(1))) {}

AccessibilityTree::~AccessibilityTree() {
    if (_bus) {
        // QtDBus closes a connection only once its last handle is gone, so the own handle goes
        // first.
        _bus.reset();
        QDBusConnection::disconnectFromBus(_connectionName);
    }
}

bool AccessibilityTree::connect() {
    if (_bus && _bus->isConnected()) {
        return true;
    }
    if (_bus) {
        // The bus went away (its launcher ended with the session bus): a
        // new one may be there now, under the same connection name.
        _bus.reset();
        // If the new attempt below fails, busAddress() must not go on naming the dead bus.
        _busAddress.clear();
        // Without this, connectToBus() would find the old connection under the name and hand it
        // back.
        QDBusConnection::disconnectFromBus(_connectionName);
    }
    const QString sessionName = _connectionName + QStringLiteral("-session");
    QDBusMessage reply;
    {
        // The inner block ends this handle before disconnectFromBus() below, so that the session
        // connection really closes; it is needed for this one question only.
        QDBusConnection session = QDBusConnection::connectToBus(_sessionBusAddress, sessionName);
        if (!session.isConnected()) {
            problem(QStringLiteral("cannot connect to the session bus at %1: %2")
                        .arg(_sessionBusAddress, session.lastError().message()));
            QDBusConnection::disconnectFromBus(sessionName);
            return false;
        }
        // The launcher is started by activation and starts the bus's daemon
        // on this first call: it gets the longer time of a program's start.
        reply = session.call(
            QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                           QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")),
            QDBus::Block, static_cast<int>(_limits.busStartTimeout.count()));
    }
    QDBusConnection::disconnectFromBus(sessionName);
    // An error reply can carry its message as a single string and so pass this test too; that is
    // why the reply's type is checked separately below.
    const QString address = reply.signature() == QLatin1String("s") && reply.arguments().size() == 1
                                ? reply.arguments().constFirst().toString()
                                : QString();
    if (reply.type() != QDBusMessage::ReplyMessage || address.isEmpty() ||
        address.size() > kMaxAddressLength) {
        problem(QStringLiteral("the session bus names no accessibility bus (org.a11y.Bus GetAddress): %1")
                    .arg(reply.type() == QDBusMessage::ErrorMessage ? cut(reply.errorMessage())
                                                                    : QStringLiteral("no usable address")));
        return false;
    }
    QDBusConnection bus = QDBusConnection::connectToBus(address, _connectionName);
    if (!bus.isConnected()) {
        problem(QStringLiteral("cannot connect to the accessibility bus at %1: %2")
                    .arg(address, bus.lastError().message()));
        // Frees the name, so that a later connect() opens a new connection instead of getting the
        // failed one.
        QDBusConnection::disconnectFromBus(_connectionName);
        return false;
    }
    // Set only after success and together with the address: where _bus has a value, call() may use
    // it.
    _bus = bus;
    _busAddress = address;
    return true;
}

QString AccessibilityTree::busAddress() const {
    return _busAddress;
}

std::vector<AccessibleNode> AccessibilityTree::applications() {
    _problems.clear();
    std::vector<AccessibleNode> result;
    for (const Reference& application : applicationReferences()) {
        // One silent application must not end the reading of the next, so both the flag and the
        // deadline start afresh. With the default limits an application that never answers costs
        // one call of 3000 ms, since read() gives up after the first.
        _unanswered = false;
        const QDeadlineTimer deadline(_limits.walkTimeout);
        if (std::optional<AccessibleNode> node = read(application, 0, deadline)) {
            result.push_back(std::move(*node));
        }
    }
    return result;
}

std::vector<AccessibleNode> AccessibilityTree::walk(const QString& busName, const QString& path) {
    _problems.clear();
    std::vector<AccessibleNode> result;
    // walkTree() does not connect by itself, and call() dereferences _bus.
    if (connect()) {
        walkTree({busName, path}, [&](const AccessibleNode& node) { result.push_back(node); });
    }
    return result;
}

std::vector<AccessibleNode> AccessibilityTree::find(const Predicate& predicate) {
    _problems.clear();
    std::vector<AccessibleNode> result;
    for (const Reference& application : applicationReferences()) {
        // The predicate runs in the middle of the walk, between two calls. It must not query this
        // same tree: states(), for example, clears _problems and resets _unanswered, which the
        // walk is using.
        walkTree(application, [&](const AccessibleNode& node) {
            if (predicate(node)) {
                result.push_back(node);
            }
        });
    }
    return result;
}

std::vector<AccessibleNode> AccessibilityTree::waitFor(const Predicate& predicate, milliseconds timeout) {
    // The deadline is looked at only between two rounds. A find() that has begun runs to its end,
    // so the wait can outlast timeout, and a timeout of 0 still searches once. As find() clears
    // the problems, those left at the end belong to the last round.
    const QDeadlineTimer deadline(timeout);
    while (true) {
        std::vector<AccessibleNode> found = find(predicate);
        if (!found.empty() || deadline.hasExpired()) {
            return found;
        }
        // The test's own processes and sockets go on meanwhile.
        QEventLoop loop;
        // The pause shrinks to the time left: with 50 ms to go it lasts 50 ms, not 200, and one
        // last find() follows before the loop gives up.
        QTimer::singleShot(std::min(kPollInterval, remaining(deadline)), &loop, &QEventLoop::quit);
        loop.exec();
    }
}

std::optional<QStringList> AccessibilityTree::states(const AccessibleNode& node) {
    _problems.clear();
    _unanswered = false;
    if (!connect()) {
        return std::nullopt;
    }
    const std::optional<QDBusMessage> reply = call({node.busName, node.path}, kAccessibleInterface,
                                                   QStringLiteral("GetState"), {}, _limits.callTimeout);
    if (!reply) {
        return std::nullopt;
    }
    // An empty array is a valid answer and leads to an empty list; nullopt is kept for an object
    // that gave no state set.
    const std::optional<QDBusArgument> argument = containerArgument(*reply, QStringLiteral("au"));
    if (!argument) {
        problem(QStringLiteral("%1 %2 answered GetState with \"%3\", not a state set")
                    .arg(node.busName, node.path, cut(reply->signature())));
        return std::nullopt;
    }
    QStringList names;
    argument->beginArray();
    // A shorter array yields the states of the words it has, and words beyond the second are
    // ignored.
    for (int word = 0; word < kStateWords && !argument->atEnd(); ++word) {
        uint bits = 0;
        *argument >> bits;
        for (int bit = 0; bit < 32; ++bit) {
            // Bits count on across the words: bit 9 of the second word is 1 * 32 + 9 = 41,
            // "checkable". The table ends at 43, so bits 44 to 63 are dropped.
            const auto index = static_cast<std::size_t>(word * 32 + bit);
            if ((bits & (1u << bit)) != 0 && index < std::size(kStateNames)) {
                names << QString::fromLatin1(kStateNames[index]);
            }
        }
    }
    argument->endArray();
    return names;
}

std::optional<QRect> AccessibilityTree::extents(const AccessibleNode& node) {
    _problems.clear();
    _unanswered = false;
    if (!connect()) {
        return std::nullopt;
    }
    // Must be a uint: QtDBus derives the type on the wire from the QVariant's type, and an int
    // would go out as "i" instead of "u".
    constexpr uint kScreenCoordinates = 0;
    const std::optional<QDBusMessage> reply =
        call({node.busName, node.path}, QStringLiteral("org.a11y.atspi.Component"),
             QStringLiteral("GetExtents"), {QVariant::fromValue(kScreenCoordinates)}, _limits.callTimeout);
    if (!reply) {
        return std::nullopt;
    }
    const std::optional<QDBusArgument> argument = containerArgument(*reply, QStringLiteral("(iiii)"));
    if (!argument) {
        problem(QStringLiteral("%1 %2 answered GetExtents with \"%3\", not a rectangle")
                    .arg(node.busName, node.path, cut(reply->signature())));
        return std::nullopt;
    }
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    argument->beginStructure();
    *argument >> x >> y >> width >> height;
    argument->endStructure();
    constexpr int kLargestScreen = 1 << 15;
    // Sizes from 1 to 32768 pass, as do positions from -32768 to 32768; a negative position can
    // lie on a screen partly out of view. A returned rectangle is therefore never empty.
    if (width <= 0 || height <= 0 || width > kLargestScreen || height > kLargestScreen ||
        std::abs(x) > kLargestScreen || std::abs(y) > kLargestScreen) {
        problem(QStringLiteral("%1 %2 lies at %3,%4 %5x%6, on no screen")
                    .arg(node.busName, node.path)
                    .arg(x)
                    .arg(y)
                    .arg(width)
                    .arg(height));
        return std::nullopt;
    }
    return QRect(x, y, width, height);
}

std::optional<qint64> AccessibilityTree::processId(const QString& busName) {
    _problems.clear();
    _unanswered = false;
    if (!connect()) {
        return std::nullopt;
    }
    // The question goes to the bus daemon, not to the connection asked about, so a program that is
    // stuck can still be identified.
    const std::optional<QDBusMessage> reply =
        call({QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus")},
             QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixProcessID"), {busName},
             _limits.callTimeout);
    // The signature test also guarantees that there is a first argument to read.
    if (!reply || reply->signature() != QLatin1String("u")) {
        return std::nullopt;
    }
    return static_cast<qint64>(reply->arguments().constFirst().toUInt());
}

// Leaves _problems alone, so that a failure here stays visible next to those of the walks that
// follow; the public callers clear it.
std::vector<AccessibilityTree::Reference> AccessibilityTree::applicationReferences() {
    if (!connect()) {
        return {};
    }
    _unanswered = false;
    // The registry too is started by activation on the first call.
    const std::optional<std::vector<Reference>> listed =
        children({kRegistryService, kRootPath}, _limits.busStartTimeout, _limits.maxApplications);
    if (!listed) {
        return {};
    }
    std::vector<Reference> result;
    for (const Reference& application : *listed) {
        // Other entries are dropped without a problem, but they have already counted towards
        // maxApplications.
        if (isBusName(application.busName)) {
            result.push_back(application);
        }
    }
    return result;
}

// Needs an open connection. Objects are taken from the front of the queue and their children added
// at the back, which gives the breadth-first order; visit gets each object before its children are
// asked for.
void AccessibilityTree::walkTree(const Reference& root,
                                 const std::function<void(const AccessibleNode&)>& visit) {
    _unanswered = false;
    const QDeadlineTimer deadline(_limits.walkTimeout);
    // Objects waiting to be read, each with its depth; every object is
    // queued at most once, and no more are queued than may be read: that
    // bounds both the queue and the objects read.
    std::deque<std::pair<QString, int>> queue{{root.path, 0}};
    // Paths alone identify the objects, because children on another connection are never queued.
    QSet<QString> queued{root.path};
    int count = 0;
    bool full = false;
    // Once a call goes unanswered the objects still queued are given up; those already visited
    // stay in the caller's result.
    while (!queue.empty() && !_unanswered) {
        if (deadline.hasExpired()) {
            problem(QStringLiteral("%1: out of time after %2 objects (%3 ms)")
                        .arg(root.busName)
                        .arg(count)
                        .arg(_limits.walkTimeout.count()));
            return;
        }
        // A copy, not a reference: pop_front() destroys the element.
        const auto [path, depth] = queue.front();
        queue.pop_front();
        const Reference object{root.busName, path};
        std::optional<AccessibleNode> node = read(object, depth, deadline);
        // read() returns nullopt only with _unanswered set, so this ends the loop.
        if (!node) {
            continue;
        }
        ++count;
        visit(*node);
        const std::optional<std::vector<Reference>> below =
            children(object, std::min(_limits.callTimeout, remaining(deadline)), _limits.maxChildrenPerNode);
        if (!below || below->empty()) {
            continue;
        }
        // Tested after the children were fetched, so that the problem is noted only where
        // something really lies below. With maxDepth 48, objects at depth 48 are still visited and
        // their children are not.
        if (depth >= _limits.maxDepth) {
            problem(QStringLiteral("%1: not walked below %2 (depth %3)").arg(root.busName, path).arg(depth));
            continue;
        }
        for (const Reference& child : *below) {
            if (child.busName != root.busName) {
                problem(QStringLiteral("%1: %2 names a child on another connection (%3), not followed")
                            .arg(root.busName, path, cut(child.busName)));
            } else if (queued.size() >= _limits.maxNodes) {
                // Later parents run into the full queue as well; the flag keeps this to one
                // problem per walk.
                if (!full) {
                    problem(QStringLiteral("%1: more than %2 objects, the rest not read")
                                .arg(root.busName)
                                .arg(_limits.maxNodes));
                    full = true;
                }
                // Leaves only this parent's list. What is already queued is still read.
                break;
            } else if (!queued.contains(child.path)) {
                // Marked when queued rather than when read, so that two parents naming the same
                // child, or a child naming its ancestor, add nothing.
                queued.insert(child.path);
                queue.emplace_back(child.path, depth + 1);
            }
        }
    }
}

// Fetches name, description and role with three calls. Silence at one of them drops the whole
// object, while an error or a wrong type only leaves that text empty, so an object that answers
// badly still appears in the tree.
std::optional<AccessibleNode> AccessibilityTree::read(const Reference& object, int depth,
                                                      const QDeadlineTimer& deadline) {
    AccessibleNode node{object.busName, object.path, {}, {}, {}, depth};
    // Worked out anew for each call: with 1000 ms of the walk left, a call gets 1000 ms, not the
    // full 3000.
    const auto nextTimeout = [&] { return std::min(_limits.callTimeout, remaining(deadline)); };
    std::optional<QString> name = property(object, QStringLiteral("Name"), nextTimeout());
    if (_unanswered) {
        return std::nullopt;
    }
    std::optional<QString> description = property(object, QStringLiteral("Description"), nextTimeout());
    if (_unanswered) {
        return std::nullopt;
    }
    std::optional<QDBusMessage> role =
        call(object, kAccessibleInterface, QStringLiteral("GetRoleName"), {}, nextTimeout());
    if (_unanswered) {
        return std::nullopt;
    }
    node.name = name.value_or(QString());
    node.description = description.value_or(QString());
    if (role && role->signature() == QLatin1String("s")) {
        node.roleName = cut(role->arguments().constFirst().toString());
    } else if (role) {
        problem(QStringLiteral("%1 %2 answered GetRoleName with \"%3\", not a text")
                    .arg(object.busName, object.path, cut(role->signature())));
    }
    return node;
}

// nullopt means that no usable list came; an empty vector is an object without children.
std::optional<std::vector<AccessibilityTree::Reference>>
AccessibilityTree::children(const Reference& object, milliseconds timeout, int limit) {
    const std::optional<QDBusMessage> reply =
        call(object, kAccessibleInterface, QStringLiteral("GetChildren"), {}, timeout);
    if (!reply) {
        return std::nullopt;
    }
    const std::optional<QDBusArgument> argument = containerArgument(*reply, QStringLiteral("a(so)"));
    if (!argument) {
        problem(QStringLiteral("%1 %2 answered GetChildren with \"%3\", not a list of objects")
                    .arg(object.busName, object.path, cut(reply->signature())));
        return std::nullopt;
    }
    std::vector<Reference> result;
    argument->beginArray();
    while (!argument->atEnd()) {
        // Tested only while another element waits, so a list of exactly limit children is taken
        // whole and causes no problem.
        if (std::ssize(result) >= limit) {
            problem(QStringLiteral("%1 %2: only the first %3 children taken")
                        .arg(object.busName, object.path)
                        .arg(limit));
            break;
        }
        QString busName;
        QDBusObjectPath path;
        // The whole pair is read before its path is judged. Skipping earlier would leave the
        // reader inside the structure and out of step for the next child.
        argument->beginStructure();
        *argument >> busName >> path;
        argument->endStructure();
        // Paths are kept while the walk lasts: an endless one is not.
        if (path.path().size() > _limits.maxTextLength) {
            problem(QStringLiteral("%1 %2: a child's path of %3 characters, not followed")
                        .arg(object.busName, object.path)
                        .arg(path.path().size()));
            continue;
        }
        result.push_back({std::move(busName), path.path()});
    }
    argument->endArray();
    return result;
}

std::optional<QString> AccessibilityTree::property(const Reference& object, const QString& name,
                                                   milliseconds timeout) {
    const std::optional<QDBusMessage> reply =
        call(object, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
             {kAccessibleInterface, name}, timeout);
    if (!reply) {
        return std::nullopt;
    }
    // The Get reply wraps the value in a variant, which is unwrapped here. A reply of another
    // signature becomes an invalid QVariant and fails the type test below, so both cases share one
    // message.
    const QVariant value = reply->signature() == QLatin1String("v")
                               ? qvariant_cast<QDBusVariant>(reply->arguments().constFirst()).variant()
                               : QVariant();
    // Compares the type instead of converting, since toString() would also turn a number into
    // text.
    if (value.metaType() != QMetaType::fromType<QString>()) {
        problem(QStringLiteral("%1 %2: its %3 is no text").arg(object.busName, object.path, name));
        return std::nullopt;
    }
    const QString text = value.toString();
    if (text.size() > _limits.maxTextLength) {
        problem(QStringLiteral("%1 %2: its %3 cut to %4 characters")
                    .arg(object.busName, object.path, name)
                    .arg(_limits.maxTextLength));
    }
    return cut(text);
}

// Sends one call and waits for its reply, returning only a genuine method reply. Requires a
// successful connect(). Callers tell silence from an error by _unanswered, because both give
// nullopt.
std::optional<QDBusMessage> AccessibilityTree::call(const Reference& object, const QString& interface,
                                                    const QString& method, const QVariantList& arguments,
                                                    milliseconds timeout) {
    if (!isBusName(object.busName)) {
        problem(QStringLiteral("not calling %1 of \"%2\": no bus name").arg(method, cut(object.busName)));
        return std::nullopt;
    }
    // Nothing is sent without time left; a timeout of -1 would even mean the library's default
    // wait. The flag ends the walk just as a missing answer does.
    if (timeout <= milliseconds::zero()) {
        _unanswered = true;
        problem(QStringLiteral("%1: out of time before %2 of %3").arg(object.busName, method, object.path));
        return std::nullopt;
    }
    QDBusMessage message = QDBusMessage::createMethodCall(object.busName, object.path, interface, method);
    message.setArguments(arguments);
    // QDBus::Block waits without running the event loop, so no slot on this thread can start
    // another query halfway through a walk.
    QDBusMessage reply = _bus->call(message, QDBus::Block, static_cast<int>(timeout.count()));
    if (reply.type() == QDBusMessage::ReplyMessage) {
        return reply;
    }
    // For example, a call given the last 1000 ms of a walk is below the 3000 ms of callTimeout and
    // is reported as out of time, while one that had the full 3000 is reported as not answered.
    if (reply.errorName() == kNoReply || reply.errorName() == kTimedOut) {
        // A program that leaves one call unanswered is busy or stuck: the
        // next calls would only wait as long again.
        _unanswered = true;
        // A call shortened to the rest of the walk's time is the walk's end
        // rather than the program's fault.
        problem(timeout < _limits.callTimeout
                    ? QStringLiteral("%1: out of time at %3 of %2").arg(object.busName, object.path, method)
                    : QStringLiteral("%1 %2 did not answer %3 within %4 ms")
                          .arg(object.busName, object.path, method)
                          .arg(timeout.count()));
    } else {
        // _unanswered stays as it is: the object failed this call, but its application may well
        // answer the next.
        problem(
            QStringLiteral("%1 %2 %3: %4 %5")
                .arg(object.busName, object.path, method, cut(reply.errorName()), cut(reply.errorMessage())));
    }
    return std::nullopt;
}

// Bounds text from outside before it is kept or put into a problem; shorter text comes back
// unchanged.
QString AccessibilityTree::cut(const QString& text) const {
    return text.left(_limits.maxTextLength);
}

void AccessibilityTree::problem(const QString& text) {
    // An application that fails every call must not grow the list with the
    // walk.
    if (_problems.size() < kMaxProblems) {
        _problems << text;
    }
}

} // namespace zibtest
