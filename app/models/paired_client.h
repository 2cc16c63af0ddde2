#pragma once

#include <QString>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

namespace zib {

// One paired phone, as stored in the "paired_clients" preference.
struct PairedClient {
    QString deviceId;
    QString publicKey; // base64 of the phone's Ed25519 public key
    std::optional<QString> deviceName;
    std::chrono::system_clock::time_point pairedAt = std::chrono::system_clock::now();

    // {"deviceId", "publicKey", "deviceName" (null when absent), "pairedAt"
    // (local time, ISO-8601 without zone)}, in that key order.
    std::string toJsonText() const;
    nlohmann::ordered_json toJson() const;

    // Requires text "deviceId" and "publicKey" (a TypeError otherwise),
    // "deviceName" text or null, "pairedAt" text (a FormatError when it is not
    // a date-time) or absent/null for now.
    static PairedClient fromJson(const nlohmann::json& json);
    // Parses one stored element; text that is not a JSON object is a FormatError.
    static PairedClient fromJsonText(const QString& text);

    bool operator==(const PairedClient&) const = default;
};

// Parses ISO-8601 date-time text: local time unless it ends in "Z" (UTC) or
// carries a "+hh:mm"/"-hh:mm" offset; fractions down to microseconds.
std::optional<std::chrono::system_clock::time_point> parseIsoDateTime(const QString& text);

// UTC ISO-8601 with milliseconds (and microseconds when not zero) and "Z".
QString formatUtcTimestamp(std::chrono::system_clock::time_point time);

} // namespace zib
