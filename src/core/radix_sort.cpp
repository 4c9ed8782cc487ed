#include "core/radix_sort.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "core/blocks.hpp"
#include "core/memory.hpp"

namespace vorq {

namespace {
constexpr unsigned kMaxDigitBits = 11;
constexpr unsigned kMinDigitBits = 4;
constexpr std::size_t kMaxBuckets = std::size_t{1} << kMaxDigitBits;
// A level never takes fewer than kMinDigitBits bits, so no key passes more.
constexpr unsigned kMaxDepth = 64 / kMinDigitBits + 1;
// Below this a comparison sort wins over histograms.
constexpr std::size_t kComparisonSortBelow = 32;
// Ranges of at least this many keys poll between blocks of this many keys
// and before each bucket; smaller ones sort within a millisecond.
constexpr std::size_t kPollBlock = std::size_t{1} << 16;
// The copies of whole buckets, far cheaper a key, poll every kCopyBytesPerPoll.
constexpr std::size_t kCopyBlock = kCopyBytesPerPoll / sizeof(std::uint64_t);

// Most-significant digit first: one scatter by the highest digit on which
// the keys differ, then each bucket on its own while it fits in cache.
class MsdSorter {
public:
    MsdSorter(std::size_t n, void (*poll)())
        : scratch_(large_uninit_vector_polled<std::uint64_t>(n, poll)), tables_(2 * kMaxBuckets * kMaxDepth), poll_(poll) {}

    void sort(std::uint64_t* keys, std::size_t n) { sort_range(keys, scratch_.data(), n, 64, 0); }

private:
    // f(begin, end) over [0, n): in one piece, or in polled blocks when a
    // poll is set and the range is large.
    template <class F>
    void in_blocks(std::size_t n, F&& f) {
        for_polled_blocks(n, kPollBlock, n >= kPollBlock ? poll_ : nullptr, f);
    }

    // to[0, n) = from[0, n). A bucket may hold most of the keys, and its
    // copy back then walks hundreds of megabytes: in blocks of kCopyBytesPerPoll, a
    // millisecond or two each, with a poll before each. Smaller copies stay
    // one call, as they were.
    void copy_keys(std::uint64_t* to, const std::uint64_t* from, std::size_t n) {
        if (poll_ == nullptr || n <= kCopyBlock) {
            std::memcpy(to, from, n * sizeof(std::uint64_t));
            return;
        }
        for_polled_blocks(n, kCopyBlock, poll_, [&](std::size_t begin, std::size_t end) {
            std::memcpy(to + begin, from + begin, (end - begin) * sizeof(std::uint64_t));
        });
    }

    // Sorts a[0, n), whose keys agree on every bit from `hi` up; tmp is
    // scratch for n keys.
    void sort_range(std::uint64_t* a, std::uint64_t* tmp, std::size_t n, unsigned hi, unsigned depth) {
        if (n < kComparisonSortBelow) {
            std::sort(a, a + n);
            return;
        }
        // About eight keys per bucket: emptier buckets cost more to walk
        // than they save.
        const unsigned bits = std::clamp<unsigned>(
            static_cast<unsigned>(std::bit_width(n)) - 3, kMinDigitBits, kMaxDigitBits);
        const std::size_t buckets = std::size_t{1} << bits;
        std::size_t* count = tables_.data() + depth * 2 * kMaxBuckets;
        std::size_t* start = count + kMaxBuckets;
        unsigned lo = 0;
        std::uint64_t mask = 0;
        for (;;) {
            if (hi == 0) return;  // all keys equal
            lo = hi > bits ? hi - bits : 0;
            mask = (std::uint64_t{1} << (hi - lo)) - 1;
            std::fill_n(count, buckets, std::size_t{0});
            in_blocks(n, [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) ++count[(a[i] >> lo) & mask];
            });
            if (count[(a[0] >> lo) & mask] != n) break;
            hi = lo;  // every key shares this digit
        }
        std::size_t offset = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            start[b] = offset;
            offset += count[b];
            count[b] = start[b];  // now the next free slot of bucket b
        }
        in_blocks(n, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                const std::uint64_t key = a[i];
                tmp[count[(key >> lo) & mask]++] = key;
            }
        });
        const bool poll_buckets = poll_ != nullptr && n >= kPollBlock;
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::size_t begin = start[b];
            const std::size_t size = (b + 1 < buckets ? start[b + 1] : n) - begin;
            if (size == 0) continue;
            if (poll_buckets) poll_();
            // The deeper level reuses this level's tables only through its
            // own depth: `start` stays valid.
            sort_range(tmp + begin, a + begin, size, lo, depth + 1);
            copy_keys(a + begin, tmp + begin, size);
        }
    }

    // Unset: every key is scattered into it before it is read. Its pages are
    // placed under polls: the first scatter writes all over it from the
    // first block of keys on.
    UninitVector<std::uint64_t> scratch_;
    std::vector<std::size_t> tables_;
    void (*poll_)();
};
}  // namespace

void radix_sort(std::span<std::uint64_t> keys, void (*poll)()) {
    if (keys.size() < 4096) {
        std::sort(keys.begin(), keys.end());
        return;
    }
    MsdSorter(keys.size(), poll).sort(keys.data(), keys.size());
}

}  // namespace vorq
