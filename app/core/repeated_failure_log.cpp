/*
 * Folds a run of equal failures into one opening line and one closing count; a nonzero count is
 * what marks a run as open.
 */
#include "app/core/repeated_failure_log.h"

namespace zib {

RepeatedFailureLog::RepeatedFailureLog(QString operation, Log log)
    : _operation(std::move(operation))
    , _log(std::move(log)) {}

void RepeatedFailureLog::failed(const QString& text) {
    if (_count > 0 && text == _text) {
        ++_count;
        return;
    }
    // Closes the old run before its text is replaced: failures A, A, B log "failed: A", "failed 2
    // times", "failed: B".
    endRun();
    _text = text;
    _count = 1;
    _log(_operation + QStringLiteral(" failed: ") + text);
}

void RepeatedFailureLog::succeeded() {
    endRun();
}

void RepeatedFailureLog::endRun() {
    if (_count == 0) {
        return;
    }
    _log(_operation + (_count == 1 ? QStringLiteral(" failed once")
                                   : QStringLiteral(" failed %1 times").arg(_count)));
    _count = 0;
}

} // namespace zib
