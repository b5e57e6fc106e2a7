// Many sets of one prepared problem: their searches shared among threads.
#include "Corvel.h"
#include "internal.h"

#include <chrono>

namespace corvel {

static double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Where a search ran out of memory: its set's position in the call.
static std::string set_stage(int k, const std::vector<int>& set) {
  return "the search of set " + std::to_string(k + 1) + " (" + std::to_string(set.size()) +
         " hypotheses)";
}

std::vector<SearchOutcome> search_sets(Prepared& problem, const std::vector<std::vector<int>>& sets,
                                       int budget, const Interrupt& poll, bool sharp,
                                       int patience, std::vector<double>& seconds,
                                       double maxSeconds) {
  check_threads(problem.threads);
  const int n = static_cast<int>(sets.size());
  std::vector<SearchOutcome> out(sets.size());
  seconds.assign(sets.size(), 0.0);
  const int threads = std::min(problem.threads, std::max(n, 1));
  // A quantile other than Boost's may be R's, which only the calling thread
  // may call: the helpers search with Boost's, and the calling thread makes
  // the critical values of the comparisons where the two might differ.
  const bool watched = problem.family == Family::beta && problem.rules.betaQuantile != beta_quantile;
  if (threads <= 1 && !watched) {
    for (int i = 0; i < n; ++i) {
      const auto start = std::chrono::steady_clock::now();
      out[i] = in_stage(set_stage(i, sets[i]), 0,
                        [&]() { return search(problem, sets[i], budget, poll, sharp, patience, maxSeconds); });
      seconds[i] = seconds_since(start);
    }
    return out;
  }
  // Each worker searches whole sets on its own thread, with a memo of its
  // own: a memo only saves recalibrations, so the outcomes are those of the
  // serial loop whatever the number of threads. Nothing here calls R: the
  // workers are a team of helper threads while the calling thread polls
  // (watched_for), and every search checks the stop flag where it would
  // poll.
  // The first worker takes over the problem's memo and hands it back; the
  // others take theirs from problem.threadCaches (empty at first: a copy of
  // a full memo, 16 MiB, costs more than it saves in a call) and hand them
  // back too, so that the next call, such as the next round of a progress
  // bar, finds what they learnt.
  CallingThread caller;
  std::vector<LambdaCache> memos(static_cast<std::size_t>(threads));
  if (problem.threadCaches.size() < memos.size() - 1) problem.threadCaches.resize(memos.size() - 1);
  memos[0] = std::move(problem.cache);
  for (std::size_t t = 1; t < memos.size(); ++t) memos[t] = std::move(problem.threadCaches[t - 1]);
  const auto hand_back = [&]() {
    problem.cache = std::move(memos[0]);
    for (std::size_t t = 1; t < memos.size(); ++t) problem.threadCaches[t - 1] = std::move(memos[t]);
  };
  try {
    watched_for<LambdaCache>(
        n, threads, poll,
        [&](LambdaCache& memo, int k, const Interrupt& check) {
          const auto start = std::chrono::steady_clock::now();
          out[k] = in_stage(set_stage(k, sets[k]), 0, [&]() {
            if (!watched)
              return search_with(problem, memo, 1, sets[k], budget, check, sharp, patience, maxSeconds);
            return search_watched(problem, memo, sets[k], budget, check, sharp, patience, caller,
                                  maxSeconds);
          });
          seconds[k] = seconds_since(start);
        },
        &memos, &caller);
  } catch (...) {
    hand_back();
    throw;
  }
  hand_back();
  return out;
}

}  // namespace corvel
