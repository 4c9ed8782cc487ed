// The EM loop for every component kind and row source, in each element type.
#include "cluster/em/optimizer_impl.hpp"

namespace vorq::em {

// Takes one model and row-source pair, the shape VORQ_EM_KINDS passes to its X argument, and emits
// both function templates for it.
#define VORQ_EM_DEFINE(M, R)                                                                  \
    template Result<EmResult<M>> em_optimize<M, R>(std::vector<M>, const R&, std::size_t,      \
                                                   const EmParams<M::value_type>&);            \
    template Result<ExpectationOutcome<M::value_type>> expectation_step<M, R>(                \
        const R&, const std::vector<M>&, std::size_t, std::span<M::value_type>, M::value_type, \
        M::value_type, bool, std::span<M::value_type>);
// mixing_weight depends on the element type alone, so it stands outside the per-kind list and is
// instantiated once per expansion.
#define VORQ_EM_TYPE(T)                     \
    VORQ_EM_KINDS(VORQ_EM_DEFINE, T)        \
    template T mixing_weight<T>(T, T, T, T, T);
VORQ_EM_TYPE(float)
VORQ_EM_TYPE(double)
#undef VORQ_EM_TYPE
#undef VORQ_EM_DEFINE

}  // namespace vorq::em
