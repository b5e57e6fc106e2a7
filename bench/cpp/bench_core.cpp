// Timing harness of the C++ core. One embedded R session serves the whole
// run. Every figure that compares two things is a ratio of medians measured
// in this process (the two sides interleaved where it matters), since
// absolute times on a shared machine move from run to run.
//
//   corvel_bench [--m M] [--B B] [--reps N] [--max-total SECONDS]
//                [--growth-limit SECONDS] [--hc-limit SECONDS] [--beta-limit SECONDS]
//                [--no-beta] [--no-growth] [--threads-only] [--quick]
//
// P: n = 20 subjects, m variables of which 3% (300 at m = 10000) have a mean
// shift of one standard deviation, row 0 the observed data and rows 1..B-1
// random sign flips (std::mt19937, fixed seed), two-sided one-sample t-test
// p-values. S is the 1% smallest observed p-values. --quick times only the
// items that take at most a few seconds, the set-up ratio and the path of
// the R functions. The slow
// sections (the "beta" recalibration, the growth ratios) run in a forked
// child that is killed at its time limit, so a slow core ends them with
// "timeout" instead of stalling the run.
// The registered routine's header brings in RcppArmadillo, which must
// precede the core's headers and Rcpp (and so RInside).
#include "registered.h"

#include "internal.h"

#include <RInside.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace corvel;

namespace {

using Clock = std::chrono::steady_clock;

const int kSubjects = 20;
const double kEffectFraction = 0.03;
const double kShift = 1.0;
const double kAlpha = 0.05;

volatile double sink = 0.0;

struct Options {
  int m = 10000;
  int B = 1000;
  int reps = 5;
  double maxTotal = 10.0;
  double growthLimit = 600.0;
  double hcLimit = 180.0;
  double betaLimit = 300.0;
  int growthReps = 3;
  double growthTotal = 90.0;
  bool beta = true;
  bool growth = true;
  bool quick = false;
};

struct Problem {
  arma::mat P;
  std::vector<int> obsOrder;  // 1-based columns by ascending observed p-value
  std::vector<int> S;         // the 1% smallest observed p-values
  int effects = 0;
};

Problem make_problem(int m, int B, unsigned seed) {
  Problem pr;
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  const int n = kSubjects;
  std::vector<double> X(static_cast<std::size_t>(n) * m);
  for (double& x : X) x = normal(rng);
  std::vector<int> columns(m);
  std::iota(columns.begin(), columns.end(), 0);
  std::shuffle(columns.begin(), columns.end(), rng);
  pr.effects = std::max(1, static_cast<int>(std::lround(kEffectFraction * m)));
  for (int e = 0; e < pr.effects; ++e)
    for (int i = 0; i < n; ++i) X[static_cast<std::size_t>(columns[e]) * n + i] += kShift;
  std::vector<double> flips(static_cast<std::size_t>(B) * n, 1.0);
  for (std::size_t k = static_cast<std::size_t>(n); k < flips.size(); ++k)
    flips[k] = (rng() & 1u) ? 1.0 : -1.0;

  pr.P.set_size(B, m);
  for (int j = 0; j < m; ++j) {
    const double* x = &X[static_cast<std::size_t>(j) * n];
    double ss = 0.0;
    for (int i = 0; i < n; ++i) ss += x[i] * x[i];
    for (int b = 0; b < B; ++b) {
      const double* f = &flips[static_cast<std::size_t>(b) * n];
      double sum = 0.0;
      for (int i = 0; i < n; ++i) sum += f[i] * x[i];
      const double mu = sum / n;
      const double var = (ss - n * mu * mu) / (n - 1);
      const double t = mu / std::sqrt(var / n);
      pr.P(b, j) = 2.0 * R::pt(-std::fabs(t), n - 1, 1, 0);
    }
  }
  pr.obsOrder.resize(m);
  std::iota(pr.obsOrder.begin(), pr.obsOrder.end(), 1);
  std::stable_sort(pr.obsOrder.begin(), pr.obsOrder.end(),
                   [&pr](int a, int c) { return pr.P(0, a - 1) < pr.P(0, c - 1); });
  pr.S.assign(pr.obsOrder.begin(), pr.obsOrder.begin() + std::max(1, m / 100));
  std::sort(pr.S.begin(), pr.S.end());
  return pr;
}

// The floor of the set-up: every row of P copied out and sorted by value.
void sort_rows(const arma::mat& P) {
  std::vector<double> row(P.n_cols);
  for (arma::uword b = 0; b < P.n_rows; ++b) {
    for (arma::uword j = 0; j < P.n_cols; ++j) row[j] = P.at(b, j);
    std::sort(row.begin(), row.end());
    sink = sink + row[0];
  }
}

double seconds_of(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t k = v.size();
  return k % 2 ? v[k / 2] : 0.5 * (v[k / 2 - 1] + v[k / 2]);
}

struct Stat {
  double median = 0.0;
  int calls = 0;
};

// Up to maxReps calls, fewer once they have taken maxTotal seconds in all.
Stat measure(const std::function<void()>& f, int maxReps, double maxTotal) {
  std::vector<double> t;
  double spent = 0.0;
  while (static_cast<int>(t.size()) < maxReps && (t.empty() || spent < maxTotal)) {
    t.push_back(seconds_of(f));
    spent += t.back();
  }
  return {median(t), static_cast<int>(t.size())};
}

// a and b called alternately, at least minReps times each.
std::pair<Stat, Stat> paired(const std::function<void()>& a, const std::function<void()>& b,
                             int minReps, int maxReps, double maxTotal) {
  std::vector<double> ta, tb;
  double spent = 0.0;
  while (static_cast<int>(ta.size()) < maxReps &&
         (static_cast<int>(ta.size()) < minReps || spent < maxTotal)) {
    ta.push_back(seconds_of(a));
    tb.push_back(seconds_of(b));
    spent += ta.back() + tb.back();
  }
  return {{median(ta), static_cast<int>(ta.size())}, {median(tb), static_cast<int>(tb.size())}};
}

// Runs body in a forked child that sends records of `width` doubles through
// a pipe as it finishes them; the child is killed after `limit` seconds.
// Returns the records received and whether the child finished in time.
bool in_child(double limit, int width,
              const std::function<void(const std::function<void(const std::vector<double>&)>&)>& body,
              std::vector<std::vector<double>>& records, std::string& why) {
  int fd[2];
  if (pipe(fd) != 0) {
    why = "pipe failed";
    return false;
  }
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) {
    why = "fork failed";
    return false;
  }
  if (pid == 0) {
    close(fd[0]);
    int rc = 0;
    try {
      body([&](const std::vector<double>& rec) {
        const ssize_t want = static_cast<ssize_t>(rec.size() * sizeof(double));
        if (write(fd[1], rec.data(), static_cast<std::size_t>(want)) != want) _exit(3);
      });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      rc = 2;
    }
    close(fd[1]);
    _exit(rc);
  }
  close(fd[1]);
  const auto t0 = Clock::now();
  bool finished = false, timedOut = false;
  int status = 0;
  std::vector<char> bytes;
  char buf[4096];
  while (!finished) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      finished = true;
      break;
    }
    if (std::chrono::duration<double>(Clock::now() - t0).count() > limit) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ssize_t got;
  while ((got = read(fd[0], buf, sizeof buf)) > 0) bytes.insert(bytes.end(), buf, buf + got);
  close(fd[0]);
  const std::size_t recBytes = static_cast<std::size_t>(width) * sizeof(double);
  for (std::size_t off = 0; off + recBytes <= bytes.size(); off += recBytes) {
    std::vector<double> rec(width);
    std::memcpy(rec.data(), bytes.data() + off, recBytes);
    records.push_back(rec);
  }
  if (timedOut) {
    why = "timeout";
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = "child failed";
    return false;
  }
  return true;
}

double status_kb(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1.0;
  char line[256];
  double kb = -1.0;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') kb = std::atof(line + n + 1);
  std::fclose(f);
  return kb;
}

// Resident memory that f adds at its peak, in bytes: the peak counter is
// reset to the current resident size first (Linux: 5 > clear_refs). Negative
// when /proc does not allow it.
double peak_added(const std::function<void()>& f) {
  const double before = status_kb("VmRSS");
  std::FILE* c = std::fopen("/proc/self/clear_refs", "w");
  if (!c || before < 0) {
    if (c) std::fclose(c);
    f();
    return -1.0;
  }
  std::fputs("5", c);
  std::fclose(c);
  f();
  return (status_kb("VmHWM") - before) * 1024.0;
}

int run_corvel(Problem& pr, int budget, const std::string& family) {
  int b = budget;
  Rcpp::List res = Corvel(pr.P, pr.S, b, family, 0, kAlpha);
  return Rcpp::as<int>(res["iter"]);
}

void print_row(const char* name, const Stat& s, double floor) {
  std::printf("  %-44s %10.4f s %4d  %8.2f\n", name, s.median, s.calls, s.median / floor);
}

void functions_section(const Options& o, Problem& pr) {
  arma::mat& P = pr.P;
  const int m = static_cast<int>(P.n_cols);
  std::vector<int> full(m);
  std::iota(full.begin(), full.end(), 1);
  const std::vector<int> none;

  const Stat floor = measure([&] { sort_rows(P); }, o.reps, o.maxTotal);
  arma::mat Pord = getorder(P);
  const std::vector<double> minS = getminLC(P, Pord, "simes", 0);
  // The quick run leaves out the items that take seconds each (the
  // calibration of the non-simes families and the search).
  const bool all = !o.quick;
  const std::vector<double> minA = all ? getminLC(P, Pord, "aorc", 0) : std::vector<double>();
  const std::vector<double> minH = all ? getminLC(P, Pord, "higher.criticism", 0) : std::vector<double>();

  // Path 1: simes with no rank left for the offset (delta 2, two remain).
  const int delta1 = 2;
  const std::vector<double> minS1 = getminLC(P, Pord, "simes", delta1);
  const std::vector<int> dropAllBut2(pr.obsOrder.begin(), pr.obsOrder.end() - delta1);
  // Paths 2 and 3 leave out S, as the search does once it has fixed S outside.
  const std::vector<int>& drop = pr.S;
  // A node of the search: the 5 smallest observed inside, the next 5 outside.
  const std::vector<int> incl(pr.obsOrder.begin(), pr.obsOrder.begin() + 5);
  const std::vector<int> excl(pr.obsOrder.begin() + 5, pr.obsOrder.begin() + 10);
  const double lamNode = recalc_lamC(minS, excl, kAlpha, P, Pord, "simes", 0);

  std::printf("\n  %-44s %12s %4s  %8s\n", "function (median of calls)", "seconds", "calls", "/floor");
  print_row("row-sort floor (copy each row, std::sort)", floor, floor.median);
  struct Item {
    const char* name;
    bool run;
    std::function<void()> f;
  };
  const std::vector<Item> items = {
      {"getorder", true, [&] { sink = sink + getorder(P)(0, 0); }},
      {"getminLC simes", true, [&] { sink = sink + getminLC(P, Pord, "simes", 0)[0]; }},
      {"getminLC aorc", all, [&] { sink = sink + getminLC(P, Pord, "aorc", 0)[0]; }},
      {"getminLC higher.criticism", all, [&] { sink = sink + getminLC(P, Pord, "higher.criticism", 0)[0]; }},
      {"recalc_lamC path 1 (simes, delta 2, 2 left)", true,
       [&] { sink = sink + recalc_lamC(minS1, dropAllBut2, kAlpha, P, Pord, "simes", delta1); }},
      {"recalc_lamC path 2 (simes, S left out)", true,
       [&] { sink = sink + recalc_lamC(minS, drop, kAlpha, P, Pord, "simes", 0); }},
      {"recalc_lamC path 3 (aorc, S left out)", all,
       [&] { sink = sink + recalc_lamC(minA, drop, kAlpha, P, Pord, "aorc", 0); }},
      {"recalc_lamC path 3 (higher.criticism, S out)", all,
       [&] { sink = sink + recalc_lamC(minH, drop, kAlpha, P, Pord, "higher.criticism", 0); }},
      {"boundC simes, node, lambda given", true,
       [&] { sink = sink + boundC(full, pr.S, incl, excl, minS, P, Pord, kAlpha, "simes", 0, lamNode)[0]; }},
      {"boundC simes, node, lambda recalibrated", true,
       [&] { sink = sink + boundC(full, pr.S, incl, excl, minS, P, Pord, kAlpha, "simes", 0, -1.0)[0]; }},
      {"heurC simes, root", true,
       [&] { sink = sink + heurC(full, pr.S, none, none, minS, P, Pord, kAlpha, "simes", 0); }},
      {"heurC simes, node", true,
       [&] { sink = sink + heurC(full, pr.S, incl, excl, minS, P, Pord, kAlpha, "simes", 0); }},
      {"Corvel simes, budget 0", true, [&] { sink = sink + run_corvel(pr, 0, "simes"); }},
      {"Corvel simes, budget 100", all, [&] { sink = sink + run_corvel(pr, 100, "simes"); }},
  };
  for (const Item& it : items) {
    if (!it.run) continue;
    print_row(it.name, measure(it.f, o.reps, o.maxTotal), floor.median);
    std::fflush(stdout);
  }

  const double bytesP = 8.0 * static_cast<double>(P.n_elem);
  std::printf("\n  peak memory added by one call, over the size of P:\n");
  struct Peak {
    const char* name;
    bool run;
    std::function<void()> f;
  };
  const std::vector<Peak> peaks = {
      {"getorder", true, [&] { sink = sink + getorder(P)(0, 0); }},
      {"Corvel simes, budget 0", true, [&] { sink = sink + run_corvel(pr, 0, "simes"); }},
      {"Corvel aorc, budget 0", all, [&] { sink = sink + run_corvel(pr, 0, "aorc"); }},
  };
  for (const Peak& pk : peaks) {
    if (!pk.run) continue;
    const double added = peak_added(pk.f);
    if (added < 0) std::printf("  %-44s (no peak counter in /proc)\n", pk.name);
    else std::printf("  %-44s %10.1f MB  %8.2f\n", pk.name, added / 1048576.0, added / bytesP);
  }

  const auto pr2 = paired([&] { sink = sink + run_corvel(pr, 0, "simes"); }, [&] { sort_rows(P); },
                          3, std::max(o.reps, 3), o.maxTotal * 2);
  std::printf("\n  Corvel(simes, budget 0) / row-sort floor, interleaved (%d pairs): %.3f s / %.3f s = %.2f  (target <= 1.5)\n",
              pr2.first.calls, pr2.first.median, pr2.second.median, pr2.first.median / pr2.second.median);
}

void beta_section(const Options& o, Problem& pr) {
  std::printf("\n  \"beta\" at m = %d, B = %d (child process, limit %.0f s)\n", static_cast<int>(pr.P.n_cols),
              static_cast<int>(pr.P.n_rows), o.betaLimit);
  std::vector<std::vector<double>> rec;
  std::string why;
  const bool ok = in_child(o.betaLimit, 2, [&](const std::function<void(const std::vector<double>&)>& send) {
    arma::mat Pord = getorder(pr.P);
    std::vector<double> minL;
    const double tMin = seconds_of([&] { minL = getminLC(pr.P, Pord, "beta", 0); });
    send({0.0, tMin});
    double spent = 0.0;
    for (int r = 0; r < 3 && (r == 0 || spent < o.maxTotal * 3); ++r) {
      const double t = seconds_of([&] { sink = sink + recalc_lamC(minL, pr.S, kAlpha, pr.P, Pord, "beta", 0); });
      send({1.0, t});
      spent += t;
    }
  }, rec, why);
  std::vector<double> tMin, tRecalc;
  for (const auto& r : rec) (r[0] == 0.0 ? tMin : tRecalc).push_back(r[1]);
  if (!tMin.empty()) std::printf("  %-44s %10.4f s %4d\n", "getminLC beta", median(tMin), static_cast<int>(tMin.size()));
  if (!tRecalc.empty())
    std::printf("  %-44s %10.4f s %4d\n", "recalc_lamC path 3 (beta, S left out)", median(tRecalc),
                static_cast<int>(tRecalc.size()));
  if (!ok) std::printf("  (%s after %.0f s)\n", why.c_str(), o.betaLimit);
}

// ---- Threads, the radix-sorted set-up and the "beta" walk ----

// The row minima of "beta" as they were computed before the walk that skips
// ranks: one distribution function per element.
std::vector<double> every_rank_beta_minima(const arma::mat& P, const arma::mat& Pord) {
  const int m = static_cast<int>(P.n_cols);
  std::vector<double> minL(P.n_rows, kInf);
  for (arma::uword b = 0; b < P.n_rows; ++b)
    for (int i = 0; i < m; ++i) {
      const double v = lamC(P.at(b, static_cast<arma::uword>(Pord.at(b, i))), i + 1, "beta", 0, m);
      if (v < minL[b]) minL[b] = v;
    }
  return minL;
}

bool same_outcome(const SearchOutcome& a, const SearchOutcome& b) {
  return a.td == b.td && a.heurBest == b.heurBest && a.iter == b.iter && a.queue == b.queue;
}

// prepare + search on `threads` threads; the outcome and the seconds taken.
SearchOutcome timed_call(const arma::mat& P, const std::vector<int>& S, int budget,
                         const std::string& family, int threads, double& seconds,
                         const Interrupt& poll = Interrupt()) {
  SearchOutcome out{};
  seconds = seconds_of([&] {
    std::unique_ptr<Prepared> problem = prepare(P, family, 0, kAlpha, poll, threads);
    out = search(*problem, S, budget, poll);
  });
  return out;
}

void setup_cell(const Options& o, int m, int B) {
  Problem pr = make_problem(m, B, 77u + static_cast<unsigned>(m));
  const Stat floor = measure([&] { sort_rows(pr.P); }, o.reps, o.maxTotal);
  std::printf("  m = %6d, B = %d: row-sort floor %.3f s\n", m, B, floor.median);
  SearchOutcome first{};
  bool same = true;
  for (int threads : {1, 2}) {
    std::vector<double> t;
    for (int r = 0; r < std::max(1, std::min(o.reps, 3)); ++r) {
      double sec = 0.0;
      const SearchOutcome out = timed_call(pr.P, pr.S, 0, "simes", threads, sec);
      if (threads == 1 && r == 0) first = out;
      same = same && same_outcome(out, first);
      t.push_back(sec);
    }
    std::printf("    set-up, simes, budget 0, %d thread%s: %8.3f s  %5.2f x floor%s\n", threads,
                threads == 1 ? " " : "s", median(t), median(t) / floor.median,
                threads == 2 ? "  (target <= 0.5)" : "");
  }
  std::printf("    TD, TD_heuristic, iter, Queue identical on 1 and 2 threads: %s\n", same ? "yes" : "NO");
}

void whole_brain_cell(const Options& o) {
  const int m = 200000, B = 1000;
  Problem pr = make_problem(m, B, 99u);
  std::vector<int> S(pr.obsOrder.begin(), pr.obsOrder.begin() + 1000);
  std::sort(S.begin(), S.end());
  const Stat floor = measure([&] { sort_rows(pr.P); }, 1, o.maxTotal);
  double sec1 = 0.0, sec2 = 0.0;
  const SearchOutcome two = timed_call(pr.P, S, 1000, "simes", 2, sec2);
  const SearchOutcome one = timed_call(pr.P, S, 1000, "simes", 1, sec1);
  std::printf("  whole brain m = %d, B = %d, |S| = 1000, simes, budget 1000: floor %.2f s\n", m, B, floor.median);
  std::printf("    1 thread %.2f s (%.2f x floor), 2 threads %.2f s (%.2f x floor, target <= 1); TD %g, iter %d; identical: %s\n",
              sec1, sec1 / floor.median, sec2, sec2 / floor.median, two.td, two.iter,
              same_outcome(one, two) ? "yes" : "NO");
}

// The share of ranks whose distribution function the "beta" walk evaluates
// over every row of P, and the minima before and after.
void beta_budget0_cell(const Options& o, int m, int B) {
  Problem pr = make_problem(m, B, 55u + static_cast<unsigned>(m));
  const arma::mat Pord = getorder(pr.P);
  std::vector<double> before, after;
  const double tBefore = seconds_of([&] { before = every_rank_beta_minima(pr.P, Pord); });
  const double tAfter = seconds_of([&] { after = getminLC(pr.P, Pord, "beta", 0); });
  RankTally tally;
  std::vector<double> x(m);
  for (arma::uword b = 0; b < pr.P.n_rows; ++b) {
    for (int i = 0; i < m; ++i) x[i] = pr.P.at(b, static_cast<arma::uword>(Pord.at(b, i)));
    beta_row_min(x, m, 0, kInf, &tally);
  }
  std::printf("  beta, m = %d, B = %d: row minima every rank %.2f s, skipping %.3f s (%.1f x faster, 1 thread), identical: %s\n",
              m, B, tBefore, tAfter, tBefore / tAfter, before == after ? "yes" : "NO");
  std::printf("    ranks evaluated: %lld of %lld (%.2f%%); cheap lower bounds that decided where: %lld (%.2f per rank)\n",
              static_cast<long long>(tally.evaluated), static_cast<long long>(tally.ranks),
              100.0 * tally.evaluated / tally.ranks, static_cast<long long>(tally.screened),
              static_cast<double>(tally.screened) / tally.ranks);
  double sec1 = 0.0, sec2 = 0.0;
  const SearchOutcome one = timed_call(pr.P, pr.S, 0, "beta", 1, sec1);
  const SearchOutcome two = timed_call(pr.P, pr.S, 0, "beta", 2, sec2);
  std::printf("    whole call, budget 0: 1 thread %.2f s, 2 threads %.2f s; TD %g; identical: %s\n", sec1, sec2,
              one.td, same_outcome(one, two) ? "yes" : "NO");
  (void)o;
}

// Run in this process, not in a forked child: a child of a process whose
// OpenMP threads have run hangs in its first parallel region. The interrupt
// check, which the core calls on this thread between parallel regions, ends
// a call that runs past the limit.
struct TimeLimit {};

void beta_budget100_cell(const Options& o) {
  const int m = 2000, B = 1000;
  Problem pr = make_problem(m, B, 2000u);
  std::vector<int> S(pr.obsOrder.begin(), pr.obsOrder.begin() + 50);
  std::sort(S.begin(), S.end());
  const double limit = 2 * 60.0 + 30.0;
  std::vector<SearchOutcome> outcomes;
  for (int threads : {2, 1}) {
    const auto t0 = Clock::now();
    const Interrupt deadline = [&t0, limit] {
      if (std::chrono::duration<double>(Clock::now() - t0).count() > limit) throw TimeLimit();
    };
    double sec = 0.0;
    try {
      const SearchOutcome out = timed_call(pr.P, S, 100, "beta", threads, sec, deadline);
      outcomes.push_back(out);
      std::printf("  beta, m = %d, B = %d, |S| = 50, budget 100, %d thread%s: %.1f s (target <= 60 with 2); TD %g, TD_heuristic %g, iter %d, Queue %d\n",
                  m, B, threads, threads == 1 ? "" : "s", sec, out.td, out.heurBest, out.iter, out.queue);
    } catch (const TimeLimit&) {
      std::printf("  beta, m = %d, B = %d, |S| = 50, budget 100, %d thread%s: stopped at the limit of %.0f s\n",
                  m, B, threads, threads == 1 ? "" : "s", limit);
    }
    std::fflush(stdout);
  }
  if (outcomes.size() == 2)
    std::printf("    identical on 1 and 2 threads: %s\n", same_outcome(outcomes[0], outcomes[1]) ? "yes" : "NO");
  (void)o;
}

void threads_section(const Options& o) {
  std::printf("\n  set-up against the single-threaded row-sort floor, and the \"beta\" walk\n");
  setup_cell(o, 10000, 1000);
  beta_budget0_cell(o, o.quick ? 2000 : 10000, 1000);
  beta_budget100_cell(o);
  if (!o.quick) {
    setup_cell(o, 200000, 1000);
    whole_brain_cell(o);
  }
}

struct Growth {
  const char* family;
  bool byM;  // doubling m (else B)
  int m, B;
  double limit;
};

void growth_section(const Options& o, const std::vector<Growth>& cases) {
  const int budget = 1000;
  std::printf("\n  growth at budget %d: Corvel at 2x over Corvel at 1x, interleaved, each pair in a child\n"
              "  (its time limit counts the making of both matrices)\n", budget);
  std::printf("  %-17s %-18s %10s %10s %6s %6s %5s  %s\n", "family", "size", "1x s", "2x s", "iter1", "iter2",
              "pairs", "ratio (target <= 2.3)");
  for (const Growth& g : cases) {
    const int m2 = g.byM ? 2 * g.m : g.m, B2 = g.byM ? g.B : 2 * g.B;
    char size[64];
    if (g.byM) std::snprintf(size, sizeof size, "m %d->%d", g.m, m2);
    else std::snprintf(size, sizeof size, "B %d->%d", g.B, B2);
    std::vector<std::vector<double>> rec;
    std::string why;
    const bool ok = in_child(g.limit, 3, [&](const std::function<void(const std::vector<double>&)>& send) {
      Problem big = make_problem(m2, B2, 2024u + static_cast<unsigned>(m2));
      Problem small;
      if (g.byM) {
        small = make_problem(g.m, g.B, 2024u + static_cast<unsigned>(g.m));
      } else {
        // The first B rows of the 2B matrix: the same data with half the flips.
        small.P = big.P.rows(0, g.B - 1);
        small.obsOrder = big.obsOrder;
        small.S = big.S;
        small.effects = big.effects;
      }
      double spent = 0.0;
      for (int r = 0; r < o.growthReps && (r == 0 || spent < o.growthTotal); ++r) {
        int it1 = 0, it2 = 0;
        const double t1 = seconds_of([&] { it1 = run_corvel(small, budget, g.family); });
        send({1.0, t1, static_cast<double>(it1)});
        const double t2 = seconds_of([&] { it2 = run_corvel(big, budget, g.family); });
        send({2.0, t2, static_cast<double>(it2)});
        spent += t1 + t2;
      }
    }, rec, why);
    std::vector<double> t1, t2;
    int it1 = -1, it2 = -1;
    for (const auto& r : rec) {
      if (r[0] == 1.0) {
        t1.push_back(r[1]);
        it1 = static_cast<int>(r[2]);
      } else {
        t2.push_back(r[1]);
        it2 = static_cast<int>(r[2]);
      }
    }
    const std::size_t pairs = std::min(t1.size(), t2.size());
    auto secs = [](const std::vector<double>& v) {
      char b[32];
      if (v.empty()) std::snprintf(b, sizeof b, "-");
      else std::snprintf(b, sizeof b, "%.3f", median(v));
      return std::string(b);
    };
    char ratio[96];
    if (pairs > 0) {
      std::vector<double> a(t1.begin(), t1.begin() + pairs), c(t2.begin(), t2.begin() + pairs);
      std::snprintf(ratio, sizeof ratio, "%.2f", median(c) / median(a));
    } else {
      std::snprintf(ratio, sizeof ratio, "-");
    }
    std::string note = ok ? "" : "  (" + why + " after " + std::to_string(static_cast<int>(g.limit)) + " s)";
    auto iters = [](int it) { return it < 0 ? std::string("-") : std::to_string(it); };
    std::printf("  %-17s %-18s %10s %10s %6s %6s %5d  %s%s\n", g.family, size, secs(t1).c_str(),
                secs(t2).c_str(), iters(it1).c_str(), iters(it2).c_str(), static_cast<int>(pairs), ratio,
                note.c_str());
    std::fflush(stdout);
  }
}

// ---- The path the R functions run ----

// What corvel(), corvel_sets() and corvel_topk() run: a problem prepared
// with the rejection calibration and R's rules, then search() or
// search_sets(); against the registered routine on the same problem, and
// "beta" sets on two threads against one.
void r_path_section(const Options& o, Problem& pr) {
  const Interrupt none;
  std::printf("\n  the R functions' path (prepare with the rejection calibration, then search)\n");
  std::printf("  %-52s %10s %10s %8s\n", "", "R path s", "Corvel s", "ratio");
  for (int budget : {0, 100}) {
    if (o.quick && budget > 0) continue;
    const Stat rPath = measure(
        [&] {
          std::unique_ptr<Prepared> problem = prepare(pr.P, "simes", 0, kAlpha, none, 1,
                                                      Calibration::rejection, r_rules());
          sink = sink + search(*problem, pr.S, budget, none, true, 1000).td;
        },
        o.reps, o.maxTotal);
    const Stat registered = measure([&] { sink = sink + run_corvel(pr, budget, "simes"); }, o.reps,
                                    o.maxTotal);
    char name[96];
    std::snprintf(name, sizeof name, "simes, |S| = %d, budget %d, 1 thread", static_cast<int>(pr.S.size()),
                  budget);
    std::printf("  %-52s %10.4f %10.4f %8.2f\n", name, rPath.median, registered.median,
                rPath.median / registered.median);
    std::fflush(stdout);
  }

  // Many sets of one prepared problem, on one thread and on two.
  struct SetsCase {
    const char* family;
    int m, B, sets, budget;
  };
  const std::vector<SetsCase> cases = {{"simes", o.quick ? 2000 : 10000, 200, 20, 200},
                                       {"beta", 2000, 200, 20, 30}};
  std::printf("  %-52s %10s %10s %8s  %s\n", "search_sets, sets of 20 hypotheses", "1 thread s",
              "2 threads s", "ratio", "identical");
  for (const SetsCase& c : cases) {
    Problem sp = make_problem(c.m, c.B, 77u + static_cast<unsigned>(c.m));
    std::vector<std::vector<int>> sets;
    for (int k = 0; k < c.sets; ++k)
      sets.emplace_back(sp.obsOrder.begin() + 20 * k, sp.obsOrder.begin() + 20 * (k + 1));
    std::unique_ptr<Prepared> problem =
        prepare(sp.P, c.family, 0, kAlpha, none, 1, Calibration::rejection, r_rules());
    std::vector<double> seconds;
    std::vector<SearchOutcome> outcomes[2];
    std::vector<double> times[2];
    // Interleaved, each with its memo cleared, so that neither side finds
    // the other's recalibrations.
    for (int rep = 0; rep < std::max(1, std::min(o.reps, 3)); ++rep)
      for (int t = 0; t < 2; ++t) {
        problem->threads = t + 1;
        problem->cache.clear();
        for (LambdaCache& memo : problem->threadCaches) memo.clear();
        const auto t0 = Clock::now();
        outcomes[t] = search_sets(*problem, sets, c.budget, none, true, 100, seconds);
        times[t].push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      }
    bool same = outcomes[0].size() == outcomes[1].size();
    for (std::size_t i = 0; same && i < outcomes[0].size(); ++i)
      same = same_outcome(outcomes[0][i], outcomes[1][i]);
    char name[96];
    std::snprintf(name, sizeof name, "%s, m = %d, B = %d, budget %d%s", c.family, c.m, c.B, c.budget,
                  std::string(c.family) == "beta" ? " (target <= 0.6)" : "");
    std::printf("  %-52s %10.3f %10.3f %8.2f  %s\n", name, median(times[0]), median(times[1]),
                median(times[1]) / median(times[0]), same ? "yes" : "NO");
    std::fflush(stdout);
  }
}

bool flag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return true;
  return false;
}

const char* value(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.quick = flag(argc, argv, "--quick");
  if (o.quick) {
    o.reps = 3;
    o.maxTotal = 3.0;
    o.beta = false;
    o.growth = false;
  }
  if (const char* v = value(argc, argv, "--m")) o.m = std::atoi(v);
  if (const char* v = value(argc, argv, "--B")) o.B = std::atoi(v);
  if (const char* v = value(argc, argv, "--reps")) o.reps = std::max(1, std::atoi(v));
  if (const char* v = value(argc, argv, "--max-total")) o.maxTotal = std::atof(v);
  if (const char* v = value(argc, argv, "--growth-limit")) o.growthLimit = std::atof(v);
  if (const char* v = value(argc, argv, "--hc-limit")) o.hcLimit = std::atof(v);
  if (const char* v = value(argc, argv, "--beta-limit")) o.betaLimit = std::atof(v);
  if (flag(argc, argv, "--no-beta")) o.beta = false;
  if (flag(argc, argv, "--no-growth")) o.growth = false;
  if (o.m < 100 || o.B < 20) {
    std::fprintf(stderr, "need --m >= 100 and --B >= 20\n");
    return 2;
  }

  const char* rArgv[] = {"corvel_bench", "--vanilla"};
  RInside R(2, const_cast<char**>(rArgv));

  const auto t0 = Clock::now();
  Problem pr = make_problem(o.m, o.B, 2024u + static_cast<unsigned>(o.m));
  std::printf("Corvel C++ core benchmark%s\n", o.quick ? " (quick)" : "");
  std::printf("  P: m = %d, B = %d (%.0f MB), n = %d subjects, %d real effects, |S| = %d, alpha = %g\n",
              o.m, o.B, 8.0 * o.m * o.B / 1e6, kSubjects, pr.effects, static_cast<int>(pr.S.size()), kAlpha);
  // --threads-only runs the section of the threaded set-up and the "beta" walk alone.
  const bool threadsOnly = flag(argc, argv, "--threads-only");
  if (!threadsOnly) functions_section(o, pr);
  if (!threadsOnly) r_path_section(o, pr);
  if (o.beta && !threadsOnly) beta_section(o, pr);
  pr.P.reset();
  threads_section(o);

  if (o.growth && !threadsOnly) {
    const std::vector<Growth> cases = {{"simes", true, 10000, 1000, o.growthLimit},
                                       {"simes", true, 50000, 1000, o.growthLimit},
                                       {"simes", false, 10000, 1000, o.growthLimit},
                                       {"aorc", true, 10000, 1000, o.growthLimit},
                                       {"aorc", true, 50000, 1000, o.growthLimit},
                                       {"aorc", false, 10000, 1000, o.growthLimit},
                                       {"higher.criticism", true, 10000, 1000, o.hcLimit},
                                       {"higher.criticism", false, 10000, 1000, o.hcLimit}};
    growth_section(o, cases);
  }
  std::printf("\n  whole run: %.0f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
  return 0;
}
