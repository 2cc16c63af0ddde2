// The identity recovery of a host without a window: the report a failed
// start prints, and zib-host --reset-identity with its terminal played by
// the test.

#include "app/identity/crypto_service.h"
#include "app/identity/device_storage.h"
#include "app/identity/host_identity.h"
#include "app/identity_recovery_console.h"
#include "tests/app/identity/fake_private_key_store.h"
#include "tests/support/async_test.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using namespace zib;
using zib::protocol::Bytes;
using zibtest::FakePrivateKeyStore;

// The number matches the two phones that the fixture pairs and the count handed to the report
// test. Change them together.
const QString kResetText = QStringLiteral(
    "Your 2 paired phones will be removed and need to be paired again. The old key is kept as a backup.");
// Built from kResetText, which must stay above it: globals of one file are initialized in the
// order they are defined.
const QString kResetLine = QStringLiteral("Reset this Mac's identity? ") + kResetText;

// The terminal: whether standard input is one, the one line it answers
// (none: the input ended), and what was printed.
struct FakeTerminal {
    bool isTerminal = true;
    // Reading does not use the answer up: every further read would get the same line again, and
    // the counter below shows how often it was asked for.
    std::optional<QString> answer;
    int reads = 0;
    QStringList out;
    QStringList err;

    // The functions keep a pointer to this terminal, so it must stay in place and outlive the
    // Console. run() meets this by waiting for the command to end.
    Console console() {
        Console console;
        console.print = [this](const QString& line) { out.append(line); };
        console.printError = [this](const QString& line) { err.append(line); };
        console.inputIsTerminal = [this] { return isTerminal; };
        console.readLine = [this] {
            ++reads;
            return answer;
        };
        return console;
    }
};

// A host that ran before with two paired phones; each storage() is a new
// process's view of its preferences and key store.
class IdentityResetCommandTest : public ::testing::Test {
protected:
    // Goes through a normal first start, so key and public key fit each other, and then pairs two
    // phones. Tests damage this sound state as they need.
    IdentityResetCommandTest() {
        CryptoService crypto;
        // Refers to the object held by current and is valid only until storage() is called again.
        auto& first = storage();
        zibtest::runAsync(first.initialize());
        zibtest::runAsync(loadOrCreateHostIdentity(first, crypto));
        for (const char* id : {"phone-1", "phone-2"}) {
            zibtest::runAsync(
                first.addPairedClient({QString::fromLatin1(id), QString::fromLatin1(id), std::nullopt}));
        }
        // A copy of the generated key, kept for putting the host right again and for telling a new
        // key from the old one.
        good = *keys.primary;
    }

    // Destroys the storage made before, while the folder and the key contents carry over. The
    // result is not initialized yet: callers that want to use it directly do that first.
    DeviceStorage& storage() {
        current = std::make_unique<DeviceStorage>(QProcessEnvironment(),
                                                  folder.filePath(QStringLiteral("prefs.json")));
        current->setPrivateKeyStore(std::make_unique<FakePrivateKeyStore>(keys));
        return *current;
    }
    // Returns the raw bytes, so comparing two results notices any change to the file, even one
    // that would parse to the same values.
    QByteArray preferences() const {
        QFile file(folder.filePath(QStringLiteral("prefs.json")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Hands the command a storage that nothing has initialized, as a new process would. That
    // storage stays in current, where a test can look at it after the run.
    int run(FakeTerminal& terminal) {
        return zibtest::runAsync(identity_console::resetIdentity(storage(), terminal.console()));
    }

    // Declared before current, as are the key contents, so that both still exist when the storage
    // is destroyed.
    QTemporaryDir folder;
    FakePrivateKeyStore::Contents keys;
    Bytes good;
    std::unique_ptr<DeviceStorage> current;
};

TEST_F(IdentityResetCommandTest, ResetsADamagedIdentityOnlyAfterYes) {
    // Only "y" or "yes" as the whole answer resets, with spaces around it and upper case ignored.
    // Everything else, an empty line and the end of input included, cancels.
    const struct {
        std::optional<QString> answer;
        bool resets;
    } cases[] = {
        {QStringLiteral("yes"), true}, {QStringLiteral("y"), true}, {QStringLiteral(" YES "), true},
        {QStringLiteral("no"), false}, {QStringLiteral(""), false}, {QStringLiteral("yes please"), false},
        {std::nullopt, false}, // the input ended
    };
    // Three bytes are too few for a 32-byte seed. The store still returns a key, so the identity
    // counts as damaged and not as missing.
    const Bytes damaged(3, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.value_or(QStringLiteral("<end of input>")).toStdString());
        // Runs at the start of each case because a reset leaves a new key and a backup behind. The
        // stale backup would spoil the check that cancelling makes none.
        keys.primary = damaged;
        keys.backup.reset();
        // Taken just before the run, as the case before may have rewritten the file.
        const QByteArray before = preferences();
        FakeTerminal terminal;
        terminal.answer = c.answer;
        const int status = run(terminal);
        EXPECT_EQ(terminal.reads, 1);
        // Problem, question and outcome make at least three lines. Stops here if there are fewer,
        // as the lines are then picked by index.
        ASSERT_GE(terminal.out.size(), 3);
        EXPECT_TRUE(
            terminal.out[0].startsWith(QStringLiteral("Host identity problem: Saved key data is damaged. ")))
            << terminal.out[0].toStdString();
        EXPECT_EQ(terminal.out[1], kResetLine);
        if (c.resets) {
            EXPECT_EQ(status, 0);
            // The command removes the old key but makes no new one, which is left to the next
            // start.
            EXPECT_FALSE(keys.primary);
            EXPECT_EQ(keys.backup, damaged); // the old key is kept
            // Here current is the storage that run() made, so this is the list the reset itself
            // left in memory.
            EXPECT_TRUE(current->getPairedClients().isEmpty());
            EXPECT_TRUE(terminal.out.last().startsWith(QStringLiteral("The host identity was reset.")));
            // The next start makes a new identity.
            auto& next = storage();
            zibtest::runAsync(next.initialize());
            CryptoService crypto;
            zibtest::runAsync(loadOrCreateHostIdentity(next, crypto));
            EXPECT_TRUE(keys.primary);
            // The damaged key was moved to the backup, so neither it nor the original key may come
            // back as the new one.
            EXPECT_NE(*keys.primary, good);
            // Back to the damaged host with its phones for the next case.
            zibtest::runAsync(
                next.addPairedClient({QStringLiteral("phone-1"), QStringLiteral("key-1"), std::nullopt}));
            zibtest::runAsync(
                next.addPairedClient({QStringLiteral("phone-2"), QStringLiteral("key-2"), std::nullopt}));
        } else {
            EXPECT_EQ(status, kIdentityProblemExitStatus);
            EXPECT_EQ(keys.primary, damaged);
            EXPECT_FALSE(keys.backup);
            // Cancelling must not write at all: the file is compared byte by byte with its state
            // before the run.
            EXPECT_EQ(preferences(), before);
            EXPECT_EQ(terminal.out.last(), QStringLiteral("Cancelled: nothing was reset."));
        }
    }
}

// Without a terminal, when a reset would lose the key, and when there is
// nothing to mend, nothing is asked and nothing changes.
TEST_F(IdentityResetCommandTest, RefusesWithoutATerminalAndLeavesWhatItCannotOrNeedNotMend) {
    const struct {
        const char* name;
        bool isTerminal;
        // Applied on top of a sound key, so each case shows just the one condition it sets. The
        // last case changes nothing.
        std::function<void(FakePrivateKeyStore::Contents&)> arrange;
        int status;
        QString says; // the last line, on standard error when failing
    } cases[] = {
        {"no terminal", false, [](auto& k) { k.primary = Bytes(3, 0); }, kIdentityProblemExitStatus,
         QStringLiteral(
             "zib-host --reset-identity asks before it resets, and standard input is not a terminal: "
             "nothing was reset. Run it in a terminal.")},
        {"an unreadable key store", true, [](auto& k) { k.failRead = true; }, kIdentityProblemExitStatus,
         QStringLiteral(
             "A reset has to keep the old key as a backup, so it needs the key store to be readable: "
             "nothing was reset. Fix access to it, then run zib-host again.")},
        {"a sound identity", true, [](auto&) {}, 0,
         QStringLiteral("The host identity loads without a problem: nothing to reset.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The contents are shared by all cases, so the read fault of the second case has to be
        // switched off before the third.
        keys.primary = good;
        keys.failRead = false;
        c.arrange(keys);
        // Copied after arrange, so it is the damaged key in the first case and the good one in the
        // others.
        const auto primary = keys.primary;
        const QByteArray before = preferences();
        FakeTerminal terminal;
        terminal.isTerminal = c.isTerminal;
        // The terminal would agree if asked. An unchanged host together with no reads therefore
        // means the question was never put, not that it was declined.
        terminal.answer = QStringLiteral("yes");
        EXPECT_EQ(run(terminal), c.status);
        EXPECT_EQ(terminal.reads, 0);
        // Refusals go to standard error, while the sound identity's message is ordinary output
        // with status 0.
        const QStringList& said = c.status == 0 ? terminal.out : terminal.err;
        ASSERT_FALSE(said.isEmpty());
        EXPECT_EQ(said.last(), c.says);
        EXPECT_EQ(keys.primary, primary);
        EXPECT_FALSE(keys.backup);
        EXPECT_EQ(preferences(), before);
    }
}

TEST_F(IdentityResetCommandTest, AResetThatFailsSaysWhy) {
    keys.primary = Bytes(3, 0);
    // The store can be read but refuses to delete, so the command gets past the question and fails
    // in the reset itself.
    keys.failDelete = true;
    FakeTerminal terminal;
    terminal.answer = QStringLiteral("yes");
    EXPECT_EQ(run(terminal), kIdentityProblemExitStatus);
    ASSERT_FALSE(terminal.err.isEmpty());
    // The line is put together from the problem's title, the message of the failed step and, in
    // brackets, the key store's own error.
    EXPECT_EQ(terminal.err.last(),
              QStringLiteral("The reset failed. Host identity problem: Keychain unavailable. "
                             "Could not remove the old host private key. (delete refused)"));
    // A reset that could not remove the key must leave the pairings alone, or the user would lose
    // the phones and still have the damaged identity.
    EXPECT_EQ(current->getPairedClients().size(), 2);
}

// Calls problemReport() directly with an exception and a phone count, so no storage or terminal is
// involved.
TEST(IdentityProblemReport, NamesTheCommandsThatTryAgainAndResetWhereAResetCanMend) {
    const IdentityKeyException damaged(IdentityProblem::corrupt, QStringLiteral("The key is short."));
    // Damaged data can be mended by a reset, so a fourth line offers it with the same warning text
    // the command shows. This exception has no detail, so no brackets follow its message.
    EXPECT_EQ(
        identity_console::problemReport(damaged, 2),
        (QStringList{
            QStringLiteral("Host identity problem: Saved key data is damaged. The key is short."),
            QStringLiteral("ZIB Host can't start (2 paired phones). Your phones won't be able to connect "
                           "until this is resolved."),
            QStringLiteral("To try again once the cause is fixed, run: zib-host"),
            QStringLiteral("To reset the identity instead, run: zib-host --reset-identity (") + kResetText +
                QStringLiteral(")"),
        }));
    const IdentityKeyException locked(IdentityProblem::unavailable, QStringLiteral("Locked."),
                                      QStringLiteral("no keyring"));
    // Only three lines: a reset has to read the old key to back it up, so it is not offered while
    // the store is unavailable. A count of 0 is worded "no paired phones", and the detail appears
    // in brackets after the message.
    EXPECT_EQ(
        identity_console::problemReport(locked, 0),
        (QStringList{
            QStringLiteral("Host identity problem: Keychain unavailable. Locked. (no keyring)"),
            QStringLiteral("ZIB Host can't start (no paired phones). Your phones won't be able to connect "
                           "until this is resolved."),
            QStringLiteral("To try again once the cause is fixed, run: zib-host"),
        }));
}

} // namespace
