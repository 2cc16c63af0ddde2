#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace zibtest {

// Shell scripts for tests that start programs on pseudo-terminals, in a
// temporary folder without spaces, so that a script's path is one command word.
class ShellScripts {
public:
    // An executable "#!/bin/sh" script running body; returns its path.
    QString write(const QByteArray& body) {
        const QString path = QDir(_dir.path()).filePath(QStringLiteral("s%1.sh").arg(++_count));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + body + "\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    // The folder, for other files the scripts use.
    QString path() const { return _dir.path(); }

private:
    QTemporaryDir _dir;
    int _count = 0;
};

} // namespace zibtest
