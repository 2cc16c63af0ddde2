#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QVersionNumber>
#include <optional>

// Reading an update feed: an appcast, which is an RSS 2.0 document whose
// <item>s each announce one release with a version and a link. The feed comes
// from the network and is hostile until read: the caller bounds its size;
// here the number of items read, the length of versions and links and the
// kinds of link are bounded. Pure functions; used by the update checker.
namespace zib::native {

struct AppcastItem {
    QVersionNumber version; // normalised: 1.2.0 reads as 1.2
    QString versionText;    // as the feed wrote it
    QUrl link;              // http or https only
};

// What reading a feed gave: its newest item, or why there is none.
struct AppcastReading {
    std::optional<AppcastItem> newest;
    QString error; // set when newest is not
};

// Items past this many are not read.
constexpr int kMaxAppcastItems = 1000;
// A link longer than this is not taken.
constexpr qsizetype kMaxAppcastLinkLength = 2048;

// A dotted numeric version ("1", "1.2", "10.0.3"): up to 8 parts of up to 9
// digits each, nothing else. nullopt for anything else.
std::optional<QVersionNumber> parseDottedVersion(const QString& text);

// text as a link to offer the user: an absolute http or https address with a
// host; nullopt for anything else (other schemes, relative addresses).
std::optional<QUrl> webLink(const QString& text);

// The newest item of the feed (the first of equal ones). An item's version is
// the first that reads as a dotted version of: the enclosure's
// shortVersionString attribute, its version attribute (either in any
// namespace), the first word of the title that is one. Its link is <link>,
// else the enclosure's url. Items without either are skipped. Fails for a
// document that is not well-formed XML up to the last item read, that is not
// RSS, or that has no usable item.
AppcastReading readAppcast(const QByteArray& document);

} // namespace zib::native
