#include "async/serial_chain.h"

namespace zib {

Future<void> SerialChain::append(Step step) {
    _tail = spawn([](Future<void> previous, Step step) -> QCoro::Task<void> {
        try {
            co_await previous;
        } catch (...) {
            // The failure belongs to the previous step's caller.
        }
        co_await step();
    }(_tail, std::move(step)));
    return _tail;
}

} // namespace zib
