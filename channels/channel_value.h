#pragma once

#include <QString>
#include <nlohmann/json.hpp>
#include <string>

namespace zib {

// The plain values that cross a method channel: null, bool, 64-bit integer,
// double, text, bytes (the JSON binary type), list and string-keyed map.
using ChannelValue = nlohmann::json;
using ChannelBytes = ChannelValue::binary_t;

inline ChannelValue toChannelValue(const QString& text) {
    return text.toStdString();
}
inline QString channelText(const ChannelValue& value) {
    return QString::fromStdString(value.get_ref<const std::string&>());
}

} // namespace zib
