#include "cluster/kmeans/bounds/centre_table.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <type_traits>

#include "cluster/kmeans/bounds/centre_batch.hpp"
#include "core/parallel.hpp"

namespace vorq {

namespace {

// Below this much work (pairs x coordinates) the pool costs more than it saves.
constexpr std::size_t kParallelPairWork = std::size_t{1} << 16;

// Half a centre-to-centre distance, from its square; a square past the
// largest number gives half the least distance it can stand for
// (as_lower_bound), so that the tests a half distance takes part in stay
// proofs.
template <class T>
T half_from_sq(T sq) {
    return as_lower_bound(std::sqrt(sq)) * T(0.5);
}

template <class T>
T half_distance(const Matrix<T>& centres, std::size_t i, std::size_t j) {
    const std::size_t d = centres.n_cols;
    return half_from_sq(row_sq_distance(centres.values.data() + i * d, centres.values.data() + j * d, d));
}

// Rows [lo, hi) of the lower triangle: every pair (i, j), j < i, once, in
// position order; `table` may be null. Strict comparisons, so a NaN never
// becomes a minimum.
template <class T>
void triangle_rows(const Matrix<T>& centres, std::size_t lo, std::size_t hi, T* table,
                   std::vector<T>& mins) {
    const std::size_t d = centres.n_cols;
    const T* C = centres.values.data();
    constexpr std::size_t B = kCentreBatch<T>;
    // The batch kernel has row_sq_distance's bits where it runs vector lanes.
    const bool batch = centre_batch_vector(d);
    auto take = [&](std::size_t i, std::size_t j, T* row, T h) {
        if (row != nullptr) row[j] = h;
        if (h < mins[i]) mins[i] = h;
        if (h < mins[j]) mins[j] = h;
    };
    for (std::size_t i = lo; i < hi; ++i) {
        // Row i is i distances: with many centres the table is a pass as
        // long as a reassignment.
        count_work(i);
        T* row = table != nullptr ? table + i * (i - 1) / 2 : nullptr;
        std::size_t j = 0;
        if (batch) {
            for (; j + B <= i; j += B) {
                const T* rows[B];
                for (std::size_t b = 0; b < B; ++b) rows[b] = C + (j + b) * d;
                T v[B];
                centre_batch(C + i * d, rows, d, true, v);
                for (std::size_t b = 0; b < B; ++b) take(i, j + b, row, half_from_sq(v[b]));
            }
        }
        for (; j < i; ++j) take(i, j, row, half_distance(centres, i, j));
    }
}

// First row of piece p of `pieces` with about the same number of pairs each.
std::size_t piece_start(std::size_t p, std::size_t pieces, std::size_t k) {
    if (p == 0) return 1;
    if (p >= pieces) return k;
    const double pairs = 0.5 * static_cast<double>(k) * static_cast<double>(k - 1);
    const double target = pairs * static_cast<double>(p) / static_cast<double>(pieces);
    // i(i-1)/2 >= target
    std::size_t i = static_cast<std::size_t>(0.5 + std::sqrt(0.25 + 2.0 * target));
    return std::clamp<std::size_t>(i, 1, k);
}

template <class T>
void build(const Matrix<T>& centres, T* table, std::vector<T>& half_separation) {
    const std::size_t k = centres.n_rows;
    half_separation.assign(k, std::numeric_limits<T>::infinity());
    if (k < 2) return;
    const std::size_t pairs = k * (k - 1) / 2;
    const std::size_t threads = pool_size();
    const std::size_t work = pairs * std::max<std::size_t>(centres.n_cols, 1);
    if (threads <= 1 || work < kParallelPairWork || in_parallel_region()) {
        triangle_rows(centres, 1, k, table, half_separation);
        return;
    }
    const std::size_t pieces = std::min(threads * 4, k - 1);
    std::vector<std::vector<T>> mins = parallel_map(
        pieces,
        [&](std::size_t p) {
            std::vector<T> m(k, std::numeric_limits<T>::infinity());
            const std::size_t lo = piece_start(p, pieces, k), hi = piece_start(p + 1, pieces, k);
            if (lo < hi) triangle_rows(centres, lo, hi, table, m);
            return m;
        },
        1);
    for (const std::vector<T>& m : mins)
        for (std::size_t j = 0; j < k; ++j)
            if (m[j] < half_separation[j]) half_separation[j] = m[j];
}

template <class T>
struct ByHalfDistance {
    std::span<const T> table;
    std::size_t owner;
    bool operator()(std::uint64_t x, std::uint64_t y) const {
        return compare_centers_by_distance<T>(table, owner, static_cast<std::size_t>(x),
                                              static_cast<std::size_t>(y));
    }
};

// The bits of a half distance as an unsigned key whose order is the order of
// compare_centers_by_distance on numbers: -0 joins +0 (they compare equal),
// a negative value has all bits flipped, a positive one its sign bit. Every
// NaN becomes the largest key, after +inf.
template <class T>
using KeyBits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

template <class T>
KeyBits<T> order_key(T h) {
    using B = KeyBits<T>;
    constexpr B sign = B{1} << (8 * sizeof(B) - 1);
    constexpr B inf = std::bit_cast<B>(std::numeric_limits<T>::infinity());
    // Without branches: the lists are long and their keys unpredictable.
    B bits = std::bit_cast<B>(h);
    const B magnitude = bits & ~sign;
    bits = magnitude == 0 ? B{0} : bits;
    const B flip = (B{0} - (bits >> (8 * sizeof(B) - 1))) | sign;
    return magnitude > inf ? ~B{0} : bits ^ flip;
}

// A list entry by its order key and its position in the previous order.
template <class T>
struct Keyed {
    KeyBits<T> key;
    std::uint32_t pos;
};

template <class T>
bool is_nan_key(KeyBits<T> key) {
    return key == ~KeyBits<T>{0};
}

// Stable least-significant-digit radix sort by the key, a byte per pass;
// a byte every key shares costs neither a count nor a pass. Equal keys keep
// the order they came in, so the result is the stable sort's. Returns where
// it ended (`a` or `tmp`).
template <class T>
Keyed<T>* radix_sort_by_key(Keyed<T>* a, Keyed<T>* tmp, std::size_t n) {
    using B = KeyBits<T>;
    B any = 0, all = ~B{0};
    for (std::size_t i = 0; i < n; ++i) {
        any |= a[i].key;
        all &= a[i].key;
    }
    const B varying = any ^ all;
    std::array<std::uint32_t, 256> count;
    for (std::size_t b = 0; b < sizeof(B); ++b) {
        const unsigned shift = static_cast<unsigned>(8 * b);
        if (((varying >> shift) & 0xff) == 0) continue;
        count.fill(0);
        for (std::size_t i = 0; i < n; ++i) ++count[(a[i].key >> shift) & 0xff];
        std::uint32_t sum = 0;
        for (std::uint32_t& v : count) {
            const std::uint32_t here = v;
            v = sum;
            sum += here;
        }
        for (std::size_t i = 0; i < n; ++i) tmp[count[(a[i].key >> shift) & 0xff]++] = a[i];
        std::swap(a, tmp);
    }
    return a;
}

template <class T>
void fill_keys(std::span<const T> table, std::size_t owner, const std::uint64_t* first, std::size_t len,
               T* keys) {
    for (std::size_t i = 0; i < len; ++i) {
        const std::size_t pos = condensed_index(owner, static_cast<std::size_t>(first[i]));
        VORQ_ASSERT(pos < table.size(), "centre pair outside the half-distance table");
        keys[i] = table[pos];
    }
}

// Sort buffers of one thread: the entries, the radix sort's scratch, the
// entries whose half distance did not change, the list before the sort and
// the half distances of a block of owners to every centre.
template <class T>
struct SortScratch {
    std::vector<Keyed<T>> keyed, tmp, kept;
    std::vector<std::uint64_t> before;
    std::vector<T> half;
};

// A short list by insertion, in place.
template <class T>
void sort_short(std::span<const T> table, std::size_t owner, std::uint64_t* first, std::size_t len, T* keys) {
    const ByHalfDistance<T> less{table, owner};
    for (std::size_t i = 1; i < len; ++i) {
        const std::uint64_t v = first[i];
        std::size_t p = i;
        while (p > 0 && less(v, first[p - 1])) {
            first[p] = first[p - 1];
            --p;
        }
        first[p] = v;
    }
    fill_keys(table, owner, first, len, keys);
}

template <class T>
bool same_bits(T x, T y) {
    return std::bit_cast<KeyBits<T>>(x) == std::bit_cast<KeyBits<T>>(y);
}

// A long list. Its order is the stable sort of the previous order by the
// half distances, NaNs last by centre index: the total order "key, then
// previous position (NaNs: centre index)". Entries whose half distance kept
// its bits are already in that order among themselves (the previous sort
// put them there by the same keys); the others are radix-sorted by key and
// merged in by the total order. `half` holds the owner's half distance to
// every centre (k = len + 1 values); `keys` the previous half distances in
// list order when `previous` is set. Writes the table's bits to `keys`.
template <class T>
void sort_long(const T* half, std::uint64_t* first, std::size_t len, T* keys, bool previous,
               SortScratch<T>& scratch) {
    std::vector<Keyed<T>>& moved = scratch.keyed;
    std::vector<Keyed<T>>& kept = scratch.kept;
    moved.resize(len);
    kept.resize(len);
    scratch.tmp.resize(len);
    std::size_t m = 0, n_kept = 0;
    bool sorted = true;
    KeyBits<T> last = 0;
    std::uint64_t last_centre = 0;
    for (std::size_t i = 0; i < len; ++i) {
        const std::uint64_t c = first[i];
        VORQ_ASSERT(c <= len, "centre pair outside the half-distance table");
        const T h = half[static_cast<std::size_t>(c)];
        const KeyBits<T> key = order_key(h);
        const Keyed<T> e{key, static_cast<std::uint32_t>(i)};
        // Written to both, kept by one.
        const bool same = previous && same_bits(h, keys[i]);
        kept[n_kept] = e;
        moved[m] = e;
        n_kept += same ? 1 : 0;
        m += same ? 0 : 1;
        // A run of NaNs in index order is sorted too.
        sorted = sorted && !(i > 0 && (key < last || (key == last && is_nan_key<T>(key) && c < last_centre)));
        last = key;
        last_centre = c;
    }
    kept.resize(n_kept);
    if (sorted) {
        for (std::size_t i = 0; i < len; ++i) keys[i] = half[static_cast<std::size_t>(first[i])];
        return;
    }
    std::vector<std::uint64_t>& before = scratch.before;
    before.assign(first, first + len);
    Keyed<T>* out = m == 0 ? moved.data() : radix_sort_by_key<T>(moved.data(), scratch.tmp.data(), m);
    // NaNs end the moved run, among themselves by centre index.
    std::size_t nan_from = m;
    while (nan_from > 0 && is_nan_key<T>(out[nan_from - 1].key)) --nan_from;
    std::sort(out + nan_from, out + m,
              [&](const Keyed<T>& x, const Keyed<T>& y) { return before[x.pos] < before[y.pos]; });
    auto less = [&](const Keyed<T>& x, const Keyed<T>& y) {
        if (x.key != y.key) return x.key < y.key;
        if (is_nan_key<T>(x.key)) return before[x.pos] < before[y.pos];
        return x.pos < y.pos;
    };
    std::size_t i = 0, j = 0, w = 0;
    auto put = [&](const Keyed<T>& e) {
        const std::uint64_t c = before[e.pos];
        first[w] = c;
        keys[w] = half[static_cast<std::size_t>(c)];
        ++w;
    };
    while (i < kept.size() && j < m) {
        if (less(out[j], kept[i]))
            put(out[j++]);
        else
            put(kept[i++]);
    }
    while (i < kept.size()) put(kept[i++]);
    while (j < m) put(out[j++]);
}

// The lists of owners [lo, hi). For long lists the block's rows of the full
// k x k half-distance matrix are gathered first: a later row c of the
// condensed table holds the pairs (c, lo .. hi-1) side by side, so the
// block reads it once instead of once per owner.
template <class T>
void sort_owner_block(CentreTable<T>& t, std::size_t lo, std::size_t hi, SortScratch<T>& scratch) {
    const std::size_t k = t.k, len = k - 1;
    const std::span<const T> table(t.half);
    count_work((hi - lo) * len);
    if (len <= 20) {
        for (std::size_t o = lo; o < hi; ++o)
            sort_short<T>(table, o, t.neighbours.data() + o * len, len, t.neighbour_half.data() + o * len);
        return;
    }
    std::vector<T>& half = scratch.half;
    half.resize(checked_mul(hi - lo, k));
    for (std::size_t o = lo; o < hi; ++o) {
        const std::size_t row = o == 0 ? 0 : o * (o - 1) / 2;
        VORQ_ASSERT(row + o <= table.size(), "centre pair outside the half-distance table");
        std::copy_n(table.data() + row, o, half.data() + (o - lo) * k);
    }
    for (std::size_t c = lo + 1; c < k; ++c) {
        const std::size_t row = c * (c - 1) / 2;
        const std::size_t end = std::min(hi, c);
        VORQ_ASSERT(row + end <= table.size(), "centre pair outside the half-distance table");
        for (std::size_t o = lo; o < end; ++o) half[(o - lo) * k + c] = table[row + o];
    }
    for (std::size_t o = lo; o < hi; ++o)
        sort_long<T>(half.data() + (o - lo) * k, t.neighbours.data() + o * len, len,
                     t.neighbour_half.data() + o * len, t.lists_sorted, scratch);
}

}  // namespace

template <class T>
CentreTable<T>::CentreTable(std::size_t k_, bool with_lists)
    : k(k_),
      half(k_ < 2 ? 0 : checked_mul(k_, k_ - 1) / 2, T(0)),
      half_separation(k_, std::numeric_limits<T>::infinity()) {
    if (!with_lists || k < 2) return;
    neighbours.resize(checked_mul(k, k - 1));
    for (std::size_t j = 0; j < k; ++j) {
        std::uint64_t* out = neighbours.data() + j * (k - 1);
        for (std::size_t c = 0; c < k; ++c)
            if (c != j) *out++ = c;
    }
}

template <class T>
void build_centre_table(const Matrix<T>& centres, CentreTable<T>& t) {
    VORQ_ASSERT(centres.n_rows == t.k, "centre table built for another number of centres");
    build(centres, t.half.empty() ? nullptr : t.half.data(), t.half_separation);
}

template <class T>
void compute_half_separation(const Matrix<T>& centres, std::vector<T>& half_separation) {
    build<T>(centres, nullptr, half_separation);
}

template <class T>
bool compare_centers_by_distance(std::span<const T> table, std::size_t owner, std::size_t x,
                                 std::size_t y) {
    const std::size_t px = condensed_index(owner, x);
    VORQ_ASSERT(px < table.size(), "centre pair outside the half-distance table");
    const std::size_t py = condensed_index(owner, y);
    VORQ_ASSERT(py < table.size(), "centre pair outside the half-distance table");
    const T hx = table[px], hy = table[py];
    const bool nx = std::isnan(hx), ny = std::isnan(hy);
    if (nx || ny) return nx && ny ? x < y : ny;
    return hx < hy;
}

template <class T>
void sort_neighbour_lists(CentreTable<T>& t) {
    const std::size_t k = t.k;
    if (k < 2) return;
    VORQ_ASSERT(t.neighbours.size() == k * (k - 1), "the centre table keeps no neighbour lists");
    t.neighbour_half.resize(k * (k - 1));
    if (k == 2) {
        t.neighbour_half[0] = t.neighbour_half[1] = t.half[0];
        return;
    }
    VORQ_ASSERT(k - 1 <= std::numeric_limits<std::uint32_t>::max(), "too many centres for the neighbour lists");
    // Owners in blocks of 16, one set of buffers per block.
    const std::size_t block = 16, blocks = (k + block - 1) / block;
    if (k * (k - 1) < 4096 || pool_size() <= 1 || in_parallel_region()) {
        SortScratch<T> scratch;
        for (std::size_t b = 0; b < blocks; ++b) sort_owner_block(t, b * block, std::min(k, (b + 1) * block), scratch);
    } else {
        parallel_for(blocks, [&](std::size_t b) {
            SortScratch<T> scratch;
            sort_owner_block(t, b * block, std::min(k, (b + 1) * block), scratch);
        });
    }
    t.lists_sorted = true;
}

#define VORQ_INSTANTIATE(T)                                                                       \
    template struct CentreTable<T>;                                                              \
    template void build_centre_table<T>(const Matrix<T>&, CentreTable<T>&);                       \
    template void compute_half_separation<T>(const Matrix<T>&, std::vector<T>&);                  \
    template bool compare_centers_by_distance<T>(std::span<const T>, std::size_t, std::size_t,    \
                                                 std::size_t);                                    \
    template void sort_neighbour_lists<T>(CentreTable<T>&);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq
