/*
 * Sorts a failed channel call's error by exception type and remembers a missing plug-in, so that
 * its failure is logged just once.
 */
#include "app/desktop/plugin_presence.h"

#include "channels/channel_exceptions.h"

namespace zib {

bool PluginPresence::shouldLog(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MethodNotImplementedException&) {
        return true;
    } catch (const MissingPluginException&) {
        // exchange hands back the old flag: false at first, so true is returned; true later, so
        // false.
        return !std::exchange(_missing, true);
    } catch (...) {
        return true;
    }
}

} // namespace zib
