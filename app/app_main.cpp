#include "app/app_main.h"

#include "app/services/log_service.h"

namespace zib {

QCoro::Task<void> appMain() {
    co_await LogService::shared().initialize();
    hlog(QStringLiteral("ZIB Host starting..."), QStringLiteral("Main"));
}

} // namespace zib
