#include "evaluation/cluster/external/contingency_table.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/radix_sort.hpp"
#include "evaluation/blocks.hpp"

namespace vorq::evaluation {

namespace {
// Numbers labels in the order of their first occurrence: an open-addressing
// map from label to number with linear probing.
class LabelNumbering {
public:
    LabelNumbering() { grow(64); }

    std::size_t size() const { return next_; }

    std::size_t number(std::int64_t label) {
        if (has_last_ && label == last_label_) return last_number_;
        std::size_t slot = slot_of(label);
        while (numbers_[slot] != kEmpty) {
            if (keys_[slot] == label) return remember(label, numbers_[slot]);
            slot = (slot + 1) & mask_;
        }
        if (2 * (next_ + 1) > keys_.size()) {
            grow(2 * keys_.size());
            slot = slot_of(label);
            while (numbers_[slot] != kEmpty) slot = (slot + 1) & mask_;
        }
        keys_[slot] = label;
        numbers_[slot] = next_;
        return remember(label, next_++);
    }

    std::optional<std::size_t> find(std::int64_t label) const {
        std::size_t slot = slot_of(label);
        while (numbers_[slot] != kEmpty) {
            if (keys_[slot] == label) return numbers_[slot];
            slot = (slot + 1) & mask_;
        }
        return std::nullopt;
    }

private:
    static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);

    std::size_t slot_of(std::int64_t label) const {
        // splitmix64's finaliser: consecutive labels spread over the table.
        auto x = static_cast<std::uint64_t>(label);
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9u;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebu;
        x ^= x >> 31;
        return static_cast<std::size_t>(x) & mask_;
    }

    std::size_t remember(std::int64_t label, std::size_t number) {
        has_last_ = true;
        last_label_ = label;
        last_number_ = number;
        return number;
    }

    // Millions of distinct labels make a map of tens of millions of slots:
    // its fills and the move of every entry poll in blocks.
    [[gnu::noinline]] void grow(std::size_t capacity) {
        std::vector<std::int64_t> old_keys = std::move(keys_);
        std::vector<std::size_t> old_numbers = std::move(numbers_);
        keys_ = zeroed_vector_polled<std::int64_t>(capacity, &throw_if_interrupted);
        numbers_ = filled_vector_polled<std::size_t>(capacity, kEmpty, &throw_if_interrupted);
        mask_ = capacity - 1;
        polled_for(old_keys.size(), [&](std::size_t s) {
            if (old_numbers[s] == kEmpty) return;
            std::size_t slot = slot_of(old_keys[s]);
            while (numbers_[slot] != kEmpty) slot = (slot + 1) & mask_;
            keys_[slot] = old_keys[s];
            numbers_[slot] = old_numbers[s];
        });
    }

    std::vector<std::int64_t> keys_;
    std::vector<std::size_t> numbers_;
    std::size_t mask_ = 0;
    std::size_t next_ = 0;
    bool has_last_ = false;
    std::int64_t last_label_ = 0;
    std::size_t last_number_ = 0;
};

// Each point's cluster number (the owned copy of a labelling). The buffer is
// left unset: a zeroing pass over hundreds of millions of labels would be a
// second of page faults before the first poll, and the polled loop writes
// every element.
UninitVector<std::size_t> number_clusters(ClusterLabels labels, LabelNumbering& numbering) {
    UninitVector<std::size_t> out = large_uninit_vector<std::size_t>(labels.size());
    polled_for(labels.size(), [&](std::size_t p) { out[p] = numbering.number(labels[p]); });
    return out;
}

// Room for `cells` cells, taken at once: appends that grew the buffers would
// copy millions of cells between two polls. Advised for huge pages, so the
// table's release after the call's last poll stays cheap too.
void reserve_cells(ContingencyTable& t, std::size_t cells) {
    reserve_huge_pages(t.cell_column, cells);
    reserve_huge_pages(t.cell_count, cells);
}

// Few clusters: the points counted into a dense k1 x k2 table (zeroed in
// polled blocks: up to 2n cells), whose non-empty cells then go to `t` row
// by row. A function of its own, the table's address and width in locals:
// inline beside the polls and the cells' appends, the compiler reloaded
// them at every point and cell.
[[gnu::noinline]] void count_dense(const std::size_t* rows, const std::size_t* columns, std::size_t n,
                                   ContingencyTable& t) {
    const std::size_t k1 = t.k1, k2 = t.k2;
    std::vector<std::uint64_t> dense = zeroed_vector_polled<std::uint64_t>(k1 * k2, &throw_if_interrupted);
    std::uint64_t* const table = dense.data();
    polled_for(n, [&](std::size_t p) { ++table[rows[p] * k2 + columns[p]]; });
    std::size_t cells = 0;
    for_blocks(k1 * k2, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) cells += table[c] != 0;
    });
    reserve_cells(t, cells);
    polled_for(
        k1,
        [&](std::size_t i) {
            const std::uint64_t* const row = table + i * k2;
            std::size_t kept = 0;
            for (std::size_t j = 0; j < k2; ++j) {
                if (const std::uint64_t x = row[j]) {
                    t.cell_column.push_back(j);
                    t.cell_count.push_back(x);
                    ++kept;
                }
            }
            t.row_start[i + 1] += kept;
        },
        k2);
}

void flag_noise(std::vector<std::uint8_t>& flags, const LabelNumbering& numbering,
                const std::optional<std::int64_t>& noise_label) {
    if (!noise_label) return;
    if (auto i = numbering.find(*noise_label)) flags[*i] = 1;
}
}  // namespace

ContingencyTable build_contingency_table(ClusterLabels labels1, ClusterLabels labels2,
                                         const ContingencyOptions& options) {
    VORQ_ASSERT(labels1.size() == labels2.size(), "label vectors must have equal length");
    const std::size_t n = labels1.size();
    LabelNumbering numbering1, numbering2;
    const UninitVector<std::size_t> rows = number_clusters(labels1, numbering1);
    const UninitVector<std::size_t> columns = number_clusters(labels2, numbering2);

    ContingencyTable t;
    t.k1 = numbering1.size();
    t.k2 = numbering2.size();
    t.n = n;
    // Per cluster: as many as the points at worst, so zeroed in polled blocks.
    t.row_sums = zeroed_vector_polled<std::uint64_t>(t.k1, &throw_if_interrupted);
    t.column_sums = zeroed_vector_polled<std::uint64_t>(t.k2, &throw_if_interrupted);
    polled_for(n, [&](std::size_t p) {
        ++t.row_sums[rows[p]];
        ++t.column_sums[columns[p]];
    });
    t.noise1 = zeroed_vector_polled<std::uint8_t>(t.k1, &throw_if_interrupted);
    t.noise2 = zeroed_vector_polled<std::uint8_t>(t.k2, &throw_if_interrupted);
    flag_noise(t.noise1, numbering1, options.noise_label1);
    flag_noise(t.noise2, numbering2, options.noise_label2);
    t.break_noise_clusters = options.break_noise_clusters;
    t.self_pairing = options.self_pairing;

    t.row_start = zeroed_vector_polled<std::size_t>(t.k1 + 1, &throw_if_interrupted);
    auto add_cell = [&](std::size_t i, std::size_t j, std::uint64_t count) {
        ++t.row_start[i + 1];
        t.cell_column.push_back(j);
        t.cell_count.push_back(count);
    };
    // k1 * k2 < N^2 < 2^64 for any input that fits in memory.
    const std::uint64_t cells = static_cast<std::uint64_t>(t.k1) * t.k2;
    if (cells <= std::max<std::uint64_t>(2 * n, 4096)) {
        count_dense(rows.data(), columns.data(), n, t);
    } else {
        // Many clusters: the points' cell keys sorted, equal keys one cell.
        // Unset: the polled loop writes every key.
        UninitVector<std::uint64_t> keys = large_uninit_vector<std::uint64_t>(n);
        polled_for(n, [&](std::size_t p) {
            keys[p] = static_cast<std::uint64_t>(rows[p]) * t.k2 + columns[p];
        });
        radix_sort(keys, &throw_if_interrupted);
        std::size_t cells = n == 0 ? 0 : 1;
        for_blocks(n, [&](std::size_t begin, std::size_t end) {
            for (std::size_t p = std::max<std::size_t>(begin, 1); p < end; ++p) cells += keys[p] != keys[p - 1];
        });
        reserve_cells(t, cells);
        for_each_run(
            n, [sorted = keys.data()](std::size_t p) { return sorted[p]; },
            [&](std::size_t p, std::size_t q) {
                add_cell(static_cast<std::size_t>(keys[p] / t.k2), static_cast<std::size_t>(keys[p] % t.k2), q - p);
            });
    }
    polled_for(t.k1, [&](std::size_t i) { t.row_start[i + 1] += t.row_start[i]; });
    return t;
}

}  // namespace vorq::evaluation
