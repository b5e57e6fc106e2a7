// Thread counts, work watched for interrupts from the calling thread, and the
// errors of failed allocations.
#include <gtest/gtest.h>

#include "internal.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct PollStop : std::exception {};

// A poll that throws PollStop on its `after`-th call; counts its calls.
struct CountingPoll {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  int after;
  explicit CountingPoll(int after_) : after(after_) {}
  void operator()() const {
    if (++*calls >= after) throw PollStop();
  }
};

arma::mat small_P() {
  arma::mat P(20, 6);
  for (arma::uword b = 0; b < P.n_rows; ++b)
    for (arma::uword j = 0; j < P.n_cols; ++j) P(b, j) = ((b * 7 + j * 13) % 17 + 1) / 18.0;
  return P;
}

}  // namespace

TEST(Threads, CountsOutsideOneToFourTimesTheProcessorsAreRefused) {
  const int most = max_threads();
  const arma::mat P = small_P();
  struct Row {
    int threads;
    bool accepted;
  };
  for (const Row& row : std::vector<Row>{{1, true}, {most, true}, {0, false}, {most + 1, false},
                                         {100000, false}, {2147483647, false}}) {
    if (row.accepted) {
      EXPECT_NO_THROW(prepare(P, "simes", 0, 0.1, Interrupt(), row.threads)) << row.threads;
      continue;
    }
    EXPECT_THROW(prepare(P, "simes", 0, 0.1, Interrupt(), row.threads), std::invalid_argument)
        << row.threads;
    std::unique_ptr<Prepared> problem = prepare(P, "simes", 0, 0.1, Interrupt());
    problem->threads = row.threads;
    std::vector<double> seconds;
    EXPECT_THROW(search_sets(*problem, {{1, 2}, {3, 4}}, 5, Interrupt(), true, 0, seconds),
                 std::invalid_argument)
        << row.threads;
  }
  try {
    check_threads(most + 1);
    ADD_FAILURE() << "no error for " << most + 1 << " threads";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("at most " + std::to_string(most)), std::string::npos)
        << e.what();
  }
}

// Work that would run for a minute: every item spins until it is stopped.
TEST(Threads, WatchedWorkStopsSoonAfterThePollThrows) {
  for (int threads : {1, 2, 3}) {
    const CountingPoll poll(3);
    std::atomic<int> stopped(0);
    const auto started = std::chrono::steady_clock::now();
    const auto limit = started + std::chrono::seconds(60);
    EXPECT_THROW(run_watched(poll,
                             [&](const Interrupt& check) {
                               ASSERT_TRUE(static_cast<bool>(check));
                               parallel_for<int>(4 * threads, threads, [&](int&, int) {
                                 try {
                                   while (std::chrono::steady_clock::now() < limit) check();
                                 } catch (const Stopped&) {
                                   ++stopped;
                                   throw;
                                 }
                               });
                             }),
                 PollStop)
        << threads << " threads";
    EXPECT_GE(stopped.load(), 1) << threads << " threads";
    EXPECT_LT(std::chrono::steady_clock::now(), limit) << threads << " threads";
    EXPECT_EQ(poll.calls->load(), 3) << threads << " threads";
  }
}

TEST(Threads, WatchedWorkKeepsItsOwnErrorAndResultsWithoutAnInterrupt) {
  const CountingPoll never(1 << 30);
  // The error of the smallest item, as a serial loop meets it first.
  EXPECT_THROW(
      {
        try {
          run_watched(never, [](const Interrupt&) {
            parallel_for<int>(50, 3, [](int&, int i) {
              if (i % 10 == 7) throw std::out_of_range("item " + std::to_string(i));
            });
          });
        } catch (const std::out_of_range& e) {
          EXPECT_STREQ(e.what(), "item 7");
          throw;
        }
      },
      std::out_of_range);
  // Rows of a fit and searches of sets, watched, give the unwatched values.
  const arma::mat P = small_P();
  std::unique_ptr<Prepared> quiet = prepare(P, "simes", 0, 0.1, Interrupt(), 2);
  std::unique_ptr<Prepared> watched = prepare(P, "simes", 0, 0.1, never, 2);
  EXPECT_EQ(quiet->minL, watched->minL);
  std::vector<double> seconds;
  const std::vector<std::vector<int>> sets = {{1, 2, 3}, {2, 4, 6}, {1, 2, 3, 4, 5, 6}};
  const std::vector<SearchOutcome> a = search_sets(*quiet, sets, 20, Interrupt(), true, 0, seconds);
  const std::vector<SearchOutcome> b = search_sets(*watched, sets, 20, never, true, 0, seconds);
  for (std::size_t i = 0; i < sets.size(); ++i) {
    EXPECT_EQ(a[i].td, b[i].td) << "set " << i + 1;
    EXPECT_EQ(a[i].iter, b[i].iter) << "set " << i + 1;
  }
}

TEST(Threads, FailedAllocationsNameTheStageAndTheSize) {
  struct Row {
    double bytes;
    const char* message;
  };
  for (const Row& row : std::vector<Row>{{0, "ran out of memory in the stage"},
                                         {512, "cannot allocate 512 bytes for the stage"},
                                         {1.6 * 1024 * 1024 * 1024, "cannot allocate 1.6 GB for the stage"},
                                         {3 * 1024 * 1024, "cannot allocate 3.0 MB for the stage"}}) {
    try {
      in_stage("the stage", row.bytes, []() -> int { throw std::bad_alloc(); });
      ADD_FAILURE() << "no error for " << row.bytes;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), row.message);
    }
  }
  EXPECT_EQ(in_stage("the stage", 8, []() { return 3; }), 3);
}
