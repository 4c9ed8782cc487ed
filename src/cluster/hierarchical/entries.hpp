// The two public overloads every matrix linkage algorithm has (rows under a
// metric, and a condensed distance matrix), both running the file's
// `RUN<L, T>(source)` for the linkage asked for, instantiated for float and
// double. Used at namespace scope after the file's own `RUN`.
#pragma once

#define VORQ_LINKAGE_ENTRIES(NAME, RUN, LINKAGE, WITH, DATA_SOURCE, CONDENSED_SOURCE)                  \
    template <class T>                                                                                \
    Result<MergeHistory<T>> NAME(const MetricData<T>& data, LINKAGE linkage) {                        \
        const DATA_SOURCE<T> source(data);                                                            \
        return WITH(linkage, [&]<LINKAGE L>() { return RUN<L, T>(source); });                         \
    }                                                                                                 \
    template <class T>                                                                                \
    Result<MergeHistory<T>> NAME(const CondensedDistanceMatrix<T>& distances, LINKAGE linkage) {      \
        const CONDENSED_SOURCE<T> source(distances);                                                  \
        return WITH(linkage, [&]<LINKAGE L>() { return RUN<L, T>(source); });                         \
    }                                                                                                 \
    template Result<MergeHistory<float>> NAME<float>(const MetricData<float>&, LINKAGE);              \
    template Result<MergeHistory<float>> NAME<float>(const CondensedDistanceMatrix<float>&, LINKAGE); \
    template Result<MergeHistory<double>> NAME<double>(const MetricData<double>&, LINKAGE);           \
    template Result<MergeHistory<double>> NAME<double>(const CondensedDistanceMatrix<double>&, LINKAGE);

#define VORQ_MATRIX_LINKAGE_ENTRIES(NAME, RUN) \
    VORQ_LINKAGE_ENTRIES(NAME, RUN, Linkage, with_linkage, DataMetricSource, CondensedSource)

#define VORQ_SET_LINKAGE_ENTRIES(NAME, RUN) \
    VORQ_LINKAGE_ENTRIES(NAME, RUN, SetLinkage, with_set_linkage, SetDataSource, SetCondensedSource)
