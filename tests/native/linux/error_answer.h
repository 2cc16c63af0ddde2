#pragma once

#include "channels/channel_exceptions.h"

#include <gtest/gtest.h>

namespace zibtest {

// The error that call (a channel call run to its end) answered with; an
// answer without an error fails the test and yields an empty error.
template <typename Call>
zib::PlatformException errorAnswer(Call&& call) {
    try {
        call();
    } catch (const zib::PlatformException& error) {
        return error;
    }
    ADD_FAILURE() << "the call answered without an error";
    return zib::PlatformException({}, {});
}

} // namespace zibtest
