#include "app/app_main.h"

#include "app/core/log_service.h"
#include "app/desktop/auto_update_service.h"
#include "app/identity/device_storage.h"
#include "app/identity/identity_key_exception.h"
#include "app/identity/keychain_private_key_store.h"
#include "app/identity/private_key_store.h"

#include <cstdio>

namespace zib {

namespace {
QString problemTitle(IdentityProblem problem) {
    switch (problem) {
    case IdentityProblem::unavailable:
        return QStringLiteral("Keychain unavailable");
    case IdentityProblem::missing:
        return QStringLiteral("Saved key is missing");
    case IdentityProblem::mismatch:
        return QStringLiteral("Saved key doesn't match this Mac's identity");
    case IdentityProblem::corrupt:
        return QStringLiteral("Saved key data is damaged");
    }
    return {};
}
} // namespace

QCoro::Task<void> appMain(HostRuntime& runtime, AppOptions options) {
    auto logReady = LogService::shared().initialize();
    co_await logReady;
    hlog(QStringLiteral("ZIB Host starting..."), QStringLiteral("Main"));
    if (!options.headless) {
        // Update checks need a desktop to show what they found.
        auto updates = AutoUpdateService::shared().initialize();
        co_await updates;
    }
    // A host without a display chooses its key store here, once: whether a
    // Secret Service can be reached decides between the keyring and a file.
    auto keyStore = choosePrivateKeyStore(QProcessEnvironment::systemEnvironment(), options.headless,
                                          secretServiceReachable);
    hlog(QStringLiteral("Identity key store: ") + keyStore.description, QStringLiteral("Main"));
    DeviceStorage::shared().setPrivateKeyStore(std::move(keyStore.store));
    RemoteSessionManagerOptions managerOptions;
    managerOptions.sharesDesktop = !options.headless;
    runtime.manager = std::make_unique<RemoteSessionManager>(NetworkMonitorService::shared(), std::move(managerOptions));
    runtime.pairing = std::make_unique<PairingService>();
    try {
        auto initializing = runtime.manager->initialize();
        co_await initializing;
        if (options.headless && (options.pairRequested || !DeviceStorage::shared().hasPairedClients())) {
            auto* manager = runtime.manager.get();
            runtime.headlessPairing =
                std::make_unique<HeadlessPairing>(*runtime.pairing, [manager] { manager->reconnect(); });
            runtime.headlessPairing->start();
        }
        if (options.window) {
            runtime.app = std::make_unique<ZIBHostApp>(*runtime.manager, *options.window);
        }
    } catch (const IdentityKeyException& e) {
        const QByteArray text =
            (QStringLiteral("Host identity problem: ") + problemTitle(e.problem()) + QStringLiteral(". ") +
             e.text() + QStringLiteral("\nThe host stays offline until the identity is repaired."))
                .toUtf8();
        std::fprintf(stderr, "%s\n", text.constData());
        std::fflush(stderr);
    }
}

} // namespace zib
