/*
 * Loads a JSON object of settings into memory and writes the whole object out again after each
 * change. Getters look only at memory, while setters and removal change memory first and then call
 * persist, which gives the worker a serialised copy. Memory, the last saved state and a write
 * counter sit together in one shared record. When a write ends, its completion either moves the
 * saved state forward or, if no newer write has started, rolls memory back to it.
 */
#include "app/identity/preferences_store.h"

#include "app/core/app_paths.h"
#include "app/core/atomic_file.h"
#include "app/core/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace zib {

namespace {
constexpr mode_t kPreferencesMode = 0600;

QString typeName(const nlohmann::json& value) {
    return QString::fromLatin1(value.type_name());
}

TypeError wrongType(const QString& key, const char* expected, const nlohmann::json& value) {
    return TypeError(QStringLiteral("Preference \"%1\" holds a %2, not a %3.")
                         .arg(key, typeName(value), QString::fromLatin1(expected)));
}
} // namespace

QString PreferencesStore::defaultPath() {
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QDir(QDir(config).filePath(kAppFolderName)).filePath(QStringLiteral("preferences.json"));
}

std::unique_ptr<PreferencesStore> PreferencesStore::open(const QString& path, FileWriter writer) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        throw ServiceError(QStringLiteral("Could not create the preferences folder for ") + path);
    }
    removeStaleTemporaries(path);
    nlohmann::json values = nlohmann::json::object();
    QFile file(path);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            throw ServiceError(QStringLiteral("Could not read the preferences file ") + path +
                               QStringLiteral(": ") + file.errorString());
        }
        const QByteArray content = file.readAll();
        // With exceptions turned off, malformed or empty text gives a discarded value instead of a
        // throw. That value is not an object, so the one test below refuses it as well as valid
        // JSON of another kind, such as [1, 2].
        values = nlohmann::json::parse(content.constBegin(), content.constEnd(), nullptr, false);
        if (!values.is_object()) {
            throw FormatError(QStringLiteral("The preferences file ") + path +
                              QStringLiteral(" is not a JSON object."));
        }
    }
    if (!writer) {
        writer = [](const QString& target, const QByteArray& content) {
            return writeFileAtomically(target, content, kPreferencesMode);
        };
    }
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<PreferencesStore>(
        new PreferencesStore(path, std::move(values), std::move(writer)));
}

// Both copies start equal, so if the very first write fails, memory returns to the values that
// were loaded.
PreferencesStore::PreferencesStore(QString path, nlohmann::json values, FileWriter writer)
    : _path(std::move(path))
    , _writer(std::move(writer))
    , _contents(std::make_shared<Contents>(Contents{values, values, 0})) {}

// The pointer leads into the shared values, so it must be used at once and not kept across a write
// or a rollback, which may destroy the element.
const nlohmann::json* PreferencesStore::find(const QString& key) const {
    const auto& values = _contents->values;
    const auto it = values.find(key.toStdString());
    return it == values.end() ? nullptr : &*it;
}

bool PreferencesStore::containsKey(const QString& key) const {
    return find(key) != nullptr;
}

// A missing key gives null, but a stored JSON null is a value of the wrong type and throws. A key
// holding the text "5" likewise throws when read as a number.
const nlohmann::json* PreferencesStore::typed(const QString& key, bool (nlohmann::json::*is)() const noexcept,
                                              const char* expected) const {
    const auto* value = find(key);
    if (value != nullptr && !(value->*is)()) {
        throw wrongType(key, expected, *value);
    }
    return value;
}

std::optional<QString> PreferencesStore::getString(const QString& key) const {
    const auto* value = typed(key, &nlohmann::json::is_string, "string");
    return value ? std::optional(QString::fromStdString(value->get<std::string>())) : std::nullopt;
}

std::optional<bool> PreferencesStore::getBool(const QString& key) const {
    const auto* value = typed(key, &nlohmann::json::is_boolean, "boolean");
    return value ? std::optional(value->get<bool>()) : std::nullopt;
}

// is_number accepts integers too, so a stored 3 is read as 3.0.
std::optional<double> PreferencesStore::getDouble(const QString& key) const {
    const auto* value = typed(key, &nlohmann::json::is_number, "number");
    return value ? std::optional(value->get<double>()) : std::nullopt;
}

std::optional<QStringList> PreferencesStore::getStringList(const QString& key) const {
    const auto* value = typed(key, &nlohmann::json::is_array, "list of strings");
    if (value == nullptr) {
        return std::nullopt;
    }
    QStringList list;
    for (const auto& element : *value) {
        // One wrong element fails the whole read: ["a", 1] throws and does not return a partial
        // list.
        if (!element.is_string()) {
            throw wrongType(key, "list of strings", *value);
        }
        list.append(QString::fromStdString(element.get<std::string>()));
    }
    return list;
}

Future<bool> PreferencesStore::setString(const QString& key, const QString& value) {
    return set(key, value.toStdString());
}

Future<bool> PreferencesStore::setBool(const QString& key, bool value) {
    return set(key, value);
}

Future<bool> PreferencesStore::setDouble(const QString& key, double value) {
    return set(key, value);
}

Future<bool> PreferencesStore::setStringList(const QString& key, const QStringList& value) {
    auto list = nlohmann::json::array();
    for (const auto& element : value) {
        list.push_back(element.toStdString());
    }
    return set(key, std::move(list));
}

// Removing a key that is not there is no error; the file is still written and the future reports
// that write.
Future<bool> PreferencesStore::remove(const QString& key) {
    _contents->values.erase(key.toStdString());
    return persist();
}

Future<bool> PreferencesStore::set(const QString& key, nlohmann::json value) {
    _contents->values[key.toStdString()] = std::move(value);
    return persist();
}

// Numbers the write so that its completion can tell whether it is still the latest. Suppose write
// 1 sets a to 1 and write 2 sets a to 2. If 1 fails while 2 is pending, memory keeps 2, because 1
// differs from the counter. If 1 succeeds and 2 fails, memory goes back to 1.
Future<bool> PreferencesStore::persist() {
    const quint64 write = ++_contents->writes;
    auto snapshot = _contents->values;
    const QByteArray content = QByteArray::fromStdString(snapshot.dump(2)) + '\n';
    // The job carries its own copies of the writer, path and content, so it does not touch the
    // store's members or the live values while it runs.
    auto written =
        _worker.run<bool>([writer = _writer, path = _path, content] { return writer(path, content); });
    Completer<bool> done;
    std::weak_ptr<Contents> weakContents = _contents;
    written.onComplete([weakContents, written, write, snapshot = std::move(snapshot), done]() mutable {
        // An error from the writer is treated like a false result, so callers get false from the
        // future.
        const bool ok = !written.hasError() && written.result();
        // If the store is gone, there is no memory left to adjust, but the caller's future is
        // still completed below.
        if (auto contents = weakContents.lock()) {
            if (ok) {
                contents->committed = std::move(snapshot);
            } else if (write == contents->writes) {
                contents->values = contents->committed;
            }
        }
        done.complete(ok);
    });
    return done.future();
}

} // namespace zib
