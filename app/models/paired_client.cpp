/*
 * Turns paired phones into JSON and back, and converts the date-times they carry. Reading is
 * strict about types: fromJsonText checks the syntax, fromJson the fields, and each failure is
 * thrown with a message naming what was wrong. parseIsoDateTime reports bad text by returning none
 * instead, and fromJson turns that into a FormatError.
 */
#include "app/models/paired_client.h"

#include "app/core/errors.h"
#include "app/core/log_line.h"

#include <QRegularExpression>
#include <ctime>

namespace zib {

using namespace std::chrono;

namespace {
// A missing field and one of the wrong type give the same TypeError. Optional fields come here
// only after the check for absent or null, so a number as "deviceName" is an error, not an absent
// name.
QString requiredText(const nlohmann::json& json, const char* key) {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) {
        throw TypeError(
            QStringLiteral("Paired client field \"%1\" must be a string.").arg(QLatin1String(key)));
    }
    return QString::fromStdString(it->get<std::string>());
}
} // namespace

nlohmann::ordered_json PairedClient::toJson() const {
    nlohmann::ordered_json json;
    json["deviceId"] = deviceId.toStdString();
    json["publicKey"] = publicKey.toStdString();
    json["deviceName"] = deviceName ? nlohmann::ordered_json(deviceName->toStdString()) : nullptr;
    json["pairedAt"] = formatLocalTimestamp(pairedAt).toStdString();
    return json;
}

std::string PairedClient::toJsonText() const {
    return toJson().dump();
}

PairedClient PairedClient::fromJson(const nlohmann::json& json) {
    if (!json.is_object()) {
        throw FormatError(QStringLiteral("A paired client must be a JSON object."));
    }
    PairedClient client;
    client.deviceId = requiredText(json, "deviceId");
    client.publicKey = requiredText(json, "publicKey");
    if (const auto it = json.find("deviceName"); it != json.end() && !it->is_null()) {
        client.deviceName = requiredText(json, "deviceName");
    }
    // When the field is absent or null, pairedAt keeps the current time that the member
    // initialiser gave it.
    if (const auto it = json.find("pairedAt"); it != json.end() && !it->is_null()) {
        const auto pairedAt = parseIsoDateTime(requiredText(json, "pairedAt"));
        if (!pairedAt) {
            throw FormatError(QStringLiteral("Paired client field \"pairedAt\" is not a date-time."));
        }
        client.pairedAt = *pairedAt;
    }
    return client;
}

PairedClient PairedClient::fromJsonText(const QString& text) {
    // The last argument turns exceptions off, so bad syntax yields a discarded value, which
    // becomes this program's own FormatError.
    const auto json = nlohmann::json::parse(text.toStdString(), nullptr, false);
    if (json.is_discarded()) {
        throw FormatError(QStringLiteral("A paired client entry is not valid JSON."));
    }
    return fromJson(json);
}

std::optional<system_clock::time_point> parseIsoDateTime(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d{1,6})\d*)?)?(Z|[+-]\d{2}:?\d{2})?$)"));
    const auto match = pattern.match(text.trimmed());
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    std::tm fields{};
    // std::tm counts years from 1900 and months from 0, so 2024-03 is stored as 124 and 2.
    fields.tm_year = match.captured(1).toInt() - 1900;
    fields.tm_mon = match.captured(2).toInt() - 1;
    fields.tm_mday = match.captured(3).toInt();
    fields.tm_hour = match.captured(4).toInt();
    fields.tm_min = match.captured(5).toInt();
    // Without seconds in the text the capture is empty and toInt gives 0.
    fields.tm_sec = match.captured(6).toInt();
    // A negative value lets mktime work out whether daylight saving time applies on that date.
    fields.tm_isdst = -1;
    const QString zone = match.captured(8);
    std::time_t seconds;
    if (zone.isEmpty()) {
        seconds = std::mktime(&fields);
    } else {
        seconds = ::timegm(&fields);
        if (zone != QLatin1String("Z")) {
            // Local time is ahead of UTC by a positive offset, so that offset is subtracted.
            // "+05:30" becomes "0530", then 5 * 3600 + 30 * 60 = 19800 seconds, and 12:00 there is
            // 06:30 UTC.
            const QString digits = QString(zone.mid(1)).remove(QLatin1Char(':'));
            const int offset = digits.left(2).toInt() * 3600 + digits.mid(2).toInt() * 60;
            seconds -= zone.startsWith(QLatin1Char('+')) ? offset : -offset;
        }
    }
    // Padding on the right gives the digits their place value: "5" becomes 500000 microseconds,
    // not 5. Digits after the sixth are matched but not captured, so they are cut off without
    // rounding.
    const QString fraction = match.captured(7).leftJustified(6, QLatin1Char('0'));
    return system_clock::time_point(duration_cast<system_clock::duration>(
        std::chrono::seconds(seconds) + microseconds(fraction.toLongLong())));
}

QString formatUtcTimestamp(system_clock::time_point time) {
    const auto sinceEpoch = duration_cast<microseconds>(time.time_since_epoch());
    // floor rounds down before 1970 too, which keeps the remainder from being negative: -1.5
    // seconds splits into -2 seconds and 500000 microseconds.
    const auto wholeSeconds = floor<seconds>(sinceEpoch);
    const auto micros = (sinceEpoch - wholeSeconds).count();
    const std::time_t t = wholeSeconds.count();
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    QString text =
        QString::asprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03d", utc.tm_year + 1900, utc.tm_mon + 1,
                          utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(micros / 1000));
    // A remainder of 123456 microseconds prints as .123 and then 456; 123000 stays at .123.
    if (micros % 1000 != 0) {
        text += QString::asprintf("%03d", static_cast<int>(micros % 1000));
    }
    return text + QLatin1Char('Z');
}

} // namespace zib
