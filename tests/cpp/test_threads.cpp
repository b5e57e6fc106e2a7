// Thread counts, work watched for interrupts from the calling thread, and the
// errors of failed allocations.
#include <gtest/gtest.h>

#include "internal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace corvel;

namespace {

// A type of its own, so that the tests can tell the poll's throw apart from Stopped and from the
// items' own errors.
struct PollStop : std::exception {};

// A poll that throws PollStop on its `after`-th call; counts its calls.
struct CountingPoll {
  // Held through a shared_ptr so that every copy of the poll counts into the one counter the test
  // reads afterwards, and so that the const operator() can still increment it.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  int after;
  explicit CountingPoll(int after_) : after(after_) {}
  void operator()() const {
    // Throws on the call that brings the count to `after` and on any later call; with after = 3,
    // the first two calls return and the third throws.
    if (++*calls >= after) throw PollStop();
  }
};

// A fixed 20 by 6 matrix with every entry in (0, 1). For example, b = 0 and j = 1 give (13 % 17 +
// 1) / 18 = 14/18; the entries range from 1/18 to 17/18.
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
  // Both ends of the allowed range, 1 and max_threads(), are accepted. Zero, one past the limit, a
  // large count and the largest int are refused.
  for (const Row& row : std::vector<Row>{{1, true}, {most, true}, {0, false}, {most + 1, false},
                                         {100000, false}, {2147483647, false}}) {
    if (row.accepted) {
      EXPECT_NO_THROW(prepare(P, "simes", 0, 0.1, Interrupt(), row.threads)) << row.threads;
      continue;
    }
    EXPECT_THROW(prepare(P, "simes", 0, 0.1, Interrupt(), row.threads), std::invalid_argument)
        << row.threads;
    // Setting the count on the record directly skips prepare's own check, so this shows that
    // search_sets refuses the count by itself.
    std::unique_ptr<Prepared> problem = prepare(P, "simes", 0, 0.1, Interrupt());
    problem->threads = row.threads;
    std::vector<double> seconds;
    EXPECT_THROW(search_sets(*problem, {{1, 2}, {3, 4}}, 5, Interrupt(), true, 0, seconds),
                 std::invalid_argument)
        << row.threads;
  }
  // The refusal must name the limit, e.g. "at most 8" when max_threads() returns 8.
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
    std::atomic<int> stopped(0), started(0);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // With 4 * threads items, some are still waiting when the poll throws. Each running item spins
    // on check(), which must throw Stopped once the poll has thrown, and watched_for must then
    // rethrow the poll's PollStop to the caller.
    EXPECT_THROW(watched_for<int>(4 * threads, threads, poll,
                                  [&](int&, int, const Interrupt& check) {
                                    ++started;
                                    try {
                                      while (std::chrono::steady_clock::now() < limit) check();
                                    } catch (const Stopped&) {
                                      ++stopped;
                                      throw;
                                    }
                                  }),
                 PollStop)
        << threads << " threads";
    // The stop came well before the spin's own 60-second deadline.
    EXPECT_LT(std::chrono::steady_clock::now(), limit) << threads << " threads";
    // the items running when the poll threw stopped, and no other started
    EXPECT_EQ(stopped.load(), threads) << threads << " threads";
    EXPECT_EQ(started.load(), threads) << threads << " threads";
    // Exactly three calls: after the poll has thrown, it is not called again.
    EXPECT_EQ(poll.calls->load(), 3) << threads << " threads";
  }
}

// Jobs the workers hand to the calling thread run there, each once, with
// their errors rethrown in the worker that asked; a worker waiting for its
// job when the poll throws is let go, and the poll's exception is rethrown.
TEST(Threads, CallingThreadRunsTheWorkersJobsAndLetsThemGoOnAStop) {
  const std::thread::id caller = std::this_thread::get_id();
  for (int threads : {1, 3}) {
    // At 1 << 30 calls this poll does not throw within the test.
    const CountingPoll never(1 << 30);
    CallingThread served;
    std::vector<int> onCaller(40, 0);
    std::atomic<int> errors(0);
    watched_for<int>(
        40, threads, never,
        [&](int&, int i, const Interrupt&) {
          try {
            served.run([&]() {
              // Adding 1 on the calling thread and 100 on any other makes the all-ones check below
              // prove that each job ran exactly once, and on the caller.
              onCaller[i] += std::this_thread::get_id() == caller ? 1 : 100;
              // For i below 40 this is i = 4, 13, 22 and 31, hence the 4 errors expected below.
              if (i % 9 == 4) throw std::out_of_range("job");
            });
          } catch (const std::out_of_range&) {
            ++errors;
          }
        },
        static_cast<std::vector<int>*>(nullptr), &served);
    EXPECT_EQ(onCaller, std::vector<int>(40, 1)) << threads << " threads";
    EXPECT_EQ(errors.load(), 4) << threads << " threads";
  }
  for (int threads : {1, 3}) {
    const CountingPoll poll(3);
    CallingThread served;
    std::atomic<int> letGo(0);
    // every job waits for a stop that only the calling thread's poll gives
    EXPECT_THROW(watched_for<int>(
                     4 * threads, threads, poll,
                     [&](int&, int, const Interrupt& check) {
                       try {
                         while (true) {
                           check();
                           served.run([&]() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
                         }
                       } catch (const Stopped&) {
                         ++letGo;
                         throw;
                       }
                     },
                     static_cast<std::vector<int>*>(nullptr), &served),
                 PollStop)
        << threads << " threads";
    // Each item running when the poll threw was waiting on a job and was released by a Stopped.
    EXPECT_EQ(letGo.load(), threads) << threads << " threads";
  }
}

TEST(Threads, WatchedWorkKeepsItsOwnErrorAndResultsWithoutAnInterrupt) {
  const CountingPoll never(1 << 30);
  // The error of the smallest item, as a serial loop meets it first, and
  // every item run.
  for (int threads : {1, 3}) {
    std::vector<int> ran(50, 0);
    try {
      watched_for<int>(50, threads, never, [&](int&, int i, const Interrupt&) {
        ran[i] = 1;
        // Items 7, 17, 27, 37 and 47 throw. Only "item 7" must come out, even on 3 threads, and
        // ran must still be all ones, so an error does not keep the other items from running.
        if (i % 10 == 7) throw std::out_of_range("item " + std::to_string(i));
      });
      ADD_FAILURE() << "no error on " << threads << " threads";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "item 7") << threads << " threads";
    }
    EXPECT_EQ(ran, std::vector<int>(50, 1)) << threads << " threads";
  }
  // Each worker in a space of its own, when given.
  std::vector<std::vector<int>> spaces(3);
  // Every item pushes its own index into its worker's vector. Merged and sorted, the vectors must
  // hold 0..29, each exactly once.
  watched_for<std::vector<int>>(
      30, 3, never, [](std::vector<int>& mine, int i, const Interrupt&) { mine.push_back(i); },
      &spaces);
  std::vector<int> all;
  for (const std::vector<int>& mine : spaces) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  for (int i = 0; i < 30; ++i) EXPECT_EQ(all[i], i);
  // Searches of sets, watched, give the unwatched values.
  const arma::mat P = small_P();
  // An unwatched record on 2 threads and a watched one on 3; their searches must agree on td and
  // iter for each set.
  std::unique_ptr<Prepared> quiet = prepare(P, "simes", 0, 0.1, Interrupt(), 2);
  std::unique_ptr<Prepared> watched = prepare(P, "simes", 0, 0.1, never, 3);
  std::vector<double> seconds;
  const std::vector<std::vector<int>> sets = {{1, 2, 3}, {2, 4, 6}, {1, 2, 3, 4, 5, 6}, {5}};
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
  // A size of 0 gives only the stage. Other sizes are shown in bytes, MB or GB with one decimal: 3
  // * 1024 * 1024 bytes reads "3.0 MB".
  for (const Row& row : std::vector<Row>{{0, "ran out of memory in the stage"},
                                         {512, "cannot allocate 512 bytes for the stage"},
                                         {1.6 * 1024 * 1024 * 1024, "cannot allocate 1.6 GB for the stage"},
                                         {3 * 1024 * 1024, "cannot allocate 3.0 MB for the stage"}}) {
    try {
      // A std::bad_alloc thrown inside the stage must come out as a std::runtime_error carrying
      // the row's message.
      in_stage("the stage", row.bytes, []() -> int { throw std::bad_alloc(); });
      ADD_FAILURE() << "no error for " << row.bytes;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), row.message);
    }
  }
  // When nothing throws, in_stage returns the function's own value.
  EXPECT_EQ(in_stage("the stage", 8, []() { return 3; }), 3);
}
