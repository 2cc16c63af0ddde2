#pragma once

#include <QFile>
#include <QString>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace zibtest {

// The mode bits of path (permissions, set-id and sticky); a failed stat fails
// the test.
inline mode_t fileMode(const QString& path) {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777;
}

} // namespace zibtest
