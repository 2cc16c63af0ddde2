/*
 * Rethrows the stored error so that the catch clauses can sort it by type; error must not be null.
 */
#include "app/desktop/channel_failure_text.h"

#include "app/core/errors.h"
#include "channels/channel_exceptions.h"

namespace zib {

QString channelFailureText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const PlatformException& e) {
        return e.message;
    } catch (...) {
        return errorText(error);
    }
}

} // namespace zib
