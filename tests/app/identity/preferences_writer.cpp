// Test helper: rewrites the preferences file at argv[1] as fast as it can with
// a growing, self-checking value, until it is killed. Prints "ready" once the
// first write is on disk.
#include "app/identity/preferences_store.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    auto store = zib::PreferencesStore::open(QString::fromLocal8Bit(argv[1]));
    for (int round = 1;; ++round) {
        QStringList values;
        for (int i = 0; i < 2000; ++i) {
            values << QStringLiteral("round %1 value %2").arg(round).arg(i);
        }
        auto written = store->setStringList(QStringLiteral("values"), values);
        QEventLoop loop;
        written.onComplete([&] { loop.quit(); });
        loop.exec();
        if (round == 1) {
            std::puts("ready");
            std::fflush(stdout);
        }
    }
}
