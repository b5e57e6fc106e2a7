#ifndef CORVEL_INTERNAL_H
#define CORVEL_INTERNAL_H

// Pieces shared by the source files of the core that are not part of its
// interface: threads, the families' curves, index sets, row orders and the
// calibration steps.

#include "Corvel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace corvel {

static const double kInf = std::numeric_limits<double>::infinity();

// ---- Threads ----

// Runs body(space, i) for i in 0..n-1 on up to `threads` threads, each with
// a Space of its own: spaces[t] for thread t when `spaces` holds one per
// thread, else a default-constructed one. The items are handed out one at a
// time (their costs differ). Every i writes its own results, so they do not
// depend on the number of threads. An exception cannot leave a parallel
// region: the one of the smallest i is kept and thrown after it, the one a
// serial loop would have met first. The body must not call R.
template <typename Space, typename Body>
void parallel_for(int n, int threads, const Body& body, std::vector<Space>* spaces = nullptr) {
  std::exception_ptr error;
  int errorAt = n;
#ifdef _OPENMP
#pragma omp parallel num_threads(threads) if (threads > 1 && n > 1)
#endif
  {
    std::size_t slot = 0;
#ifdef _OPENMP
    slot = static_cast<std::size_t>(omp_get_thread_num());
#endif
    Space local;
    Space& space = spaces != nullptr && slot < spaces->size() ? (*spaces)[slot] : local;
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 1)
#endif
    for (int i = 0; i < n; ++i) {
      try {
        body(space, i);
      } catch (...) {
#ifdef _OPENMP
#pragma omp critical(corvel_parallel_error)
#endif
        if (i < errorAt) {
          errorAt = i;
          error = std::current_exception();
        }
      }
    }
  }
  if (error) std::rethrow_exception(error);
}

// ---- Interrupts while threads work ----

// Thrown by a worker's stop check once the calling thread's poll has thrown;
// watched_for rethrows the poll's exception in its place.
struct Stopped : std::exception {
  const char* what() const noexcept override { return "the computation was interrupted"; }
};

// How often the calling thread polls while the team works: a poll costs
// microseconds, and R looks at its clock for a time limit on only about one
// poll in six (polled every 50 ms, a limit was seen 0.2 s late; every 10 ms,
// within 0.06 s).
static const std::chrono::milliseconds kWatchInterval(10);

// Work that only the calling thread may do (a call into R), asked for by
// the helper threads of watched_for: run() hands a job to the calling
// thread and returns once it has run there, while watched_for, given the
// record, runs the jobs between its polls. The calling thread's own calls of
// run() run the job at once. Once watched_for is stopped, a waiting run()
// throws Stopped.
class CallingThread {
 public:
  void run(const std::function<void()>& job) {
    if (std::this_thread::get_id() == caller) {
      job();
      return;
    }
    Request request{&job, false, nullptr};
    std::unique_lock<std::mutex> lock(mutex);
    if (stopped) throw Stopped();
    pending.push_back(&request);
    wake.notify_all();
    wake.wait(lock, [&]() { return request.done || stopped; });
    if (!request.done) {
      pending.erase(std::remove(pending.begin(), pending.end(), &request), pending.end());
      throw Stopped();
    }
    if (request.error) std::rethrow_exception(request.error);
  }

  // The rest is watched_for's side.
  struct Request {
    const std::function<void()>* job;
    bool done;
    std::exception_ptr error;
  };
  // On the calling thread, with `lock` held on `mutex`: runs the jobs
  // pending now, the lock released while one runs. Jobs asked for meanwhile
  // wait for the next call, so that the calling thread still polls while
  // the workers keep asking.
  void serve(std::unique_lock<std::mutex>& lock) {
    std::vector<Request*> batch;
    batch.swap(pending);
    for (Request* request : batch) {
      lock.unlock();
      try {
        (*request->job)();
      } catch (...) {
        request->error = std::current_exception();
      }
      lock.lock();
      request->done = true;
      wake.notify_all();
    }
  }
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<Request*> pending;
  bool stopped = false;
};

// Runs body(space, i, check) for i in 0..n-1, as parallel_for runs
// body(space, i), on a team of up to `threads` helper threads, while the
// calling thread, the only one that may call R, waits and runs `poll` every
// kWatchInterval. The team is made of std::threads rather than an OpenMP
// team: an OpenMP team started from a thread that then ends cost 5 to 12 ms
// per call, more than many calls compute. `check` may be called anywhere in
// the body: it reads a flag, and throws Stopped once `poll` has thrown. The
// calling thread then waits for the team (the sooner the more often the body
// checks) and rethrows the poll's exception. Otherwise every item runs, and
// the exception of the smallest i, if any, is rethrown. Worker t works in
// spaces[t] when `spaces` holds one per worker, else in a space of its own.
// When the system has no thread to spare, the items run on the calling
// thread, with a check that never throws.
//
// With `served`, made on the calling thread, the calling thread also runs
// the jobs that the workers hand it through served->run().
template <typename Space, typename Body>
void watched_for(int n, int threads, const Interrupt& poll, const Body& body,
                 std::vector<Space>* spaces = nullptr, CallingThread* served = nullptr) {
  if (n <= 0) return;
  const int team = std::max(1, std::min(threads, n));
  if (team == 1 && !poll) {
    // nothing to watch, nothing to share
    Space local;
    Space& space = spaces != nullptr && !spaces->empty() ? (*spaces)[0] : local;
    for (int i = 0; i < n; ++i) body(space, i, poll);
    return;
  }
  std::atomic<int> next(0);
  std::atomic<bool> stop(false);
  const Interrupt check = [&stop]() {
    if (stop.load(std::memory_order_relaxed)) throw Stopped();
  };
  std::mutex ownMutex;
  std::condition_variable ownFinished;
  // The workers' asks for the calling thread wake it as their end does.
  std::mutex& mutex = served != nullptr ? served->mutex : ownMutex;
  std::condition_variable& finished = served != nullptr ? served->wake : ownFinished;
  int running = 0;
  std::exception_ptr error;
  int errorAt = n;
  const auto work = [&](std::size_t t) {
    Space local;
    Space& space = spaces != nullptr && t < spaces->size() ? (*spaces)[t] : local;
    for (int i = next++; i < n && !stop.load(std::memory_order_relaxed); i = next++) {
      try {
        body(space, i, check);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (i < errorAt) {
          errorAt = i;
          error = std::current_exception();
        }
      }
    }
  };
  std::vector<std::thread> helpers;
  {
    std::lock_guard<std::mutex> lock(mutex);
    try {
      // Reserved first, so that no thread is started into a vector that
      // could fail to grow and leave it to destroy a running thread.
      helpers.reserve(static_cast<std::size_t>(team));
      for (int t = 0; t < team; ++t) {
        helpers.emplace_back([&, t]() {
          try {
            work(static_cast<std::size_t>(t));
          } catch (...) {
            // a space that could not be made: no item of this worker ran
            std::lock_guard<std::mutex> failed(mutex);
            if (!error) error = std::current_exception();
          }
          std::lock_guard<std::mutex> done(mutex);
          if (--running == 0) finished.notify_all();
        });
        ++running;
      }
    } catch (const std::exception&) {
      // No thread or no memory for one: the threads started take every
      // item; without any, this thread does.
    }
  }
  if (helpers.empty()) work(0);
  std::unique_lock<std::mutex> lock(mutex);
  const auto asked = [&]() { return served != nullptr && !served->pending.empty(); };
  auto lastPoll = std::chrono::steady_clock::now();
  while (true) {
    finished.wait_for(lock, kWatchInterval, [&]() { return running == 0 || asked(); });
    if (asked()) served->serve(lock);
    if (running == 0) break;
    const auto now = std::chrono::steady_clock::now();
    if (!poll || now - lastPoll < kWatchInterval) continue;
    lastPoll = now;
    lock.unlock();
    try {
      poll();
    } catch (...) {
      stop.store(true, std::memory_order_relaxed);
      if (served != nullptr) {
        std::lock_guard<std::mutex> stopping(mutex);
        served->stopped = true;
        served->wake.notify_all();
      }
      for (std::thread& helper : helpers) helper.join();
      throw;
    }
    lock.lock();
  }
  lock.unlock();
  for (std::thread& helper : helpers) helper.join();
  if (error) std::rethrow_exception(error);
}

// parallel_for over items begin..end-1 in chunks of `chunk` items, with an
// interrupt check on the calling thread before each chunk, outside any
// parallel region: callers size the chunks so that one takes a few
// hundredths of a second at most. (A team of helper threads per call, as in
// watched_for, would cost more than the searches of small problems spend in
// many of their recalibrations.) The threads' work spaces last from one
// chunk to the next: rebuilt per chunk, the buffers of long rows (megabytes
// at m = 2 x 10^5) were allocated and paged in afresh every time.
template <typename Space, typename Body>
void chunked_for(int begin, int end, int chunk, int threads, const Interrupt& poll,
                 const Body& body) {
  // Threads past the first 256 (more than any machine this runs on has)
  // make their space per chunk.
  std::vector<Space> spaces(static_cast<std::size_t>(std::min(std::max(1, threads), 256)));
  for (std::int64_t c0 = begin; c0 < end; c0 += chunk) {
    if (poll) poll();
    const int first = static_cast<int>(c0);
    const int count = static_cast<int>(std::min<std::int64_t>(end - c0, chunk));
    parallel_for<Space>(
        count, threads, [&](Space& space, int i) { body(space, first + i); }, &spaces);
  }
}

// ---- Running out of memory ----

// The error for a failed allocation in `stage`: "cannot allocate 1.6 GB for
// <stage>" when the stage's main allocation is known (`bytes` > 0), else
// "ran out of memory in <stage>".
std::string out_of_memory(const std::string& stage, double bytes);

// f(), with a failed allocation turned into the error of out_of_memory, so
// that the user learns which step ran out and how much it wanted.
template <typename F>
auto in_stage(const std::string& stage, double bytes, const F& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    throw std::runtime_error(out_of_memory(stage, bytes));
  }
}

// ---- Families ----

// The lambda at which p-value p at rank k (of m, offset delta) meets the
// family's curve, and the rank at which a p-value meets the curve of a
// lambda. lambda_of throws for Family::unknown.
double lambda_of(Family family, double p, int k, int delta, int m);
double rank_of(Family family, double p, double lambda, int delta, int m);

// The critical values of a set of m hypotheses, written into c, whose
// storage a caller can reuse from one set to the next; "beta" inverts its
// curve with `quantile`.
void critical_values_into(std::vector<double>& c, int m, double lambda, Family family,
                          double delta, BetaQuantile quantile);

// Whether a row is rejected for every lambda up to its value, rather than
// from its value up, so that lambda is calibrated from the top.
inline bool calibrated_from_top(Family family, Calibration calibration) {
  return calibration == Calibration::rejection && family == Family::higher_criticism;
}

// The critical values the local test compares a set's sorted p-values with:
// those of critical_values_into, except that under the `rejection`
// calibration the ranks up to delta of "beta" and "higher.criticism" get
// none (-Inf, which no p-value reaches), and a "higher.criticism" lambda
// that is not finite rejects nothing.
void test_critical_values_into(std::vector<double>& c, int m, double lambda, Family family,
                               int delta, Calibration calibration, BetaQuantile quantile);

// The largest standardised count (k - n p) / sqrt(n p (1 - p)) of the
// "higher.criticism" row walk over ranks k above delta whose p-value is at
// most k / n (+Inf at p = 0, 0 at p = k / n); -Inf when there is none. The
// row is rejected by the test at lambda exactly when lambda is at most this
// value.
double hc_count(double p, int k, int n);

// A floor or ceiling taken as a 32-bit rank; false when it does not fit.
bool as_int_rank(double whole, int& rank);

// ---- Index sets ----

// The members of x not in y, in the order of x.
std::vector<int> set_difference(const std::vector<int>& x, const std::vector<int>& y);
// The distinct members of x, then of y, in the order first met.
std::vector<int> ordered_union(const std::vector<int>& x, const std::vector<int>& y);
// The members of y also in x, in the order of y.
std::vector<int> intersection(const std::vector<int>& x, const std::vector<int>& y);

// Membership in a set of indices, linear in its size.
std::function<bool(int)> member_test(const std::vector<int>& values);

// Flags (0 or 1) over 1..m of the hypotheses in `drop`; an index outside
// 1..m throws.
std::vector<char> membership(const std::vector<int>& drop, int m);

// ---- Row orders ----

// Row b of the orders, read by position: a contiguous column.
struct OrdersRow {
  const arma::uword* at;
  arma::uword operator[](arma::uword pos) const { return at[pos]; }
};
inline OrdersRow order_row(const RowOrders& orders, arma::uword b) {
  return OrdersRow{orders.colptr(b)};
}

// Every row of P in ascending order of p-value, ties in ascending column
// order, on `threads` threads; P holds values in [0, 1]. Wide rows are radix
// sorted on the bit patterns of their values (with `radix`), narrow ones by
// comparison; both give the same orders.
RowOrders stable_row_orders(const arma::mat& P, bool radix, int threads, const Interrupt& poll);
RowOrders row_orders(const arma::mat& P, int threads, const Interrupt& poll);

// Row 0 of P; a matrix without rows is a bounds error.
std::vector<double> observed_row(const arma::mat& P);
// Row 0 of a store, read through its orders, by column.
std::vector<double> observed_row(const RowStore& P, const RowOrders& orders);

// ---- Calibration ----

// 0-based position of the calibrated lambda among the B sorted row values:
// floor(B alpha) with `rank_minima`. With `rejection` it is one lower, so
// that at most floor(B alpha) of the B rows (the observed one among them)
// are rejected under the complete null, a level of floor(B alpha) / B <=
// alpha; it is -1, no position at all, when B alpha < 1.
int calibration_position(int B, double alpha, Calibration calibration = Calibration::rank_minima);

// Why a `rejection` calibration with B alpha < 1 can reject nothing, and
// the least number of rows that alpha needs.
std::string no_rejection_message(int B, double alpha);

// Calibrated lambda when no hypothesis is left out: the sorted row minima at
// the calibration's position, or with `fromTop` the row values there counted
// from the largest.
double calibrated_lambda(const std::vector<double>& minL, double alpha, int B,
                         Calibration calibration = Calibration::rank_minima,
                         bool fromTop = false);

// Ranks of a row walk, the ones whose distribution function was evaluated,
// and the double-precision screens (single ranks and blocks) that decided
// where it had to be.
struct RankTally {
  std::int64_t ranks = 0;
  std::int64_t evaluated = 0;
  std::int64_t screened = 0;
};

// The smaller of `start` and the least "beta" lambda over the ranks
// delta+1..n of the n ascending values x in [0, 1], with n hypotheses in the
// curve: the value of the loop over all of those ranks, evaluating the
// distribution function only at ranks that can still beat the minimum found.
double beta_row_min(const std::vector<double>& x, int n, int delta, double start,
                    RankTally* tally);

// Every row's minimal lambda over the ranks above delta, the rows shared
// among `threads` threads, with the same results for any number. With the
// `rejection` calibration of "higher.criticism", each row's largest
// standardised count (hc_count) instead.
std::vector<double> row_minima(const RowStore& P, const RowOrders& orders, Family family,
                               const Rules& rules, int delta, const Interrupt& poll, int threads,
                               Calibration calibration);

// Rows 0..B-1 in ascending order of their minima, as the simes
// recalibration visits them.
std::vector<int> rows_by_minimum(const std::vector<double>& minL);

// What a recalibration reads: the rows of P, their orders and values, and
// the family's rule. `byMinL`, when given, is rows_by_minimum(minL), kept
// from one recalibration to the next. `ascending` says that every row of
// the orders lists its columns in ascending order of p-value, as the core's
// own orders do (orders given by a caller may not).
struct Rows {
  RowStore P;
  const RowOrders& orders;
  const std::vector<double>& minL;
  const std::vector<int>* byMinL;
  bool ascending;
};

// The calibrated lambda of the hypotheses outside `drop`.
double recalibrated_lambda(const Rows& rows, const std::vector<int>& drop, double alpha,
                           Family family, const Rules& rules, int delta, const Interrupt& poll,
                           int threads, Calibration calibration);

// The minimal lambda of row `row` over the hypotheses not flagged in
// `dropped`, R of them, ranked among themselves, by the "simes" (or, with
// another family, the same) walk that stops once it meets `target`, the
// row's unrestricted minimum; with `start` below +Inf it looks only for
// values below it (see calibration.cpp).
double restricted_row_min(int row, double target, const RowStore& P, const RowOrders& orders,
                          const std::vector<char>& dropped, int R, Family family, int delta,
                          double start = kInf);

}  // namespace corvel

// Transitional: the p-value unit checks for interrupts through R; until its
// R entry points move to the interface unit, it sees the check here.
void check_interrupt();

#endif
