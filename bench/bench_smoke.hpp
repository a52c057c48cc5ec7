// The tests' smoke run (bench/smoke sets RUDED_BENCH_SMOKE): each benchmark once, on a small
// workload, so that none can rot; its figures mean nothing.
#pragma once

#include <cstdlib>

namespace ruded::bench {

[[nodiscard]] inline bool smoke_run() { return std::getenv("RUDED_BENCH_SMOKE") != nullptr; }

// The measured value, or the smoke run's one.
template <class T>
[[nodiscard]] T measured(T value, T smoke) {
  return smoke_run() ? smoke : value;
}
// A measured repetition count; once in the smoke run.
[[nodiscard]] inline int measured(int count) { return measured(count, 1); }

}  // namespace ruded::bench
