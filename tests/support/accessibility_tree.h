#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace zibtest {

// One object of an application's accessibility tree, as the application
// described it (texts cut to AccessibilityLimits::maxTextLength).
struct AccessibleNode {
    QString busName; // the application's connection on the accessibility bus
    QString path;    // the object's path there
    QString name;
    QString description;
    QString roleName; // "label", "push button", "frame", ...
    int depth = 0;    // 0 for an application's root
};

// How much a walk reads from the accessibility bus. Every application on it
// is outside input: these keep a broken or hostile one from hanging a test or
// filling its memory.
struct AccessibilityLimits {
    int maxApplications = 64;      // taken from the registry per walk
    int maxDepth = 48;             // levels below an application's root
    int maxNodes = 4000;           // per application and walk
    int maxChildrenPerNode = 1000; // taken from one GetChildren reply
    // Characters kept of a name, description or role name; a child whose
    // path is longer is not followed.
    int maxTextLength = 4096;
    std::chrono::milliseconds callTimeout{3000};  // one method call
    std::chrono::milliseconds walkTimeout{20000}; // one application's tree
    // The first call to the bus launcher and to the registry, which start
    // them by D-Bus activation.
    std::chrono::milliseconds busStartTimeout{30000};
};

// A test's view of the accessibility tree of the applications on a D-Bus
// session bus (the bus the tested program was given): it asks that bus for
// the accessibility bus (org.a11y.Bus, started by D-Bus activation), lists
// the applications the registry knows and walks their trees with blocking,
// bounded calls on the calling thread. An object served by this same thread
// cannot answer them; everything else can be anything.
//
//   AccessibilityTree tree(bus.address());
//   auto labels = tree.waitFor([](const AccessibleNode& node) {
//       return node.roleName == QLatin1String("label") && node.name == QStringLiteral("ABC – DEF");
//   });
//
// A walk follows an application's children only on that application's own
// connection and visits each object once, so that one application can neither
// send it around in circles nor to another application.
class AccessibilityTree {
public:
    using Predicate = std::function<bool(const AccessibleNode&)>;

    explicit AccessibilityTree(QString sessionBusAddress, AccessibilityLimits limits = {});
    AccessibilityTree(const AccessibilityTree&) = delete;
    AccessibilityTree& operator=(const AccessibilityTree&) = delete;
    ~AccessibilityTree();

    // Connects to the accessibility bus once (the calls below do it when
    // needed); false with errorString() when there is none.
    bool connect();
    // Its address, empty before connect().
    QString busAddress() const;

    // The applications the registry lists, each as its root object.
    std::vector<AccessibleNode> applications();
    // The tree below one object (it first), breadth first within the limits.
    std::vector<AccessibleNode> walk(const QString& busName, const QString& path);
    // The objects of all applications' trees that satisfy predicate.
    std::vector<AccessibleNode> find(const Predicate& predicate);
    // find() again and again until it finds something or timeout passes.
    std::vector<AccessibleNode> waitFor(const Predicate& predicate,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // The object's states ("enabled", "focusable", "showing", ...); nullopt
    // when it does not answer with them.
    std::optional<QStringList> states(const AccessibleNode& node);
    // Where the object lies on the screen, in the root window's coordinates
    // (where a pointer clicks it); nullopt when it does not say, or says
    // something no screen holds.
    std::optional<QRect> extents(const AccessibleNode& node);
    // The process behind a connection on the accessibility bus, as the bus
    // knows it; nullopt when the connection is gone.
    std::optional<qint64> processId(const QString& busName);

    // What went wrong or was cut short in the last call: limits reached,
    // calls that failed or went unanswered, replies of the wrong type. Empty
    // when it read everything there was.
    QStringList problems() const { return _problems; }
    QString errorString() const { return _problems.join(QLatin1Char('\n')); }

private:
    struct Reference {
        QString busName;
        QString path;
    };
    static constexpr qsizetype kMaxProblems = 100;

    std::vector<Reference> applicationReferences();
    void walkTree(const Reference& root, const std::function<void(const AccessibleNode&)>& visit);
    std::optional<AccessibleNode> read(const Reference& object, int depth, const QDeadlineTimer& deadline);
    std::optional<std::vector<Reference>> children(const Reference& object, std::chrono::milliseconds timeout,
                                                   int limit);
    std::optional<QString> property(const Reference& object, const QString& name,
                                    std::chrono::milliseconds timeout);
    std::optional<QDBusMessage> call(const Reference& object, const QString& interface, const QString& method,
                                     const QVariantList& arguments, std::chrono::milliseconds timeout);
    QString cut(const QString& text) const;
    void problem(const QString& text);

    QString _sessionBusAddress;
    AccessibilityLimits _limits;
    QString _connectionName;
    std::optional<QDBusConnection> _bus;
    QString _busAddress;
    QStringList _problems;
    // Set when the current application stopped answering (or the walk's
    // time ran out): its walk ends.
    bool _unanswered = false;
};

} // namespace zibtest
