/*
 * Turns an identity problem and a count of paired phones into the wording shown to the user.
 * Longer texts are built from shorter ones: the reset text embeds the paired summary, and the
 * clipboard details embed the problem's short name. The functions keep no state, and one of them
 * reads the count from the device storage.
 */
#include "app/ui/identity_recovery_texts.h"

#include "app/identity/device_storage.h"

namespace zib {

QString IdentityRecoveryTexts::summary(IdentityProblem problem) {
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
    // Reached when the value is none of the four named problems; the caller then gets an empty
    // string. Without a default case, a compiler can warn here when a problem is added.
    return {};
}

QString IdentityRecoveryTexts::explanation(IdentityProblem problem) {
    switch (problem) {
    case IdentityProblem::unavailable:
        return QStringLiteral(
            "ZIB Host needs access to its key in your Keychain. Unlock your Keychain, or allow "
            "access when macOS asks, then try again.");
    case IdentityProblem::missing:
    // Both cases share one explanation; the summary line is what tells them apart.
    case IdentityProblem::mismatch:
        return QStringLiteral(
            "ZIB Host couldn't find the key that identifies this Mac to your paired phones.");
    case IdentityProblem::corrupt:
        return QStringLiteral("ZIB Host's saved key is damaged.");
    }
    return {};
}

QString IdentityRecoveryTexts::problemName(IdentityProblem problem) {
    switch (problem) {
    case IdentityProblem::unavailable:
        return QStringLiteral("unavailable");
    case IdentityProblem::missing:
        return QStringLiteral("missing");
    case IdentityProblem::mismatch:
        return QStringLiteral("mismatch");
    case IdentityProblem::corrupt:
        return QStringLiteral("corrupt");
    }
    return {};
}

bool IdentityRecoveryTexts::offersReset(IdentityProblem problem) {
    return problem != IdentityProblem::unavailable;
}

QString IdentityRecoveryTexts::pairedSummary(int pairedCount) {
    if (pairedCount == 0) {
        return QStringLiteral("No paired phones");
    }
    if (pairedCount == 1) {
        return QStringLiteral("1 paired phone");
    }
    return QString::number(pairedCount) + QStringLiteral(" paired phones");
}

QString IdentityRecoveryTexts::resetText(int pairedCount) {
    // For 2 phones this gives "Your 2 paired phones will be removed and need to be paired again."
    // followed by the backup sentence. A count of 0 takes the other branch, so "No paired phones"
    // does not end up inside the sentence.
    const QString removed = pairedCount > 0
                                ? QStringLiteral("Your ") + pairedSummary(pairedCount).toLower() +
                                      QStringLiteral(" will be removed and need to be paired again.")
                                : QStringLiteral("This Mac will get a new identity.");
    return removed + QStringLiteral(" The old key is kept as a backup.");
}

QString IdentityRecoveryTexts::details(const IdentityKeyException& exception) {
    return QStringLiteral("ZIB Host identity error (") + problemName(exception.problem()) +
           QStringLiteral("): ") + exception.text();
}

int IdentityRecoveryTexts::pairedCount(const DeviceStorage& storage) {
    try {
        return static_cast<int>(storage.getPairedClients().size());
    } catch (const std::exception&) {
        // Zero therefore stands for an empty list as well as an unreadable one, and the texts read
        // the same for both.
        return 0;
    }
}

} // namespace zib
