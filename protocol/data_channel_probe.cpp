/*
 * Extracts the probe id from a ping's data, checking container, member and length in that order.
 */
#include "protocol/data_channel_probe.h"

#include "protocol/utf8.h"

namespace zib::protocol {

std::optional<std::string> parseDataChannelProbeId(const nlohmann::json& data) {
    if (!data.is_object()) {
        return std::nullopt;
    }
    const auto it = data.find("probeId");
    if (it == data.end() || !it->is_string()) {
        return std::nullopt;
    }
    const auto& id = it->get_ref<const std::string&>();
    // Counts code points, not bytes: 64 two-byte characters take 128 bytes and still pass.
    const std::size_t length = utf8::codePointCount(id);
    if (length < 1 || length > kMaxProbeIdCodePoints) {
        return std::nullopt;
    }
    return id;
}

} // namespace zib::protocol
