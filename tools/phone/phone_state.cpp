/*
 * Stores the phone's identity and its paired host as identity.json and host.json in one folder,
 * and reads them afresh on each call instead of caching them. The constructor prepares the folder
 * and must succeed before anything is stored. Reading treats an unusable file as absent, while a
 * failed write or a damaged key seed throws std::runtime_error.
 */
#include "tools/phone/phone_state.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUuid>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace zibphone {

using zib::protocol::base64Decode;
using zib::protocol::base64Encode;

namespace {
// A file that cannot be opened gives null and malformed JSON gives a discarded value. Neither is
// an object, so callers need only the is_object test.
nlohmann::json readJson(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return nullptr;
    }
    const QByteArray content = file.readAll();
    return nlohmann::json::parse(content.constBegin(), content.constEnd(), nullptr, false);
}

void writeJson(const QString& path, const nlohmann::json& json) {
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves the previous content in place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::fromStdString(json.dump(2))) < 0 ||
        !file.commit()) {
        throw std::runtime_error(("cannot write " + path).toStdString());
    }
}

QString text(const nlohmann::json& json, const char* key) {
    return json.contains(key) && json[key].is_string() ? QString::fromStdString(json[key].get<std::string>())
                                                       : QString();
}
} // namespace

QString PhoneIdentity::publicKeyBase64() const {
    return QString::fromStdString(base64Encode(zib::protocol::extractPublicKeyBytes(keys)));
}

PhoneState::PhoneState(QString folder)
    : _folder(std::move(folder)) {
    if (!QDir().mkpath(_folder)) {
        throw std::runtime_error(("cannot create the state folder " + _folder).toStdString());
    }
    // Set on every start, also for a folder that already existed. The folder's permissions are
    // what keeps the key seed private, as writeJson sets none on the files.
    QFile::setPermissions(_folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QString PhoneState::defaultFolder() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("zib-phone"));
}

QString PhoneState::path(const char* name) const {
    return QDir(_folder).filePath(QString::fromLatin1(name));
}

PhoneIdentity PhoneState::identity(const QString& nameForNewIdentity) {
    const auto stored = readJson(path("identity.json"));
    if (stored.is_object()) {
        const auto seed = base64Decode(text(stored, "seed").toStdString());
        // A missing seed reads as empty text and ends here too, so a stored identity is never
        // given a new key silently.
        if (!seed || seed->size() != zib::protocol::kSeedBytes) {
            throw std::runtime_error("the stored phone identity is damaged");
        }
        // Only the seed is stored; the same key pair is derived from it each time.
        // nameForNewIdentity has no effect on a stored identity.
        return {text(stored, "deviceId"), text(stored, "name"), zib::protocol::generateKeyPair(*seed)};
    }
    PhoneIdentity identity{QUuid::createUuid().toString(QUuid::WithoutBraces),
                           nameForNewIdentity.isEmpty()
                               ? QStringLiteral("zib-phone on ") + QSysInfo::machineHostName()
                               : nameForNewIdentity,
                           zib::protocol::generateKeyPair()};
    // Written before it is returned, so no caller uses an identity that could not be saved.
    writeJson(path("identity.json"),
              {{"deviceId", identity.deviceId.toStdString()},
               {"name", identity.name.toStdString()},
               {"seed", base64Encode(zib::protocol::extractPrivateKeyBytes(identity.keys))}});
    return identity;
}

std::optional<PairedHost> PhoneState::host() const {
    const auto stored = readJson(path("host.json"));
    if (!stored.is_object()) {
        return std::nullopt;
    }
    // Missing fields become empty strings; only a missing or unusable file means that there is no
    // host.
    return PairedHost{text(stored, "deviceId"), text(stored, "publicKey"), text(stored, "name")};
}

void PhoneState::storeHost(const PairedHost& host) {
    writeJson(path("host.json"), {{"deviceId", host.deviceId.toStdString()},
                                  {"publicKey", host.publicKey.toStdString()},
                                  {"name", host.name.toStdString()}});
}

} // namespace zibphone
