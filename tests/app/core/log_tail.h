#pragma once

#include "app/core/log_service.h"
#include "tests/support/async_test.h"
#include "tests/support/wait_until.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <chrono>

namespace zibtest {

// What the shared log service wrote since this object was made: the messages
// of one source, without their time stamps.
class LogTail {
public:
    LogTail() {
        runAsync(zib::LogService::shared().initialize());
        await(zib::LogService::shared().flush());
        _start = QFileInfo(path()).size();
    }

    QStringList messages(const QString& source) const {
        const QString tag = QLatin1Char('[') + source + QStringLiteral("] ");
        QStringList messages;
        for (const QString& line : lines()) {
            const auto at = line.indexOf(tag);
            if (at >= 0) {
                messages << line.mid(at + tag.size());
            }
        }
        return messages;
    }

    // Every line, whole.
    QStringList lines() const {
        await(zib::LogService::shared().flush());
        QFile file(path());
        if (!file.open(QIODevice::ReadOnly) || !file.seek(_start)) {
            return {};
        }
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // Runs the event loop until source has logged message; false when the
    // watchdog fires first.
    bool waitFor(const QString& source, const QString& message,
                 std::chrono::milliseconds watchdog = std::chrono::seconds(20)) const {
        return waitUntil([&] { return messages(source).contains(message); }, watchdog);
    }

private:
    static QString path() { return *zib::LogService::shared().logFilePath(); }

    qint64 _start = 0;
};

} // namespace zibtest
