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

// The algorithm's call over either input (MetricData or a condensed
// matrix), with its linkage when it takes one; set-based algorithms name
// SetLinkage as their linkage table.
#define VORQ_ALGORITHM(TYPE, FN, ...)                                       \
    struct TYPE {                                                          \
        __VA_OPT__(using linkage_kind = __VA_ARGS__;)                      \
        template <class Input, class... L>                                 \
        auto operator()(const Input& in, L... linkage) const {             \
            return FN(in, linkage...);                                     \
        }                                                                  \
    };

VORQ_ALGORITHM(Slink, slink)
VORQ_ALGORITHM(Clink, clink)
VORQ_ALGORITHM(Agnes, agnes)
VORQ_ALGORITHM(Anderberg, anderberg)
VORQ_ALGORITHM(Muellner, muellner)
VORQ_ALGORITHM(SetAgnes, set_agnes, SetLinkage)
VORQ_ALGORITHM(SetAnderberg, set_anderberg, SetLinkage)
VORQ_ALGORITHM(SetMuellner, set_muellner, SetLinkage)
VORQ_ALGORITHM(SetNnChain, set_nn_chain, SetLinkage)
#undef VORQ_ALGORITHM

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
