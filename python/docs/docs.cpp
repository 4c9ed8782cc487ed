/*
 * Gathers the description tables into one list and finds a text by the name an entry is registered
 * under. find tries the exact name first, then the name without its element-type suffix, so the
 * float and double variants can share one text. The list and its index are built once, on first
 * use, and later lookups read them unchanged.
 */
#include "docs/docs.hpp"

#include <array>
#include <string>
#include <unordered_map>
#include <vector>

#include "docs/tables.hpp"

namespace vorq::py::docs {
namespace {

std::string_view without_suffix(std::string_view name, std::span<const std::string_view> suffixes) {
    for (std::string_view s : suffixes)
        if (name.size() > s.size() && name.substr(name.size() - s.size()) == s)
            return name.substr(0, name.size() - s.size());
    return name;
}

constexpr std::array<std::string_view, 4> kFunctionSuffixes{"_f32", "_f64", "_i32", "_i64"};
constexpr std::array<std::string_view, 2> kClassSuffixes{"F32", "F64"};

const std::unordered_map<std::string_view, const char*>& by_name() {
    static const auto map = [] {
        std::unordered_map<std::string_view, const char*> m;
        // emplace keeps the first text when two tables give the same name.
        for (const DocText& d : all()) m.emplace(d.name, d.text);
        return m;
    }();
    return map;
}

const char* lookup(std::string_view key) {
    auto it = by_name().find(key);
    return it == by_name().end() ? nullptr : it->second;
}

}  // namespace

std::span<const DocText> all() {
    static const std::vector<DocText> list = [] {
        std::vector<DocText> v;
        for (std::span<const DocText> t : tables()) v.insert(v.end(), t.begin(), t.end());
        return v;
    }();
    return list;
}

const char* find(std::string_view name) {
    if (const char* t = lookup(name)) return t;
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) {
        const std::string_view base = without_suffix(name, kFunctionSuffixes);
        // A stripped suffix settles the name as a function's: lloyd_f64 is looked up as lloyd and
        // not tried as a class.
        if (base.size() != name.size()) return lookup(base);
        return lookup(without_suffix(name, kClassSuffixes));
    }
    // Only the class part loses its suffix: MergeHistoryF32.row becomes MergeHistory.row.
    const std::string key = std::string(without_suffix(name.substr(0, dot), kClassSuffixes)) +
                            std::string(name.substr(dot));
    return lookup(key);
}

}  // namespace vorq::py::docs
