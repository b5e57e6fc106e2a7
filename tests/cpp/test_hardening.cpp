// Inputs on which the core once ran into undefined behaviour, a crash or a
// hang, found by the fuzz target in tests/fuzz. Each test states the result
// the input must give; the fault itself shows under `make sanitize` (the
// sanitizers stop the run) or `make valgrind`.
#include <gtest/gtest.h>

#include "registered.h"
#include "search_result.h"

#include <cmath>
#include <vector>

using namespace corvel;

// A matrix with rows but no column. An Armadillo matrix without elements has
// no memory, and taking one of its rows as a subview (P.row(0) when the
// observed row is read, P.row(b) and Pord.row(b) in the ordering) forms a
// reference through that null pointer: UBSan reports "reference binding to
// null pointer" and "applying non-zero offset to null pointer" in Mat::at.
TEST(Hardening, MatrixWithoutColumns) {
  for (const char* family : {"simes", "aorc", "beta", "higher.criticism", "numerical"}) {
    arma::mat P(3, 0);
    const SearchResult r = run_search(P, {}, 10, family, 0, 0.05);
    EXPECT_EQ(r.td, 0) << family;
    EXPECT_EQ(r.tdHeuristic, 0) << family;
    EXPECT_EQ(r.queue, 0) << family;
    EXPECT_TRUE(std::isnan(r.tdp)) << family;
  }
}
