// Decodes any input as a wire message. A decoded message has a non-empty type
// and an object as data, and survives the host's outgoing form unchanged.

#include "fuzz_check.h"
#include "protocol/wire_message.h"

using namespace zib::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto message = WireMessageCodec::tryDecode(text);
    if (!message) {
        return 0;
    }
    FUZZ_CHECK(!message->type.empty() && message->data.is_object());
    FUZZ_CHECK(WireMessageCodec::tryDecode(WireMessageCodec::encode(*message)) == message);
    return 0;
}
