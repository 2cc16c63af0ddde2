// Shared main of every test executable: a private HOME and XDG tree so no
// test touches the user's files, and a Qt application (offscreen platform)
// whose event loop the coroutine runner drives.

#include <QApplication>
#include <QTemporaryDir>
#include <cstdlib>
#include <gmock/gmock.h>
#include <sys/stat.h>

int main(int argc, char** argv) {
    QTemporaryDir home;
    if (!home.isValid()) {
        return 2;
    }
    const QByteArray root = home.path().toUtf8();
    ::setenv("HOME", root.constData(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/config").constData(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/data").constData(), 1);
    ::setenv("XDG_CACHE_HOME", (root + "/cache").constData(), 1);
    ::setenv("XDG_STATE_HOME", (root + "/state").constData(), 1);
    const QByteArray runtime = root + "/runtime";
    ::mkdir(runtime.constData(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.constData(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    QApplication app(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
