// The hierarchical clustering functions: one row per algorithm over the
// shared entry, and the merge-history classes.
#include "cluster/hierarchical/agnes.hpp"
#include "cluster/hierarchical/anderberg.hpp"
#include "cluster/hierarchical/clink.hpp"
#include "cluster/hierarchical/muellner.hpp"
#include "cluster/hierarchical/set_agnes.hpp"
#include "cluster/hierarchical/set_anderberg.hpp"
#include "cluster/hierarchical/set_nn_chain.hpp"
#include "cluster/hierarchical/slink.hpp"
#include "families.hpp"
#include "hierarchical_entry.hpp"

namespace vorq::py {
namespace {

struct Slink {
    template <class Input>
    auto operator()(const Input& in) const { return slink(in); }
};

struct Clink {
    template <class Input>
    auto operator()(const Input& in) const { return clink(in); }
};

struct Agnes {
    template <class Input>
    auto operator()(const Input& in, Linkage l) const { return agnes(in, l); }
};

struct Anderberg {
    template <class Input>
    auto operator()(const Input& in, Linkage l) const { return anderberg(in, l); }
};

struct Muellner {
    template <class Input>
    auto operator()(const Input& in, Linkage l) const { return muellner(in, l); }
};

// The set-based algorithms take the set-linkage names.
struct SetAgnes {
    using linkage_kind = SetLinkage;
    template <class Input>
    auto operator()(const Input& in, SetLinkage l) const { return set_agnes(in, l); }
};

struct SetAnderberg {
    using linkage_kind = SetLinkage;
    template <class Input>
    auto operator()(const Input& in, SetLinkage l) const { return set_anderberg(in, l); }
};

struct SetMuellner {
    using linkage_kind = SetLinkage;
    template <class Input>
    auto operator()(const Input& in, SetLinkage l) const { return set_muellner(in, l); }
};

struct SetNnChain {
    using linkage_kind = SetLinkage;
    template <class Input>
    auto operator()(const Input& in, SetLinkage l) const { return set_nn_chain(in, l); }
};

const FunctionRow kFunctions[] = {
    VORQ_HIERARCHICAL_LINKAGE("agnes", Agnes),
    VORQ_HIERARCHICAL_LINKAGE("anderberg", Anderberg),
    VORQ_HIERARCHICAL_LINKAGE("muellner", Muellner),
    VORQ_HIERARCHICAL_LINKAGE("set_agnes", SetAgnes),
    VORQ_HIERARCHICAL_LINKAGE("set_anderberg", SetAnderberg),
    VORQ_HIERARCHICAL_LINKAGE("set_muellner", SetMuellner),
    VORQ_HIERARCHICAL_LINKAGE("set_nn_chain", SetNnChain),
    VORQ_HIERARCHICAL("slink", Slink),
    VORQ_HIERARCHICAL("clink", Clink),
};

const ClassRow kClasses[] = {
    {"MergeHistoryF32", &merge_history_type<float>},
    {"MergeHistoryF64", &merge_history_type<double>},
};

}  // namespace

Family hierarchical_family() { return Family{kFunctions, kClasses}; }

}  // namespace vorq::py
