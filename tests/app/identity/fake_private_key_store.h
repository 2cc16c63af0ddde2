#pragma once

#include "app/core/errors.h"
#include "app/identity/private_key_store.h"

#include <optional>

namespace zibtest {

// An in-memory key store whose operations can be made to fail, and whose
// read-back can be made to differ from what was written.
class FakePrivateKeyStore : public zib::PrivateKeyStore {
public:
    struct Contents {
        std::optional<zib::protocol::Bytes> primary;
        std::optional<zib::protocol::Bytes> backup;
        bool failRead = false;
        bool failWrite = false;
        bool failBackup = false;
        bool failDelete = false;
        bool corruptReadBack = false; // the next read after a write returns other bytes
        bool invalidEncoding = false; // read reports text that is not base64
    };

    explicit FakePrivateKeyStore(Contents& contents)
        : _c(contents) {}

    QCoro::Task<std::optional<zib::protocol::Bytes>> read() override {
        if (_c.failRead) {
            throw zib::ServiceError(QStringLiteral("keyring locked"));
        }
        if (_c.invalidEncoding) {
            throw zib::FormatError(zib::kInvalidEncodedKeyMessage);
        }
        auto value = _c.primary;
        if (_justWrote && _c.corruptReadBack && value) {
            (*value)[0] ^= 0xff;
        }
        _justWrote = false;
        co_return value;
    }
    QCoro::Task<void> write(zib::protocol::Bytes key) override {
        if (_c.failWrite) {
            throw zib::ServiceError(QStringLiteral("write refused"));
        }
        _c.primary = std::move(key);
        _justWrote = true;
        co_return;
    }
    QCoro::Task<void> writeBackup(zib::protocol::Bytes key) override {
        if (_c.failBackup) {
            throw zib::ServiceError(QStringLiteral("backup refused"));
        }
        _c.backup = std::move(key);
        co_return;
    }
    QCoro::Task<void> deleteItem() override {
        if (_c.failDelete) {
            throw zib::ServiceError(QStringLiteral("delete refused"));
        }
        _c.primary.reset();
        co_return;
    }

private:
    Contents& _c;
    bool _justWrote = false;
};

} // namespace zibtest
