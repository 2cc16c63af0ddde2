#pragma once

#include <QCoro/QCoroTask>

namespace zib {

class CryptoService;
class DeviceStorage;

// The host identity step of start-up, on an initialised storage: the stored
// private key goes into the key service, or a new key pair is made and
// stored. Throws what the storage throws (an unusable or damaged key).
QCoro::Task<void> loadOrCreateHostIdentity(DeviceStorage& storage, CryptoService& crypto);

} // namespace zib
