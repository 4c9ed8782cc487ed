#include "cluster/kmeans/bounds/centre_table.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <type_traits>

#include "core/parallel.hpp"

namespace vorq {

namespace {

// Below this much work (pairs x coordinates) the pool costs more than it saves.
constexpr std::size_t kParallelPairWork = std::size_t{1} << 16;

template <class T>
T half_distance(const Matrix<T>& centres, std::size_t i, std::size_t j) {
    const std::size_t d = centres.n_cols;
    return std::sqrt(row_sq_distance(centres.values.data() + i * d, centres.values.data() + j * d, d)) *
           T(0.5);
}

// Rows [lo, hi) of the lower triangle: every pair (i, j), j < i, once, in
// position order; `table` may be null. Strict comparisons, so a NaN never
// becomes a minimum.
template <class T>
void triangle_rows(const Matrix<T>& centres, std::size_t lo, std::size_t hi, T* table,
                   std::vector<T>& mins) {
    for (std::size_t i = lo; i < hi; ++i) {
        T* row = table != nullptr ? table + i * (i - 1) / 2 : nullptr;
        for (std::size_t j = 0; j < i; ++j) {
            const T h = half_distance(centres, i, j);
            if (row != nullptr) row[j] = h;
            if (h < mins[i]) mins[i] = h;
            if (h < mins[j]) mins[j] = h;
        }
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
    if (std::isnan(h)) return ~B{0};
    if (h == T(0)) return sign;
    const B bits = std::bit_cast<B>(h);
    return (bits & sign) != 0 ? ~bits : bits | sign;
}

// A list entry by its order key.
template <class T>
struct Keyed {
    KeyBits<T> key;
    std::uint32_t centre;
};

// Stable least-significant-digit radix sort by the key, a byte per pass;
// a byte every key shares costs no pass. Equal keys keep the order they
// came in, so the result is the stable sort's. Returns where it ended
// (`a` or `tmp`).
template <class T>
Keyed<T>* radix_sort_by_key(Keyed<T>* a, Keyed<T>* tmp, std::size_t n) {
    constexpr std::size_t bytes = sizeof(KeyBits<T>);
    std::array<std::array<std::uint32_t, 256>, bytes> counts{};
    for (std::size_t i = 0; i < n; ++i) {
        KeyBits<T> key = a[i].key;
        for (std::size_t b = 0; b < bytes; ++b, key >>= 8) ++counts[b][key & 0xff];
    }
    for (std::size_t b = 0; b < bytes; ++b) {
        std::array<std::uint32_t, 256>& c = counts[b];
        const std::size_t first_digit = static_cast<std::size_t>((a[0].key >> (8 * b)) & 0xff);
        if (c[first_digit] == n) continue;
        std::uint32_t sum = 0;
        for (std::uint32_t& v : c) {
            const std::uint32_t here = v;
            v = sum;
            sum += here;
        }
        for (std::size_t i = 0; i < n; ++i) tmp[c[(a[i].key >> (8 * b)) & 0xff]++] = a[i];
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

// Sort buffers of one thread: the entries and the radix sort's scratch.
template <class T>
struct SortScratch {
    std::vector<Keyed<T>> keyed, tmp;
    std::vector<T> half;
};

template <class T>
void sort_one(std::span<const T> table, std::size_t owner, std::uint64_t* first, std::size_t len,
              T* keys, SortScratch<T>& scratch) {
    if (len <= 20) {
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
        return;
    }
    // Long lists: the same stable order by a radix sort of order keys, each
    // half distance read once (and kept, so the written keys are the
    // table's bits).
    std::vector<Keyed<T>>& keyed = scratch.keyed;
    std::vector<T>& half = scratch.half;
    keyed.resize(len);
    scratch.tmp.resize(len);
    half.resize(len + 1);
    // Row `owner` of the table holds the pairs (owner, c) with c < owner in
    // one run; the others sit one per later row.
    const std::size_t row = owner == 0 ? 0 : owner * (owner - 1) / 2;
    VORQ_ASSERT(owner == 0 || row + owner <= table.size(), "centre pair outside the half-distance table");
    std::copy_n(table.data() + row, owner, half.data());
    for (std::size_t c = owner + 1; c <= len; ++c) {
        const std::size_t pos = condensed_index(owner, c);
        VORQ_ASSERT(pos < table.size(), "centre pair outside the half-distance table");
        half[c] = table[pos];
    }
    bool sorted = true, any_nan = false;
    KeyBits<T> last = 0;
    for (std::size_t i = 0; i < len; ++i) {
        const std::size_t c = static_cast<std::size_t>(first[i]);
        VORQ_ASSERT(c <= len && c != owner, "centre pair outside the half-distance table");
        const KeyBits<T> key = order_key(half[c]);
        keyed[i] = Keyed<T>{key, static_cast<std::uint32_t>(c)};
        // A run of NaNs in index order is sorted too.
        if (i > 0 && (key < last || (key == last && key == ~KeyBits<T>{0} && c < first[i - 1]))) sorted = false;
        any_nan = any_nan || key == ~KeyBits<T>{0};
        last = key;
    }
    if (!sorted) {
        const Keyed<T>* out = radix_sort_by_key<T>(keyed.data(), scratch.tmp.data(), len);
        // NaNs end the list, among themselves by centre index.
        std::size_t nan_from = len;
        if (any_nan)
            while (nan_from > 0 && out[nan_from - 1].key == ~KeyBits<T>{0}) --nan_from;
        for (std::size_t i = 0; i < len; ++i) first[i] = out[i].centre;
        std::sort(first + nan_from, first + len);
    }
    for (std::size_t i = 0; i < len; ++i) keys[i] = half[static_cast<std::size_t>(first[i])];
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
    const std::span<const T> table(t.half);
    t.neighbour_half.resize(k * (k - 1));
    if (k == 2) {
        t.neighbour_half[0] = t.neighbour_half[1] = t.half[0];
        return;
    }
    VORQ_ASSERT(k - 1 <= std::numeric_limits<std::uint32_t>::max(), "too many centres for the neighbour lists");
    auto sort_owner = [&](std::size_t j, SortScratch<T>& scratch) {
        sort_one<T>(table, j, t.neighbours.data() + j * (k - 1), k - 1,
                    t.neighbour_half.data() + j * (k - 1), scratch);
    };
    if (k * (k - 1) < 4096 || pool_size() <= 1 || in_parallel_region()) {
        SortScratch<T> scratch;
        for (std::size_t j = 0; j < k; ++j) sort_owner(j, scratch);
        return;
    }
    // Owners in blocks, one set of buffers per block.
    const std::size_t block = 16;
    parallel_for((k + block - 1) / block, [&](std::size_t b) {
        SortScratch<T> scratch;
        for (std::size_t j = b * block; j < std::min(k, (b + 1) * block); ++j) sort_owner(j, scratch);
    });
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
