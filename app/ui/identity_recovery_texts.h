#pragma once

#include "app/identity/identity_key_exception.h"

#include <QString>

namespace zib {

class DeviceStorage;

// What the identity recovery says about a problem, in one place for the
// recovery screen, its reset question and the console of a host without a
// window.
struct IdentityRecoveryTexts {
    static inline const QString title = QStringLiteral("ZIB Host can't start");
    static inline const QString consequence =
        QStringLiteral("Your phones won't be able to connect until this is resolved.");
    static inline const QString resetQuestion = QStringLiteral("Reset this Mac's identity?");

    // The problem's summary line ("Saved key data is damaged").
    static QString summary(IdentityProblem problem);
    // What the problem means to the user.
    static QString explanation(IdentityProblem problem);
    // The problem's name in error details ("corrupt").
    static QString problemName(IdentityProblem problem);
    // Whether a reset is offered: not while the key store cannot be read, as
    // the key it holds could not be kept as a backup.
    static bool offersReset(IdentityProblem problem);
    // "No paired phones", "1 paired phone", "2 paired phones".
    static QString pairedSummary(int pairedCount);
    // The reset question's text: what a reset removes, and that the old key stays.
    static QString resetText(int pairedCount);
    // The details put on the clipboard.
    static QString details(const IdentityKeyException& exception);
    // The number of paired phones the paired summary names; none when the
    // stored list cannot be read.
    static int pairedCount(const DeviceStorage& storage);
};

} // namespace zib
