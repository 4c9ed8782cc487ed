/*
 * Instantiates the EM loop and the expectation step in float for every model and row-source pair
 * in VORQ_EM_KINDS, plus the float mixing weight. The template bodies come from the included
 * implementation header.
 */
#include "cluster/em/optimizer_impl.hpp"

namespace vorq::em {

#define VORQ_EM_DEFINE(M, R)                                                                  \
    template Result<EmResult<M>> em_optimize<M, R>(std::vector<M>, const R&, std::size_t,      \
                                                   const EmParams<M::value_type>&);            \
    template Result<ExpectationOutcome<M::value_type>> expectation_step<M, R>(                \
        const R&, const std::vector<M>&, std::size_t, std::span<M::value_type>, M::value_type, \
        M::value_type, bool, std::span<M::value_type>);
VORQ_EM_KINDS(VORQ_EM_DEFINE, float)
#undef VORQ_EM_DEFINE

template float mixing_weight<float>(float, float, float, float, float);

}  // namespace vorq::em
