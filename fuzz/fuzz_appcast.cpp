// Reads an update feed from any bytes. It either names the newest release or
// says why there is none, never both; a release it names has a dotted version
// of at most eight parts (none for an all-zero version such as 0.0, which
// normalises to the empty version) that reads back from the text the feed
// wrote, and a link that is an absolute http or https address with a host.

#include "fuzz_check.h"
#include "native/linux/appcast.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray document(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const zib::native::AppcastReading reading = zib::native::readAppcast(document);
    FUZZ_CHECK(reading.newest.has_value() == reading.error.isEmpty());
    if (reading.newest) {
        const zib::native::AppcastItem& item = *reading.newest;
        FUZZ_CHECK(item.version.segmentCount() <= 8);
        FUZZ_CHECK(zib::native::parseDottedVersion(item.versionText) == item.version);
        const QString scheme = item.link.scheme();
        FUZZ_CHECK(scheme == QLatin1String("https") || scheme == QLatin1String("http"));
        FUZZ_CHECK(!item.link.host().isEmpty());
    }
    return 0;
}
