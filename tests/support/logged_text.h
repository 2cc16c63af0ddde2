#pragma once

#include "app/core/log_service.h"
#include "tests/support/async_test.h"

#include <QFile>

namespace zibtest {

// Everything the shared log service has written to its file so far (the
// service must be initialised; the test main gives it a private folder).
inline QByteArray loggedText() {
    zibtest::await(zib::LogService::shared().flush());
    QFile file(zib::LogService::shared().logFilePath().value_or(QString()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace zibtest
