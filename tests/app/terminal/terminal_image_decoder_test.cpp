/*
 * Checks the PNG decoder from the outside: what it returns, on which thread it works, what it
 * keeps in its cache and how it plugs into the terminal engine. The helpers build PNG bytes by
 * hand where a test needs a file an encoder would not write, such as one with a false size or two
 * with the same sampled hash. BlockedWorker holds up the decoding thread, so a result that is
 * complete while it is blocked must have come from the calling thread. Cache hits are recognised
 * by comparing pixel addresses, as a second decoding would give equal pixels at another address.
 */
#include "app/terminal/terminal_image_decoder.h"
#include "terminal/terminal_engine.h"
#include "tests/support/async_test.h"

#include <QBuffer>
#include <QImage>
#include <future>
#include <gtest/gtest.h>

using zib::SerialWorker;
using zib::TerminalImageDecoder;
using zib::terminal::DecodedImage;
using zib::terminal::TerminalEngine;
using zibtest::await;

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

// The CRC-32 that ends a PNG chunk, worked out bit by bit. PNG takes it over the chunk's type and
// data but not its length field, so callers pass exactly those bytes.
std::uint32_t crc32(const QByteArray& bytes) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (const char c : bytes) {
        // The cast keeps a char of 0x80 or more from being sign-extended and flipping the upper 24
        // bits.
        crc ^= static_cast<std::uint8_t>(c);
        for (int k = 0; k < 8; ++k) {
            // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the
            // polynomial is applied without a branch.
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
    // A text chunk holds a keyword, a zero byte and the text. The zero is built by count, because
    // a string literal would end at it.
    const QByteArray data = "k" + QByteArray(1, '\0') + text;
    const QByteArray typeAndData = "tEXt" + data;
    const QByteArray chunk =
        bigEndian(static_cast<std::uint32_t>(data.size())) + typeAndData + bigEndian(crc32(typeAndData));
    // The end chunk carries no data, so it is 12 bytes long: length, type and checksum of 4 bytes
    // each.
    return base.left(base.size() - 12) + chunk + base.right(12);
}

// A PNG whose header declares width x height; the rest is that of a 1 x 1
// image, so a decoder that trusted only the pixels would not notice.
QByteArray declaring(std::uint32_t width, std::uint32_t height) {
    QByteArray bytes = png(1, 1);
    // Signature and chunk length fill bytes 0 to 11, the type 12 to 15, width and height 16 to 23.
    // The 5 bytes from 24 (bit depth to interlacing) are kept, and the old checksum at 29 to 32 is
    // replaced, so the header is valid apart from its false size.
    const QByteArray header = "IHDR" + bigEndian(width) + bigEndian(height) + bytes.mid(24, 5);
    return bytes.left(12) + header + bigEndian(crc32(header)) + bytes.mid(33);
}

// Holds the decoder's worker in a job until released (at the latest when it
// goes), so that what the main thread does meanwhile can be seen.
struct BlockedWorker {
    BlockedWorker() {
        worker->post([opened = gate.get_future().share()] { opened.wait(); });
    }
    // Runs before the members are destroyed, so the job is let go even when a failed ASSERT leaves
    // the test early.
    ~BlockedWorker() { release(); }
    void release() {
        // A promise throws when set twice, and the destructor calls this again after a test's own
        // release.
        if (!released) {
            released = true;
            gate.set_value();
        }
    }
    std::promise<void> gate;
    bool released = false;
    std::shared_ptr<SerialWorker> worker = std::make_shared<SerialWorker>();
};

// The positions the hash is expected to read: every step-th byte and the last. For 6400 bytes the
// step is 100, giving 0, 100 and so on to 6300, then 6399. This must stay in line with
// _sampledHash, or pngsWithEqualHashes gives PNGs whose hashes differ.
bool isSampled(qsizetype position, qsizetype length) {
    const qsizetype step = length < 64 ? 1 : length / 64;
    return position % step == 0 || position == length - 1;
}

// Two valid PNGs of one length that differ only in bytes the sampled hash
// does not read (a text byte and the text chunk's checksum).
std::pair<QByteArray, QByteArray> pngsWithEqualHashes() {
    const QByteArray base = png(3, 3);
    for (qsizetype n = 400;; ++n) {
        // The text chunk adds 14 bytes besides the text: length 4, type 4, keyword and zero 2,
        // checksum 4. The text thus starts 10 bytes after the place where the end chunk was.
        const qsizetype length = base.size() + 14 + n;
        const qsizetype textStart = base.size() - 12 + 10;
        const qsizetype crcStart = textStart + n;
        bool crcClear = true;
        // The checksums of the two files differ, so none of their 4 bytes may be sampled. At a
        // length of 500 the step is 7 and the checksum lies at 484 to 487, between the sampled 483
        // and 490; other lengths may fail and a longer text is tried.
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
    // A lone byte is folded in twice, as position 0 and as the last byte: 1 * 31 ^ 97 is 126, and
    // 126 * 31 ^ 97 is 3875.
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
    const auto first = await(decoder.decode(bytes));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, 2);
    EXPECT_EQ(first->height, 3);
    ASSERT_EQ(first->rgba.size(), 24);
    // The colour comes back as it was given, not multiplied by its alpha, which would turn the
    // green of 2 into 1.
    EXPECT_EQ(first->rgba.left(4), QByteArray("\x01\x02\x03\x80", 4));
    const DecodedImage again = decoder.decode(QByteArray(bytes.constData(), bytes.size())); // other array
    EXPECT_TRUE(again.isCompleted()) << "a cache hit is not decoded again";
    EXPECT_EQ(again.result()->rgba.constData(), first->rgba.constData()); // the cached pixels
    EXPECT_EQ(decoder.cachedImages(), 1u);
    EXPECT_EQ(decoder.cachedBytes(), 24 + bytes.size()) << "pixels and key";
}

TEST(TerminalImageDecoder, RejectsWhatIsNotAPngAndCachesNothing) {
    TerminalImageDecoder decoder;
    QByteArray truncated = png(4, 4);
    // Cutting 20 bytes removes the 12-byte end chunk and damages the chunk before it.
    truncated.chop(20);
    for (const QByteArray& bytes : {QByteArray("not a png"), QByteArray(), truncated}) {
        EXPECT_FALSE(await(decoder.decode(bytes))) << bytes.toHex().constData();
    }
    EXPECT_EQ(decoder.cachedImages(), 0u);
}

TEST(TerminalImageDecoder, RefusesImagesDeclaringTooManyPixelsWithoutDecodingThem) {
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        bool refusedFromTheHeader;
    };
    // The limit is 4096 x 4096, or 16,777,216 pixels; one more column exceeds it by 4096.
    const Case cases[] = {
        {70'000, 70'000, true},
        {4097, 4096, true},
        {0x7FFFFFFF, 1, true},
        {4096, 4096, false}, // the largest allowed: handed to the worker
    };
    for (const auto& c : cases) {
        BlockedWorker blocked;
        TerminalImageDecoder decoder(TerminalImageDecoder::kBudget, blocked.worker);
        const DecodedImage image = decoder.decode(declaring(c.width, c.height));
        EXPECT_EQ(image.isCompleted(), c.refusedFromTheHeader) << c.width << " x " << c.height;
        blocked.release();
        const auto decoded = await(image);
        // The allowed size may decode or fail, since its pixel data is that of a 1 x 1 image; a
        // refused one must give nothing.
        EXPECT_TRUE(!c.refusedFromTheHeader || !decoded);
    }
}

TEST(TerminalImageDecoder, DecodesOnItsWorkerAndOnceForAnImageSentAgainMeanwhile) {
    BlockedWorker blocked;
    TerminalImageDecoder decoder(TerminalImageDecoder::kBudget, blocked.worker);
    const QByteArray bytes = png(3, 2);
    const DecodedImage first = decoder.decode(bytes);
    zibtest::drainEvents();
    EXPECT_FALSE(first.isCompleted()) << "decoded on the main thread, not behind the worker's job";
    // The second request gets the pending result of the first instead of queueing another job.
    EXPECT_EQ(decoder.decode(bytes), first);
    blocked.release();
    const auto image = await(first);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 3);
    EXPECT_EQ(decoder.cachedImages(), 1u);
}

TEST(TerminalImageDecoder, PngsWithEqualSampledHashesAreCachedSeparately) {
    const auto [a, b] = pngsWithEqualHashes();
    ASSERT_NE(a, b);
    ASSERT_EQ(TerminalImageDecoder::_sampledHash(a), TerminalImageDecoder::_sampledHash(b));
    TerminalImageDecoder decoder;
    const auto imageA = await(decoder.decode(a));
    const auto imageB = await(decoder.decode(b));
    ASSERT_TRUE(imageA && imageB);
    EXPECT_NE(imageA->rgba.constData(), imageB->rgba.constData());
    EXPECT_EQ(decoder.cachedImages(), 2u);
    EXPECT_EQ(await(decoder.decode(a))->rgba.constData(), imageA->rgba.constData());
}

TEST(TerminalImageDecoder, EvictsLeastRecentlyUsedImagesToStayWithinItsBudget) {
    const qsizetype imageBytes = 8 * 8 * 4;
    const QByteArray a = png(8, 8, qRgb(1, 0, 0)), b = png(8, 8, qRgb(2, 0, 0)), c = png(8, 8, qRgb(3, 0, 0));
    const QByteArray d = png(8, 16, qRgb(4, 0, 0));
    TerminalImageDecoder decoder(3 * imageBytes + a.size() + b.size() + c.size());
    const auto pixelsOfA = await(decoder.decode(a))->rgba;
    // Holding these pixels after b is evicted keeps their memory in use, so a new decoding cannot
    // land at the same address and pass for a cache hit.
    const auto pixelsOfB = await(decoder.decode(b))->rgba;
    await(decoder.decode(c));
    await(decoder.decode(a)); // a is now the most recent; b the least
    // d takes 8 * 16 * 4 = 512 bytes and its key, while evicting b frees 256 and a key, so c has
    // to go too.
    await(decoder.decode(d)); // needs two images' room: evicts b, then c
    EXPECT_EQ(decoder.cachedImages(), 2u);
    EXPECT_EQ(decoder.cachedBytes(), 3 * imageBytes + a.size() + d.size());
    EXPECT_EQ(await(decoder.decode(a))->rgba.constData(), pixelsOfA.constData());
    EXPECT_NE(await(decoder.decode(b))->rgba.constData(), pixelsOfB.constData());
}

TEST(TerminalImageDecoder, ImageFillingTheBudgetEvictsEverythingAndALargerOneIsNotCached) {
    const QByteArray small = png(1, 1), exact = png(4, 4), larger = png(4, 5);
    TerminalImageDecoder decoder(4 * 4 * 4 + exact.size());
    await(decoder.decode(small));
    ASSERT_TRUE(await(decoder.decode(exact)));
    EXPECT_EQ(decoder.cachedImages(), 1u);
    EXPECT_EQ(decoder.cachedBytes(), 4 * 4 * 4 + exact.size());

    // A result too big to cache still reaches the caller, and nothing is evicted for it.
    const auto image = await(decoder.decode(larger));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->height, 5);
    EXPECT_EQ(decoder.cachedImages(), 1u);
    EXPECT_EQ(decoder.cachedBytes(), 4 * 4 * 4 + exact.size());
}

TEST(TerminalImageDecoder, InstallsItselfOnceAndDecodesImagesTheEngineReceives) {
    auto& decoder = TerminalImageDecoder::shared();
    decoder.install();
    ASSERT_TRUE(TerminalEngine::pngDecoder());
    const auto installed = TerminalEngine::pngDecoder();
    // The engine's decoder is static, so a stub that yields nothing shows whether a second install
    // replaces it: a valid PNG must still give no image. The real one is put back for the engine
    // below.
    TerminalEngine::setPngDecoder([](const QByteArray&) { return DecodedImage::completed(std::nullopt); });
    decoder.install(); // not registered a second time
    EXPECT_FALSE(await(TerminalEngine::pngDecoder()(png(1, 1))));
    TerminalEngine::setPngDecoder(installed);

    TerminalEngine engine;
    // A graphics command that transmits and displays (a=T) a base64 PNG (f=100) as image 3.
    engine.write("\x1b_Ga=T,f=100,i=3;" + png(2, 2, qRgba(9, 8, 7, 255)).toBase64() + "\x1b\\");
    ASSERT_TRUE(zibtest::waitUntil([&] { return !engine.graphics().images().empty(); }));
    const auto& image = engine.graphics().images()[0].image;
    EXPECT_EQ(image.width, 2);
    EXPECT_EQ(image.rgba.left(4), QByteArray("\x09\x08\x07\xff", 4));
}

} // namespace
