/*
 * Picks the newest usable release from an RSS update feed. readAppcast walks the document as a
 * stream; for an item, readItemFields gathers the raw texts, itemFrom turns them into a version
 * and a link, and the highest version so far is kept. parseDottedVersion and webLink decide what
 * counts as usable. An XML error met on the way discards a result already found.
 */
#include "native/linux/appcast.h"

#include <QRegularExpression>
#include <QXmlStreamReader>

namespace zib::native {

namespace {

// What one <item> said, before it is judged.
struct ItemFields {
    QString title;
    QString link;
    QString enclosureUrl;
    QString shortVersionString;
    QString version;
};

// Requires an empty namespace, so a prefixed element that is also called title does not replace
// the item's own.
bool isPlain(const QXmlStreamReader& reader, QLatin1String name) {
    return reader.namespaceUri().isEmpty() && reader.name() == name;
}

void readEnclosure(const QXmlStreamReader& reader, ItemFields& fields) {
    for (const QXmlStreamAttribute& attribute : reader.attributes()) {
        // name() leaves out the prefix, so a namespaced attribute matches here too; the url below
        // must have no namespace.
        if (attribute.name() == QLatin1String("shortVersionString")) {
            fields.shortVersionString = attribute.value().toString();
        } else if (attribute.name() == QLatin1String("version")) {
            fields.version = attribute.value().toString();
        } else if (attribute.name() == QLatin1String("url") && attribute.namespaceUri().isEmpty()) {
            fields.enclosureUrl = attribute.value().toString();
        }
    }
}

// Reads the item the reader stands at, up to its end tag.
ItemFields readItemFields(QXmlStreamReader& reader) {
    ItemFields fields;
    while (reader.readNextStartElement()) {
        if (isPlain(reader, QLatin1String("title"))) {
            // Nested markup is dropped; the default behaviour would raise a reader error and so
            // fail the whole feed.
            fields.title = reader.readElementText(QXmlStreamReader::SkipChildElements);
        } else if (isPlain(reader, QLatin1String("link"))) {
            fields.link = reader.readElementText(QXmlStreamReader::SkipChildElements);
        } else if (isPlain(reader, QLatin1String("enclosure"))) {
            readEnclosure(reader, fields);
            // Moves past the enclosure's end tag, which would otherwise end the loop and lose the
            // fields that follow.
            reader.skipCurrentElement();
        } else {
            reader.skipCurrentElement();
        }
    }
    return fields;
}

std::optional<AppcastItem> itemFrom(const ItemFields& fields) {
    QStringList candidates = {fields.shortVersionString, fields.version};
    candidates += fields.title.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    std::optional<AppcastItem> item;
    // Candidates stand in order of preference. With neither attribute present, the title "ZIB
    // 1.4.2 released" fails on its first word and gives 1.4.2 on the second.
    for (const QString& candidate : candidates) {
        if (const auto version = parseDottedVersion(candidate)) {
            item = AppcastItem{*version, candidate.trimmed(), {}};
            break;
        }
    }
    if (!item) {
        return std::nullopt;
    }
    std::optional<QUrl> link = webLink(fields.link);
    if (!link) {
        link = webLink(fields.enclosureUrl);
    }
    if (!link) {
        return std::nullopt;
    }
    item->link = *link;
    return item;
}

} // namespace

std::optional<QVersionNumber> parseDottedVersion(const QString& text) {
    // Nine digits keep a part at or below 999,999,999, which fits an int.
    static const QRegularExpression dotted(QStringLiteral("^[0-9]{1,9}(\\.[0-9]{1,9}){0,7}$"));
    const QString trimmed = text.trimmed();
    if (!dotted.match(trimmed).hasMatch()) {
        return std::nullopt;
    }
    // Without dropping trailing zeros, QVersionNumber would rank 1.2.0 above 1.2.
    return QVersionNumber::fromString(trimmed).normalized();
}

std::optional<QUrl> webLink(const QString& text) {
    const QString trimmed = text.trimmed();
    // The length is tested first, so an overlong text is never parsed as an address.
    if (trimmed.size() > kMaxAppcastLinkLength) {
        return std::nullopt;
    }
    const QUrl url(trimmed, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")) ||
        url.host().isEmpty()) {
        return std::nullopt;
    }
    return url;
}

AppcastReading readAppcast(const QByteArray& document) {
    // The reader expands no external entity and bounds the expansion of
    // internal ones.
    QXmlStreamReader reader(document);
    if (!reader.readNextStartElement() || reader.name() != QLatin1String("rss")) {
        return {std::nullopt, reader.hasError() ? QStringLiteral("The update feed is not valid XML: ") +
                                                      reader.errorString()
                                                : QStringLiteral("The update feed is not an RSS feed")};
    }
    std::optional<AppcastItem> newest;
    int itemsRead = 0;
    while (itemsRead < kMaxAppcastItems && !reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement || !isPlain(reader, QLatin1String("item"))) {
            continue;
        }
        ++itemsRead;
        const std::optional<AppcastItem> item = itemFrom(readItemFields(reader));
        // Parts compare as numbers, so 1.10 replaces 1.9.
        if (item && (!newest || item->version > newest->version)) {
            newest = item;
        }
    }
    // atEnd() is also true after an error, so the end of the loop alone does not show that the
    // document was well formed.
    if (reader.hasError()) {
        return {std::nullopt, QStringLiteral("The update feed is not valid XML: ") + reader.errorString() +
                                  QStringLiteral(" (line ") + QString::number(reader.lineNumber()) +
                                  QLatin1Char(')')};
    }
    if (!newest) {
        return {std::nullopt, QStringLiteral("The update feed lists no version with a link")};
    }
    return {newest, {}};
}

} // namespace zib::native
