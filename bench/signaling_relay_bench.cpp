// Signaling throughput through the relay: simulated phones, each its own
// WebSocket registered at a zib-relay on loopback, send signed "connect"
// envelopes carrying a per-phone sequence number to the host's signaling
// client, which authenticates each one and hands it to a counting delegate.
// The same-run reference is the rate at which the relay delivers the very same
// envelopes from the same senders to a plain WebSocket receiver that verifies
// nothing. Exits non-zero when the host loses, duplicates or reorders any
// envelope of a phone. The host registers with the proof of its key; phones
// do not.

#include "app/identity/crypto_service.h"
#include "app/identity/device_storage.h"
#include "app/signaling/signaling_service.h"
#include "tests/app/identity/fake_private_key_store.h"
#include "tests/support/relay_phone.h"
#include "tests/support/relay_process.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHash>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPhones = 50;
constexpr int kEnvelopesPerPhone = 200;
constexpr int kTotal = kPhones * kEnvelopesPerPhone;
constexpr auto kPhaseTimeout = 120s;

void runAsync(QCoro::Task<void> task) {
    QEventLoop loop;
    auto future = zib::spawn(std::move(task));
    future.onComplete([&] { loop.quit(); }); // posted, so it runs inside exec()
    loop.exec();
}

// Checks that every phone's envelopes arrive once each, in the order sent.
class CountingDelegate : public zib::SignalingDelegate {
public:
    explicit CountingDelegate(QHash<QString, int> phoneIndex)
        : _phoneIndex(std::move(phoneIndex))
        , _next(kPhones, 0) {}

    void onSignalingStateChanged() override {}
    void onConnectRequest(const QString& deviceId, const nlohmann::json& data) override {
        ++accepted;
        const auto phone = _phoneIndex.value(deviceId, -1);
        const auto sequence = data.value("seq", -1);
        if (phone < 0 || sequence != _next[phone]) {
            ++outOfOrder; // unknown sender, a gap, a repeat or a swap
        }
        if (phone >= 0) {
            _next[phone] = sequence + 1;
        }
    }
    void onPingRequest(const QString&) override { ++unexpected; }
    void onDisconnectRequest(const QString&) override { ++unexpected; }
    void onWebRTCAnswer(const QString&, const QString&) override { ++unexpected; }
    void onICECandidate(const QString&, const std::optional<QString>&, int, const QString&) override {
        ++unexpected;
    }
    void onRenegotiationRequest(const QString&) override { ++unexpected; }

    bool complete() const {
        for (const int next : _next) {
            if (next != kEnvelopesPerPhone) {
                return false;
            }
        }
        return true;
    }

    int accepted = 0;
    int outOfOrder = 0;
    int unexpected = 0;

private:
    QHash<QString, int> _phoneIndex;
    std::vector<int> _next;
};

// Sends every phone's envelopes round-robin and returns envelopes per second
// until delivered() reaches the total (0 when it does not in time).
double measure(std::vector<std::unique_ptr<zibtest::RelayPhone>>& phones,
               const std::vector<std::vector<std::string>>& envelopes,
               const std::function<int()>& delivered) {
    const auto start = Clock::now();
    for (int sequence = 0; sequence < kEnvelopesPerPhone; ++sequence) {
        for (int phone = 0; phone < kPhones; ++phone) {
            phones[phone]->send(envelopes[phone][sequence]);
        }
    }
    if (!zibtest::waitUntil([&] { return delivered() >= kTotal; }, kPhaseTimeout)) {
        return 0;
    }
    // Anything beyond the total (a duplicate) would arrive right behind it.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    (void)zibtest::waitUntil([] { return false; }, 100ms);
    return kTotal / elapsed;
}

struct Rates {
    double host = 0;      // envelopes/s to the host's signaling client
    double reference = 0; // envelopes/s to a plain receiver
};

// Starts relayBinary on loopback and measures both paths through it; prints
// them and their ratio. None when a path failed (said on stderr).
std::optional<Rates> runThrough(const QString& relayBinary) {
    QTemporaryDir dir;
    zibtest::RelayProcess relay({}, relayBinary);
    if (!relay.start()) {
        std::fprintf(stderr, "zib-relay did not start: %s\n", qPrintable(relay.output()));
        return std::nullopt;
    }

    QProcessEnvironment environment;
    environment.insert(QStringLiteral("ZIB_SERVER_URL"), relay.baseUrl().toString());
    zibtest::FakePrivateKeyStore::Contents keys;
    auto storage =
        std::make_unique<zib::DeviceStorage>(environment, dir.filePath(QStringLiteral("prefs.json")));
    storage->setPrivateKeyStore(std::make_unique<zibtest::FakePrivateKeyStore>(keys));
    zib::DeviceStorage::setSharedForTesting(std::move(storage));
    runAsync(zib::DeviceStorage::shared().initialize());
    zib::CryptoService::shared().initialize();
    const std::string hostId = zib::DeviceStorage::shared().getOrCreateDeviceId().toStdString();

    // The phones: paired with the host, registered at the relay, and their
    // signed envelopes built before any clock runs.
    std::vector<std::unique_ptr<zibtest::RelayPhone>> phones;
    std::vector<std::vector<std::string>> envelopes(kPhones);
    QHash<QString, int> phoneIndex;
    for (int i = 0; i < kPhones; ++i) {
        auto phone = std::make_unique<zibtest::RelayPhone>("bench-phone-" + std::to_string(i));
        runAsync(zib::DeviceStorage::shared().addPairedClient(
            zib::PairedClient{QString::fromStdString(phone->deviceId),
                              QString::fromStdString(phone->publicKey), std::nullopt}));
        if (!phone->connect(relay.webSocketUrl())) {
            std::fprintf(stderr, "phone %d could not register at the relay\n", i);
            return std::nullopt;
        }
        for (int sequence = 0; sequence < kEnvelopesPerPhone; ++sequence) {
            envelopes[i].push_back(phone->envelope("connect", hostId, {{"seq", sequence}}));
        }
        phoneIndex.insert(QString::fromStdString(phone->deviceId), i);
        phones.push_back(std::move(phone));
    }

    // Reference: a plain receiver registered under the host's id.
    double referenceRate = 0;
    int referenceReceived = 0;
    {
        zibtest::RelayPhone receiver(hostId);
        if (!receiver.connect(relay.webSocketUrl())) {
            std::fprintf(stderr, "the reference receiver could not register\n");
            return std::nullopt;
        }
        referenceRate =
            measure(phones, envelopes, [&] { return static_cast<int>(receiver.received.size()) - 1; });
        referenceReceived = static_cast<int>(receiver.received.size()) - 1;
        receiver.socket().close();
        (void)zibtest::waitUntil(
            [&] { return receiver.socket().state() == QAbstractSocket::UnconnectedState; });
    }

    // The host path: the signaling client authenticates every envelope.
    CountingDelegate delegate(phoneIndex);
    zib::SignalingService service;
    service.delegate = &delegate;
    runAsync(service.connect());
    const QString registered = QStringLiteral("Registered %1 (host)\n").arg(QString::fromStdString(hostId));
    if (service.state() != zib::SignalingConnectionState::connected || !relay.waitForOutput(registered)) {
        std::fprintf(stderr, "the host did not register at the relay\n");
        return std::nullopt;
    }
    const double hostRate = measure(phones, envelopes, [&] { return delegate.accepted; });
    service.delegate = nullptr;
    runAsync(service.disconnect());

    std::printf("signaling through %s, %d phones x %d signed envelopes on loopback\n",
                qPrintable(relayBinary), kPhones, kEnvelopesPerPhone);
    std::printf("host path (SignalingService, verified):   %10.0f envelopes/s\n", hostRate);
    std::printf("reference (plain receiver, no checks):    %10.0f envelopes/s\n", referenceRate);
    std::printf("ratio host/reference:                     %10.2f\n",
                referenceRate > 0 ? hostRate / referenceRate : 0.0);

    const bool intact = delegate.accepted == kTotal && delegate.outOfOrder == 0 && delegate.unexpected == 0 &&
                        delegate.complete();
    zib::DeviceStorage::setSharedForTesting();
    if (!intact || referenceReceived != kTotal) {
        std::fprintf(
            stderr,
            "FAILED: host accepted %d of %d (%d out of order, %d unexpected); reference received %d\n",
            delegate.accepted, kTotal, delegate.outOfOrder, delegate.unexpected, referenceReceived);
        return std::nullopt;
    }
    return Rates{hostRate, referenceRate};
}

} // namespace

// With ZIB_BENCH_BASELINE_RELAY naming another zib-relay binary (an earlier
// build), the same run also measures through that one and prints this relay's
// rates against it.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const auto current = runThrough(zibtest::RelayProcess::defaultBinary());
    if (!current) {
        return 1;
    }
    const QString baseline = qEnvironmentVariable("ZIB_BENCH_BASELINE_RELAY");
    if (baseline.isEmpty()) {
        return 0;
    }
    const auto before = runThrough(baseline);
    if (!before) {
        return 1;
    }
    std::printf("this relay / baseline relay, host path:   %10.2f\n", current->host / before->host);
    std::printf("this relay / baseline relay, reference:   %10.2f\n", current->reference / before->reference);
    return 0;
}
