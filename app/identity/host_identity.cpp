/*
 * Initialises the crypto service from the stored key when there is one, and otherwise has it make
 * a pair and waits until that is stored.
 */
#include "app/identity/host_identity.h"

#include "app/identity/crypto_service.h"
#include "app/identity/device_storage.h"

namespace zib {

QCoro::Task<void> loadOrCreateHostIdentity(DeviceStorage& storage, CryptoService& crypto) {
    if (const auto key = storage.getPrivateKey()) {
        crypto.initialize(*key);
        co_return;
    }
    // Has to come before the getters below, which read the new pair.
    crypto.initialize();
    auto storing = storage.storeKeyPair(crypto.getPrivateKeyBytes(), crypto.getPublicKeyBase64());
    co_await storing;
}

} // namespace zib
