// Many sets of one prepared problem: their searches shared among threads.
#include "internal.h"

#include <chrono>

static double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<SearchOutcome> search_sets(Prepared& problem, const std::vector<std::vector<int>>& sets,
                                       int budget, const Interrupt& poll, bool sharp,
                                       int patience, std::vector<double>& seconds) {
  check_threads(problem.threads);
  const int n = static_cast<int>(sets.size());
  std::vector<SearchOutcome> out(sets.size());
  seconds.assign(sets.size(), 0.0);
  const int threads = std::min(problem.threads, std::max(n, 1));
  if (threads <= 1 || match_family(problem.family) == Family::beta) {
    for (int i = 0; i < n; ++i) {
      const auto start = std::chrono::steady_clock::now();
      out[i] = search(problem, sets[i], budget, poll, sharp, patience);
      seconds[i] = seconds_since(start);
    }
    return out;
  }
  // Each thread searches whole sets on one thread, with a memo of its own:
  // a memo only saves recalibrations, so the outcomes are those of the
  // serial loop whatever the number of threads. Nothing here calls R.
  // Rounds of a few sets per thread, handed out one at a time, with the
  // interrupt check between rounds.
  // The first thread takes over the problem's memo and hands it back; the
  // others take theirs from problem.threadCaches (empty at first: a copy of
  // a full memo, 16 MiB, costs more than it saves in a round) and hand them
  // back too, so that the next call, such as the next round of a progress
  // bar, finds what they learnt.
  std::vector<LambdaCache> memos(static_cast<std::size_t>(threads));
  if (problem.threadCaches.size() < memos.size() - 1) problem.threadCaches.resize(memos.size() - 1);
  memos[0] = std::move(problem.cache);
  for (std::size_t t = 1; t < memos.size(); ++t) memos[t] = std::move(problem.threadCaches[t - 1]);
  const auto hand_back = [&]() {
    problem.cache = std::move(memos[0]);
    for (std::size_t t = 1; t < memos.size(); ++t) problem.threadCaches[t - 1] = std::move(memos[t]);
  };
  const int round = 64 * threads;
  const Interrupt none;
  try {
    for (int first = 0; first < n; first += round) {
      if (poll) poll();
      const int count = std::min(round, n - first);
      parallel_for<int>(count, threads, [&](int&, int i) {
        std::size_t slot = 0;
#ifdef _OPENMP
        slot = static_cast<std::size_t>(omp_get_thread_num()) % memos.size();
#endif
        const int k = first + i;
        const auto start = std::chrono::steady_clock::now();
        out[k] = search_with(problem, memos[slot], 1, sets[k], budget, none, sharp, patience);
        seconds[k] = seconds_since(start);
      });
    }
  } catch (...) {
    hand_back();
    throw;
  }
  hand_back();
  return out;
}
