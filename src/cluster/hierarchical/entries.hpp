// The rows of the hierarchical bodies: the element types they are built for,
// (VORQ_HIERARCHICAL_TYPES, merge_history.hpp), and the two overloads of every algorithm over distances (data rows under a
// metric, a condensed distance matrix), declared, defined and instantiated
// from one line each. Adding an element type or an algorithm is one line.
// Over data, the matrix and set algorithms throw NanDistance (core/finite.hpp)
// when the metric gives NaN for two rows.
#pragma once

// NAME over data rows with a metric and over a condensed matrix, with the
// further parameters given (a linkage, for instance).
#define VORQ_DECLARE_DISTANCE_ALGORITHM(NAME, ...)                                                     \
    template <class T>                                                                                 \
    Result<MergeHistory<T>> NAME(const MetricData<T>& data __VA_OPT__(, ) __VA_ARGS__);               \
    template <class T>                                                                                 \
    Result<MergeHistory<T>> NAME(const CondensedDistanceMatrix<T>& distances __VA_OPT__(, ) __VA_ARGS__);

#define VORQ_INSTANTIATE_DISTANCE_ALGORITHM(T, NAME, ...)                                         \
    template Result<MergeHistory<T>> NAME<T>(const MetricData<T>& __VA_OPT__(, ) __VA_ARGS__); \
    template Result<MergeHistory<T>> NAME<T>(const CondensedDistanceMatrix<T>& __VA_OPT__(, ) __VA_ARGS__);

// Both overloads running the file's `RUN<T>(source)`.
#define VORQ_DISTANCE_ENTRIES(NAME, RUN)                                                    \
    template <class T>                                                                     \
    Result<MergeHistory<T>> NAME(const MetricData<T>& data) {                              \
        return RUN<T>(DataMetricSource<T>(data));                                          \
    }                                                                                      \
    template <class T>                                                                     \
    Result<MergeHistory<T>> NAME(const CondensedDistanceMatrix<T>& distances) {            \
        return RUN<T>(CondensedSource<T>(distances));                                      \
    }                                                                                      \
    VORQ_HIERARCHICAL_TYPES(VORQ_INSTANTIATE_DISTANCE_ALGORITHM, NAME)

// Both overloads running the file's `RUN<L, T>(source)` for the linkage
// asked for, L chosen once by WITH.
#define VORQ_LINKAGE_ENTRIES(NAME, RUN, LINKAGE, WITH, DATA_SOURCE, CONDENSED_SOURCE)             \
    template <class T>                                                                           \
    Result<MergeHistory<T>> NAME(const MetricData<T>& data, LINKAGE linkage) {                   \
        const DATA_SOURCE<T> source(data);                                                       \
        return WITH(linkage, [&]<LINKAGE L>() { return RUN<L, T>(source); });                    \
    }                                                                                            \
    template <class T>                                                                           \
    Result<MergeHistory<T>> NAME(const CondensedDistanceMatrix<T>& distances, LINKAGE linkage) { \
        const CONDENSED_SOURCE<T> source(distances);                                             \
        return WITH(linkage, [&]<LINKAGE L>() { return RUN<L, T>(source); });                    \
    }                                                                                            \
    VORQ_HIERARCHICAL_TYPES(VORQ_INSTANTIATE_DISTANCE_ALGORITHM, NAME, LINKAGE)

#define VORQ_MATRIX_LINKAGE_ENTRIES(NAME, RUN) \
    VORQ_LINKAGE_ENTRIES(NAME, RUN, Linkage, with_linkage, DataMetricSource, CondensedSource)

#define VORQ_SET_LINKAGE_ENTRIES(NAME, RUN) \
    VORQ_LINKAGE_ENTRIES(NAME, RUN, SetLinkage, with_set_linkage, SetDataSource, SetCondensedSource)
