#include "app/terminal/terminal_image_decoder.h"
#include "terminal/terminal_engine.h"

#include <QBuffer>
#include <QImage>
#include <gtest/gtest.h>

using zib::TerminalImageDecoder;
using zib::terminal::TerminalEngine;

namespace {

QByteArray png(int width, int height, QRgb color = qRgba(10, 20, 30, 255)) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

std::uint32_t crc32(const QByteArray& bytes) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (const char c : bytes) {
        crc ^= static_cast<std::uint8_t>(c);
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
        }
    }
    return ~crc;
}

QByteArray bigEndian(std::uint32_t value) {
    const char bytes[] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    return QByteArray(bytes, 4);
}

// The PNG with a text chunk before its end chunk.
QByteArray withText(const QByteArray& base, const QByteArray& text) {
    const QByteArray data = "k" + QByteArray(1, '\0') + text;
    const QByteArray typeAndData = "tEXt" + data;
    const QByteArray chunk =
        bigEndian(static_cast<std::uint32_t>(data.size())) + typeAndData + bigEndian(crc32(typeAndData));
    return base.left(base.size() - 12) + chunk + base.right(12);
}

bool isSampled(qsizetype position, qsizetype length) {
    const qsizetype step = length < 64 ? 1 : length / 64;
    return position % step == 0 || position == length - 1;
}

// Two valid PNGs of one length that differ only in bytes the sampled hash
// does not read (a text byte and the text chunk's checksum).
std::pair<QByteArray, QByteArray> pngsWithEqualHashes() {
    const QByteArray base = png(3, 3);
    for (qsizetype n = 400;; ++n) {
        const qsizetype length = base.size() + 14 + n;
        const qsizetype textStart = base.size() - 12 + 10;
        const qsizetype crcStart = textStart + n;
        bool crcClear = true;
        for (qsizetype i = crcStart; i < crcStart + 4; ++i) {
            crcClear = crcClear && !isSampled(i, length);
        }
        qsizetype j = 0;
        while (isSampled(textStart + j, length)) {
            ++j;
        }
        if (!crcClear) {
            continue;
        }
        QByteArray a(n, 'a'), b(n, 'a');
        b[j] = 'b';
        return {withText(base, a), withText(base, b)};
    }
}

TEST(TerminalImageDecoder, SampledHashReadsSampledBytesOnly) {
    EXPECT_EQ(TerminalImageDecoder::_sampledHash({}), 0u);
    EXPECT_EQ(TerminalImageDecoder::_sampledHash("a"), ((1u * 31 ^ 'a') * 31 ^ 'a') & 0x1FFFFFFF);
    QByteArray big(6400, 'x');
    const auto before = TerminalImageDecoder::_sampledHash(big);
    big[1] = 'y'; // step 100: not sampled
    EXPECT_EQ(TerminalImageDecoder::_sampledHash(big), before);
    big[100] = 'y';
    EXPECT_NE(TerminalImageDecoder::_sampledHash(big), before);
}

TEST(TerminalImageDecoder, DecodesToRgbaAndServesRepeatsFromTheCache) {
    TerminalImageDecoder decoder;
    const QByteArray bytes = png(2, 3, qRgba(1, 2, 3, 128));
    const auto first = decoder.decode(bytes);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, 2);
    EXPECT_EQ(first->height, 3);
    ASSERT_EQ(first->rgba.size(), 24);
    EXPECT_EQ(first->rgba.left(4), QByteArray("\x01\x02\x03\x80", 4));
    const auto second =
        decoder.decode(QByteArray(bytes.constData(), bytes.size())); // equal bytes, other array
    EXPECT_EQ(second->rgba.constData(), first->rgba.constData());    // the cached pixels
    EXPECT_EQ(decoder.cachedImages(), 1u);
    EXPECT_EQ(decoder.cachedBytes(), 24);
}

TEST(TerminalImageDecoder, RejectsWhatIsNotAPngAndCachesNothing) {
    TerminalImageDecoder decoder;
    EXPECT_FALSE(decoder.decode("not a png"));
    EXPECT_FALSE(decoder.decode({}));
    QByteArray truncated = png(4, 4);
    truncated.chop(20);
    EXPECT_FALSE(decoder.decode(truncated));
    EXPECT_EQ(decoder.cachedImages(), 0u);
}

TEST(TerminalImageDecoder, PngsWithEqualSampledHashesAreCachedSeparately) {
    const auto [a, b] = pngsWithEqualHashes();
    ASSERT_NE(a, b);
    ASSERT_EQ(TerminalImageDecoder::_sampledHash(a), TerminalImageDecoder::_sampledHash(b));
    TerminalImageDecoder decoder;
    const auto imageA = decoder.decode(a);
    const auto imageB = decoder.decode(b);
    ASSERT_TRUE(imageA && imageB);
    EXPECT_NE(imageA->rgba.constData(), imageB->rgba.constData());
    EXPECT_EQ(decoder.cachedImages(), 2u);
    EXPECT_EQ(decoder.decode(a)->rgba.constData(), imageA->rgba.constData());
}

TEST(TerminalImageDecoder, EvictsLeastRecentlyUsedImagesToStayWithinItsBudget) {
    const qsizetype imageBytes = 8 * 8 * 4;
    TerminalImageDecoder decoder(3 * imageBytes);
    const QByteArray a = png(8, 8, qRgb(1, 0, 0)), b = png(8, 8, qRgb(2, 0, 0)), c = png(8, 8, qRgb(3, 0, 0));
    const auto pixelsOfA = decoder.decode(a)->rgba;
    const auto pixelsOfB = decoder.decode(b)->rgba;
    decoder.decode(c);
    decoder.decode(a);                         // a is now the most recent; b the least
    decoder.decode(png(8, 16, qRgb(4, 0, 0))); // needs two slots: evicts b, then c
    EXPECT_EQ(decoder.cachedImages(), 2u);
    EXPECT_EQ(decoder.cachedBytes(), 3 * imageBytes);
    EXPECT_EQ(decoder.decode(a)->rgba.constData(), pixelsOfA.constData());
    EXPECT_NE(decoder.decode(b)->rgba.constData(), pixelsOfB.constData());
}

TEST(TerminalImageDecoder, ImageOfTheWholeBudgetEvictsEverythingAndALargerOneIsNotCached) {
    TerminalImageDecoder decoder;
    decoder.decode(png(4, 4));
    const auto exact = decoder.decode(png(4096, 3072));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->rgba.size(), TerminalImageDecoder::kBudget);
    EXPECT_EQ(decoder.cachedImages(), 1u);
    EXPECT_EQ(decoder.cachedBytes(), TerminalImageDecoder::kBudget);

    const auto larger = decoder.decode(png(4097, 3072));
    ASSERT_TRUE(larger);
    EXPECT_EQ(larger->width, 4097);
    EXPECT_EQ(decoder.cachedImages(), 1u);
    EXPECT_EQ(decoder.cachedBytes(), TerminalImageDecoder::kBudget);
}

TEST(TerminalImageDecoder, InstallsItselfOnceAndDecodesImagesTheEngineReceives) {
    auto& decoder = TerminalImageDecoder::shared();
    decoder.install();
    ASSERT_TRUE(TerminalEngine::pngDecoder());
    const auto installed = TerminalEngine::pngDecoder();
    TerminalEngine::setPngDecoder([](const QByteArray&) { return std::nullopt; });
    decoder.install(); // not registered a second time
    EXPECT_FALSE(TerminalEngine::pngDecoder()(png(1, 1)));
    TerminalEngine::setPngDecoder(installed);

    TerminalEngine engine;
    engine.write("\x1b_Ga=T,f=100,i=3;" + png(2, 2, qRgba(9, 8, 7, 255)).toBase64() + "\x1b\\");
    ASSERT_EQ(engine.graphics().images().size(), 1u);
    const auto& image = engine.graphics().images()[0].image;
    EXPECT_EQ(image.width, 2);
    EXPECT_EQ(image.rgba.left(4), QByteArray("\x09\x08\x07\xff", 4));
}

} // namespace
