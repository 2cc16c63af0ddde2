#pragma once

#include "protocol/crypto.h"

#include <QString>
#include <optional>

namespace zibphone {

// The phone's own identity and the host it paired with, kept as two JSON
// files in a state folder that only the user may read.
struct PhoneIdentity {
    QString deviceId;
    QString name;
    zib::protocol::KeyPair keys;
    QString publicKeyBase64() const;
};

struct PairedHost {
    QString deviceId;
    QString publicKey;
    QString name;
};

class PhoneState {
public:
    explicit PhoneState(QString folder);

    static QString defaultFolder(); // $XDG_CONFIG_HOME/zib-phone

    // The stored identity, made and stored on first use.
    PhoneIdentity identity(const QString& nameForNewIdentity);
    std::optional<PairedHost> host() const;
    void storeHost(const PairedHost& host);

private:
    QString path(const char* name) const;
    QString _folder;
};

} // namespace zibphone
