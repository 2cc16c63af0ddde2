/*
 * Brings the host up in a fixed order: log, update service when not headless, key store, session
 * manager and pairing service, then whichever front end fits. What it builds is stored in the
 * caller's HostRuntime, so it outlives the coroutine. An identity key problem ends the normal
 * start early, in the recovery screen or in a console report. The identity reset takes the same
 * log and key store steps but builds no manager.
 */
#include "app/app_main.h"

#include "app/core/log_service.h"
#include "app/desktop/auto_update_service.h"
#include "app/identity/device_storage.h"
#include "app/identity/identity_key_exception.h"
#include "app/identity/keychain_private_key_store.h"
#include "app/identity/private_key_store.h"
#include "app/ui/identity_recovery_texts.h"

#include <QTimer>
#include <optional>

namespace zib {

namespace {

// A host without a display chooses its key store here, once: whether a
// Secret Service can be reached decides between the keyring and a file.
void useHostKeyStore(bool withoutDisplay) {
    // secretServiceReachable is handed over as a function, not as a result, so
    // choosePrivateKeyStore decides whether to probe.
    auto keyStore = choosePrivateKeyStore(QProcessEnvironment::systemEnvironment(), withoutDisplay,
                                          secretServiceReachable);
    hlog(QStringLiteral("Identity key store: ") + keyStore.description, QStringLiteral("Main"));
    DeviceStorage::shared().setPrivateKeyStore(std::move(keyStore.store));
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
    // Has to come before the manager's initialize(), which is where a problem with the identity
    // key surfaces as an exception.
    useHostKeyStore(options.headless);
    RemoteSessionManagerOptions managerOptions;
    managerOptions.sharesDesktop = !options.headless;
    runtime.manager =
        std::make_unique<RemoteSessionManager>(NetworkMonitorService::shared(), std::move(managerOptions));
    runtime.pairing = std::make_unique<PairingService>();
    // Copied out of the handler so that the choice between window and console is made after the
    // catch block has ended. Other exception types are not caught here and leave through the task.
    std::optional<IdentityKeyException> problem;
    try {
        auto initializing = runtime.manager->initialize();
        co_await initializing;
    } catch (const IdentityKeyException& e) {
        problem = e;
    }
    if (problem) {
        if (options.window) {
            runtime.recovery =
                std::make_unique<IdentityRecoveryApp>(*problem, *runtime.manager, *options.window);
            co_return;
        }
        // Without a window the user acts on the command line: this run is over.
        const Console console = Console::standard();
        for (const QString& line : identity_console::problemReport(
                 *problem, IdentityRecoveryTexts::pairedCount(DeviceStorage::shared()))) {
            console.printError(line);
        }
        // QCoreApplication::exit does nothing while no event loop is running, so the call is
        // queued and takes effect once the loop turns.
        QTimer::singleShot(0, [] { QCoreApplication::exit(kIdentityProblemExitStatus); });
        co_return;
    }
    // A headless host with one paired phone skips this unless pairRequested is set. With a display
    // pairRequested has no effect here.
    if (options.headless && (options.pairRequested || !DeviceStorage::shared().hasPairedClients())) {
        // The callback keeps a bare pointer, so the manager must outlive headlessPairing.
        // HostRuntime declares the manager first, which destroys it last.
        auto* manager = runtime.manager.get();
        runtime.headlessPairing =
            std::make_unique<HeadlessPairing>(*runtime.pairing, [manager] { manager->reconnect(); });
        runtime.headlessPairing->start();
    }
    if (options.window) {
        runtime.app = std::make_unique<ZIBHostApp>(*runtime.manager, *options.window);
    }
}

// The key store is installed before the reset so that DeviceStorage works on the same store a
// normal start would choose.
QCoro::Task<int> resetIdentityMain(bool withoutDisplay, Console console) {
    auto logReady = LogService::shared().initialize();
    co_await logReady;
    useHostKeyStore(withoutDisplay);
    auto resetting = identity_console::resetIdentity(DeviceStorage::shared(), std::move(console));
    co_return co_await resetting;
}

} // namespace zib
