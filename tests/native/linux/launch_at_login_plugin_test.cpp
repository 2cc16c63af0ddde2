// The launch-at-login plug-in against a temporary config folder: the entry it
// writes and reads back (and desktop-file-validate accepts), what counts as
// our entry, removal, failures and argument rules; and the program line's
// quoting.

#include "channels/method_channel.h"
#include "native/linux/autostart_entry.h"
#include "native/linux/launch_at_login_plugin.h"
#include "tests/app/core/log_tail.h"
#include "tests/native/linux/error_answer.h"
#include "tests/support/async_test.h"
#include "tests/support/file_mode.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zib;
using namespace zibtest;
using zib::native::LaunchAtLoginPlugin;

namespace {

// The source name under which the plug-in's log lines are looked up; logged() filters by it, so
// lines from other sources do not disturb the exact log comparisons.
const QString kSource = QStringLiteral("LaunchAtLogin");
// The space in this path makes quoting necessary, so the fixture's tests run on a quoted program
// line rather than on the plain form.
const QString kProgram = QStringLiteral("/opt/ZIB Host/zib-host");
const QString kProgramLine = QStringLiteral("\"/opt/ZIB Host/zib-host\"");

TEST(AutostartProgramLine, QuotesAsDesktopEntriesRead) {
    struct Case {
        const char* path;
        // Holds std::nullopt for paths that must be refused, which is a different answer from an
        // empty line.
        std::optional<QString> line;
    };
    // A worked case: a quote in the path first becomes \" inside the quoted argument, and the
    // string escaping turns that into \\" in the file. A single backslash goes to two and then to
    // four. A percent sign is doubled but does not itself call for quotes, so /opt/100% stays
    // unquoted while /opt/100% sure is quoted because of its space.
    const Case cases[] = {
        {"/usr/bin/zib-host", QStringLiteral("/usr/bin/zib-host")},
        {"/opt/ZIB Host/zib-host", QStringLiteral("\"/opt/ZIB Host/zib-host\"")},
        {"/opt/it's/zib-host", QStringLiteral("\"/opt/it's/zib-host\"")},
        {"/opt/a(1)/zib-host", QStringLiteral("\"/opt/a(1)/zib-host\"")},
        {"/home/u/~/zib-host", QStringLiteral("\"/home/u/~/zib-host\"")},
        {"/opt/x;rm -rf ~/zib-host", QStringLiteral("\"/opt/x;rm -rf ~/zib-host\"")},
        // '"', '`' and '$' get a backslash inside the quotes, which the string
        // escaping of every value then doubles.
        {"/opt/a \"b\"/zib-host", QStringLiteral(R"("/opt/a \\"b\\"/zib-host")")},
        {"/opt/$HOME/zib-host", QStringLiteral(R"("/opt/\\$HOME/zib-host")")},
        {"/opt/`id`/zib-host", QStringLiteral(R"("/opt/\\`id\\`/zib-host")")},
        // A literal backslash ends up as four.
        {"/opt/a\\b/zib-host", QStringLiteral(R"("/opt/a\\\\b/zib-host")")},
        // '%' starts a field code, quoted or not.
        {"/opt/100%/zib-host", QStringLiteral("/opt/100%%/zib-host")},
        {"/opt/100% sure/zib-host", QStringLiteral("\"/opt/100%% sure/zib-host\"")},
        {"/opt/Zürich/zib-host", QStringLiteral("/opt/Zürich/zib-host")},
        // Not absolute, or holding control characters: no line.
        {"", std::nullopt},
        {"zib-host", std::nullopt},
        {"./zib-host", std::nullopt},
        {"/opt/a\nExec=/bin/evil", std::nullopt},
        {"/opt/a\tb", std::nullopt},
        {"/opt/a\x7f/zib-host", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The paths are decoded as UTF-8 because one of them holds a non-ASCII letter.
        EXPECT_EQ(native::autostartProgramLine(QString::fromUtf8(c.path)), c.line);
    }
}

class LaunchAtLoginPluginTest : public ::testing::Test {
protected:
    // The registry is shared by the whole process, so handlers left by an earlier test are cleared
    // before this one registers. The members are built before this body runs, so the temporary
    // folder already exists when its path is handed over.
    LaunchAtLoginPluginTest() {
        ChannelRegistry::shared().clear();
        plugin = LaunchAtLoginPlugin::registerWith(ChannelRegistry::shared(), config.path(), kProgram);
    }
    // This body runs before the members are destroyed, so events still queued are handled while
    // the plug-in and its temporary folder exist.
    ~LaunchAtLoginPluginTest() override {
        ChannelRegistry::shared().clear();
        drainEvents();
    }

    // Goes through the channel by name, as a real caller would, and waits for the answer. An error
    // answer surfaces as an exception, which the argument tests rely on.
    ChannelValue call(const char* method, ChannelValue arguments = nullptr) {
        const MethodChannel channel(LaunchAtLoginPlugin::kChannelName);
        return runAsync(channel.invokeMethod(QString::fromLatin1(method), std::move(arguments)));
    }
    QString autostart() const { return QDir(config.path()).filePath(QStringLiteral("autostart")); }
    QString entry() const { return QDir(autostart()).filePath(QStringLiteral("zib-host.desktop")); }
    // A failed ASSERT here leaves only this helper, not the test that called it. The file is
    // closed when it goes out of scope, so the text is on disk before the next isEnabled call.
    void writeEntry(const QByteArray& text) const {
        QDir().mkpath(autostart());
        QFile file(entry());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    // A missing or unreadable file gives empty bytes, so a comparison with expected text fails
    // instead of the helper stopping the test.
    static QByteArray read(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QStringList logged() const { return log.messages(kSource); }

    // Members are destroyed in reverse order: the fixture lets go of the plug-in first, and the
    // folder is deleted last.
    QTemporaryDir config;
    LogTail log;
    std::shared_ptr<LaunchAtLoginPlugin> plugin;
};

TEST_F(LaunchAtLoginPluginTest, EnablingWritesAnEntryThatReadsBack) {
    EXPECT_EQ(call("isSupported"), true);
    EXPECT_EQ(call("isEnabled"), false);

    EXPECT_EQ(call("setEnabled", {{"enabled", true}}), true);

    // Compares the whole file, so key order and the final newline count as well as the values.
    EXPECT_EQ(read(entry()), QByteArray("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=ZIB Host\n"
                                        "Comment=Lets a paired phone reach this computer's terminals and "
                                        "desktop\n"
                                        "Exec=\"/opt/ZIB Host/zib-host\"\n"
                                        "Icon=zib-host\n"
                                        "NoDisplay=false\n"
                                        "X-GNOME-Autostart-enabled=true\n"));
    EXPECT_EQ(fileMode(entry()), 0644u);
    EXPECT_EQ(fileMode(autostart()), 0700u);
    // Hidden files are listed too, so a temporary dot file left behind by the write would show up
    // here.
    EXPECT_EQ(QDir(autostart()).entryList(QDir::Files | QDir::Hidden), QStringList{"zib-host.desktop"});
    EXPECT_EQ(call("isEnabled"), true);
    // Four calls have been made by now and only setEnabled has logged; the queries stay silent.
    EXPECT_EQ(logged(), QStringList{"Registered for launch at login"});

    // Enabling again rewrites the same entry; an existing folder keeps its mode.
    ASSERT_EQ(::chmod(QFile::encodeName(autostart()).constData(), 0755), 0);
    EXPECT_EQ(call("setEnabled", {{"enabled", true}}), true);
    // 0755 differs from the 0700 that a newly created folder gets, so resetting the mode would be
    // noticed.
    EXPECT_EQ(fileMode(autostart()), 0755u);
    EXPECT_EQ(call("isEnabled"), true);
}

// The entry as written for program paths that need quoting and escaping is
// one that desktops accept: desktop-file-validate, the format's reference
// checker, finds nothing in it. A machine without the validator fails this
// test rather than skip it.
TEST_F(LaunchAtLoginPluginTest, TheEntryPassesTheDesktopEntryValidator) {
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    ASSERT_FALSE(validator.isEmpty())
        << "desktop-file-validate is not installed (package desktop-file-utils)";
    for (const char* program :
         {"/usr/bin/zib-host", "/opt/ZIB Host/zib-host", "/opt/a \"b\" $HOME `id`/zib-host",
          "/opt/a\\b/zib-host", "/opt/100% sure/zib-host", "/opt/Zürich/zib-host"}) {
        SCOPED_TRACE(program);
        // Each round registers a plug-in for another program path but keeps the same config
        // folder, so enabling overwrites the entry from the round before.
        ChannelRegistry::shared().clear();
        plugin = LaunchAtLoginPlugin::registerWith(ChannelRegistry::shared(), config.path(),
                                                   QString::fromUtf8(program));
        ASSERT_EQ(call("setEnabled", {{"enabled", true}}), true);
        QProcess validate;
        // Joins error output to standard output, so the emptiness check below covers both.
        validate.setProcessChannelMode(QProcess::MergedChannels);
        validate.start(validator, {QStringLiteral("--no-hints"), entry()});
        // Also fails when the validator could not be started or ran past the default time limit.
        ASSERT_TRUE(validate.waitForFinished());
        // The exit code means something only if the process ended normally, so this is checked as
        // well.
        EXPECT_EQ(validate.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(validate.exitCode(), 0);
        EXPECT_EQ(validate.readAll().toStdString(), "");
    }
}

TEST_F(LaunchAtLoginPluginTest, OnlyOurOwnEnabledEntryCounts) {
    // Most cases vary this valid text in one respect, so that respect alone decides the answer. In
    // the last case, 65536 filler bytes on top of a valid entry push it over the limit.
    const QByteArray ours = native::autostartEntryText(kProgramLine);
    struct Case {
        const char* name;
        QByteArray text;
        bool enabled;
    };
    const Case cases[] = {
        {"as written", ours, true},
        {"spaces around '=' and CRLF",
         "[Desktop Entry]\r\nType=Application\r\nExec = \"/opt/ZIB Host/zib-host\"\r\n", true},
        {"another program", native::autostartEntryText(QStringLiteral("/usr/bin/zib-host")), false},
        {"our program with arguments", native::autostartEntryText(kProgramLine + QStringLiteral(" --pair")),
         false},
        {"Exec in another group",
         "[Desktop Entry]\nType=Application\n[Desktop Action x]\nExec=" + kProgramLine.toUtf8() + "\n",
         false},
        {"hidden", ours + "Hidden=true\n", false},
        {"switched off in the session settings",
         QByteArray(ours).replace("X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false"),
         false},
        {"first Exec wins", "[Desktop Entry]\nExec=/usr/bin/other\nExec=" + kProgramLine.toUtf8() + "\n",
         false},
        {"no group", "Exec=" + kProgramLine.toUtf8() + "\n", false},
        {"empty", "", false},
        {"over the size limit", ours + "Comment[x]=" + QByteArray(64 * 1024, 'a') + "\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The plug-in is not registered again between cases, so each answer has to come from the
        // file as it is now, not from a remembered state.
        writeEntry(c.text);
        EXPECT_EQ(call("isEnabled"), c.enabled);
    }
}

TEST_F(LaunchAtLoginPluginTest, LinksAndFoldersAtTheEntrysNameAreNotEntries) {
    // A link to a perfect entry is still not ours to trust.
    QTemporaryDir elsewhere;
    const QString target = QDir(elsewhere.path()).filePath(QStringLiteral("zib-host.desktop"));
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(native::autostartEntryText(kProgramLine));
    file.close();
    QDir().mkpath(autostart());
    ASSERT_TRUE(QFile::link(target, entry()));
    EXPECT_EQ(call("isEnabled"), false);

    // Enabling replaces the link instead of writing through it.
    EXPECT_EQ(call("setEnabled", {{"enabled", true}}), true);
    // Writing through the link would have left it in place, with the entry's text in the target.
    EXPECT_FALSE(QFileInfo(entry()).isSymLink());
    EXPECT_EQ(call("isEnabled"), true);

    // Disabling removes a link, not what it points to.
    ASSERT_TRUE(QFile::remove(entry()));
    ASSERT_TRUE(QFile::link(target, entry()));
    EXPECT_EQ(call("setEnabled", {{"enabled", false}}), true);
    // exists() follows links and is false for a dangling one, so isSymLink() is asked too;
    // otherwise a remaining link with a lost target would pass as removed.
    EXPECT_FALSE(QFileInfo(entry()).exists() || QFileInfo(entry()).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(target));

    ASSERT_TRUE(QDir().mkpath(entry()));
    EXPECT_EQ(call("isEnabled"), false);
}

TEST_F(LaunchAtLoginPluginTest, DisablingRemovesTheEntryAndAbsentIsDone) {
    ASSERT_EQ(call("setEnabled", {{"enabled", true}}), true);

    EXPECT_EQ(call("setEnabled", {{"enabled", false}}), true);
    EXPECT_FALSE(QFileInfo::exists(entry()));
    EXPECT_EQ(call("isEnabled"), false);
    // Nothing is left to remove, yet the answer is still true and the log below gains a second
    // "Unregistered" line.
    EXPECT_EQ(call("setEnabled", {{"enabled", false}}), true);

    EXPECT_EQ(logged(), (QStringList{"Registered for launch at login", "Unregistered from launch at login",
                                     "Unregistered from launch at login"}));
}

TEST_F(LaunchAtLoginPluginTest, FailuresAnswerFalseAndAreLogged) {
    // A file where the autostart folder belongs.
    QFile blocker(autostart());
    // With a regular file under this name, the autostart folder cannot be created, so enabling
    // fails before any entry is written.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_EQ(call("setEnabled", {{"enabled", true}}), false);
    // A folder at the entry's name cannot be removed as a file.
    ASSERT_TRUE(QFile::remove(autostart()));
    // Creates the autostart folder and, inside it, a folder with the entry's own name.
    ASSERT_TRUE(QDir().mkpath(entry()));
    EXPECT_EQ(call("setEnabled", {{"enabled", false}}), false);

    const QStringList lines = logged();
    ASSERT_EQ(lines.size(), 2);
    // Only the start is compared; what follows the last colon is left open.
    EXPECT_TRUE(lines[0].startsWith("Failed to set launch at login: could not create " + autostart() + ": "))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith("Failed to set launch at login: could not remove " + entry() + ": "))
        << lines[1].toStdString();
}

TEST_F(LaunchAtLoginPluginTest, AProgramPathWithoutALineIsRefused) {
    ChannelRegistry::shared().clear();
    // The newline would otherwise start a second Exec line in the entry. autostartProgramLine
    // gives no line for this path, so there is nothing to write.
    plugin = LaunchAtLoginPlugin::registerWith(ChannelRegistry::shared(), config.path(),
                                               QStringLiteral("/opt/a\nExec=/bin/evil"));

    EXPECT_EQ(call("setEnabled", {{"enabled", true}}), false);
    EXPECT_FALSE(QFileInfo::exists(entry()));
    EXPECT_EQ(call("isEnabled"), false);
    // The newline in the path is logged as a backslash and an n, which keeps the message on one
    // line.
    EXPECT_EQ(logged(), QStringList{"Failed to set launch at login: the program path cannot be written in an "
                                    "autostart entry: /opt/a\\nExec=/bin/evil"});
}

TEST_F(LaunchAtLoginPluginTest, BadArgumentsAnswerInvalidArgs) {
    // Only an object with a real boolean under the exact key is accepted: 1 and "yes" are not
    // converted, and "Enabled" with a capital does not match.
    const ChannelValue cases[] = {
        nullptr,
        true,
        ChannelValue::object(),
        ChannelValue::array({true}),
        {{"enabled", "yes"}},
        {{"enabled", 1}},
        {{"enabled", nullptr}},
        {{"Enabled", true}},
    };
    for (const ChannelValue& arguments : cases) {
        SCOPED_TRACE(arguments.dump());
        const PlatformException error = errorAnswer([&] { call("setEnabled", arguments); });
        EXPECT_EQ(error.code, QStringLiteral("INVALID_ARGS"));
        EXPECT_EQ(error.message, QStringLiteral("Expected 'enabled' bool"));
        // The error carries the rejected arguments back unchanged.
        EXPECT_EQ(error.details, arguments);
    }
    EXPECT_THROW(call("register"), MethodNotImplementedException);
    // Rejected arguments leave the disk alone: not even the autostart folder has been created, and
    // nothing was logged.
    EXPECT_FALSE(QFileInfo::exists(autostart()));
    EXPECT_TRUE(logged().isEmpty());
}

} // namespace
