// Reads a probe id from any JSON input and from any text used as the id. An
// id is returned exactly when it is a text of 1 to 64 code points.

#include "fuzz_check.h"
#include "protocol/bounded_json.h"
#include "protocol/data_channel_probe.h"
#include "protocol/utf8.h"

using namespace zib::protocol;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const json value = parseBoundedJsonOrDiscarded(text);
    if (const auto id = parseDataChannelProbeId(value)) {
        FUZZ_CHECK(value["probeId"] == *id);
    }
    if (utf8::isValid(text)) {
        const std::size_t length = utf8::codePointCount(text);
        const auto id = parseDataChannelProbeId(json{{"probeId", text}});
        FUZZ_CHECK(id.has_value() == (length >= 1 && length <= kMaxProbeIdCodePoints));
        FUZZ_CHECK(!id || *id == text);
    }
    return 0;
}
