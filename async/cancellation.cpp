/*
 * Builds a never-cancelled token from a discarded source's future, which nothing can complete.
 */
#include "async/cancellation.h"

namespace zib {

CancelToken::CancelToken()
    : _cancelled(CancelSource().token()._cancelled) {}

bool CancelToken::isCancelled() const {
    return _cancelled.isCompleted();
}

} // namespace zib
