// Replay buffer throughput: adding output batches and taking a replay suffix
// after every eighth batch, against copying the same bytes with memcpy into a
// fixed ring of the same capacity and out again, in the same run.

#include "app/terminal/offset_ring_buffer.h"

#include <QByteArray>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// A 256 KiB suffix spans four 64 KiB batches and is taken once per eight, so half as many bytes
// are read back as are added.
constexpr qsizetype kBatch = 64 * 1024;
constexpr qsizetype kSuffix = 256 * 1024;
constexpr int kSuffixEvery = 8;

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    const int batches = argc > 1 ? std::atoi(argv[1]) : 20000;
    // Distinct arrays, as the batcher hands over, made before timing.
    std::vector<QByteArray> data;
    for (int i = 0; i < 64; ++i) {
        data.emplace_back(kBatch, static_cast<char>('a' + i % 26));
    }

    zib::OffsetRingBuffer ring;
    // Both loops feed this sum and it is printed at the end, so the results of the copies count as
    // used.
    qsizetype checksum = 0;
    auto start = Clock::now();
    for (int i = 0; i < batches; ++i) {
        ring.add(data[i % data.size()]);
        if (i % kSuffixEvery == kSuffixEvery - 1) {
            checksum += ring.suffixFrom(ring.headOffset() - kSuffix)->size();
        }
    }
    const double ringSecs = seconds(start);

    // The vectors are zero-filled here, before the clock restarts, so allocation stays out of the
    // memcpy figure.
    std::vector<char> store(zib::OffsetRingBuffer::kCapacity);
    std::vector<char> out(kSuffix);
    qsizetype head = 0;
    start = Clock::now();
    for (int i = 0; i < batches; ++i) {
        const QByteArray& batch = data[i % data.size()];
        // Each pass stops at the end of the store; a batch that crosses it continues at index 0 in
        // the next pass.
        for (qsizetype done = 0; done < batch.size();) {
            const qsizetype at = (head + done) % qsizetype(store.size());
            const qsizetype n = std::min(batch.size() - done, qsizetype(store.size()) - at);
            std::memcpy(store.data() + at, batch.constData() + done, static_cast<std::size_t>(n));
            done += n;
        }
        head += batch.size();
        if (i % kSuffixEvery == kSuffixEvery - 1) {
            // head is a running total that is not wrapped. The first suffix comes at i = 7, when
            // head is 524288, so it starts at 262144 and the index cannot go negative.
            for (qsizetype done = 0; done < kSuffix;) {
                const qsizetype at = (head - kSuffix + done) % qsizetype(store.size());
                const qsizetype n = std::min(kSuffix - done, qsizetype(store.size()) - at);
                std::memcpy(out.data() + done, store.data() + at, static_cast<std::size_t>(n));
                done += n;
            }
            checksum += out[0];
        }
    }
    const double copySecs = seconds(start);

    // Only added bytes count, not the suffixes, on both sides alike: 20000 batches give about 1311
    // MB.
    const double bytes = double(batches) * kBatch;
    const double ringRate = bytes / ringSecs / 1e6;
    const double copyRate = bytes / copySecs / 1e6;
    std::printf("replay buffer add + suffix: %.0f MB/s (checksum %lld)\n", ringRate,
                static_cast<long long>(checksum));
    std::printf("memcpy ring in + out: %.0f MB/s\n", copyRate);
    std::printf("ratio buffer/memcpy: %.3f\n", ringRate / copyRate);
    return 0;
}
