#pragma once

#include "async/future.h"
#include "async/serial_worker.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

namespace zib {

// The host's key-value preferences: one JSON object in a file, read once into
// memory. Reads are immediate and typed: a value stored with another type is
// a TypeError, never silently converted. Each write changes memory at once and
// replaces the file atomically on a background worker, in call order; its
// future reports whether the file now holds it. When the latest write fails,
// memory falls back to what the file holds, so reads never show a value that
// was not saved.
class PreferencesStore {
public:
    // Writes the whole file; true on success. Tests substitute failures.
    using FileWriter = std::function<bool(const QString& path, const QByteArray& content)>;

    // $XDG_CONFIG_HOME/ZIB Host/preferences.json (default ~/.config/...).
    static QString defaultPath();

    // Opens the store at path; a missing file is an empty store. Throws
    // FormatError when the file is not a JSON object, ServiceError when it
    // cannot be read or its folder cannot be made.
    static std::unique_ptr<PreferencesStore> open(const QString& path, FileWriter writer = {});

    bool containsKey(const QString& key) const;
    std::optional<QString> getString(const QString& key) const;
    std::optional<bool> getBool(const QString& key) const;
    std::optional<double> getDouble(const QString& key) const;
    std::optional<QStringList> getStringList(const QString& key) const;

    Future<bool> setString(const QString& key, const QString& value);
    Future<bool> setBool(const QString& key, bool value);
    Future<bool> setDouble(const QString& key, double value);
    Future<bool> setStringList(const QString& key, const QStringList& value);
    Future<bool> remove(const QString& key);

private:
    PreferencesStore(QString path, nlohmann::json values, FileWriter writer);
    const nlohmann::json* find(const QString& key) const;
    // The value at key, or null; a value for which is() is false is a TypeError.
    const nlohmann::json* typed(const QString& key, bool (nlohmann::json::*is)() const noexcept,
                                const char* expected) const;
    Future<bool> set(const QString& key, nlohmann::json value);
    Future<bool> persist();

    struct Contents {
        nlohmann::json values;    // what reads see
        nlohmann::json committed; // what the file holds
        quint64 writes = 0;       // writes started so far; the latest one decides a fallback
    };

    QString _path;
    FileWriter _writer;
    std::shared_ptr<Contents> _contents; // shared with write completions that may outlive the store
    SerialWorker _worker;
};

} // namespace zib
