// Index-set operations: difference (order and repeats of x), order-keeping
// union (first occurrence wins) and intersection (order and repeats of y).
// None of them sorts, and the two arguments play different roles.
#include "registered.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

using namespace corvel;

namespace {

using IndexSet = std::vector<int>;
using SetOp = std::function<IndexSet(const IndexSet&, const IndexSet&)>;

// One table row: a label for failure messages, the two arguments in call order, and the exact
// expected vector, compared element by element so that order and repeats both count.
struct SetRow {
  const char* name;
  IndexSet x, y, want;
};

// Applies op to every row; SCOPED_TRACE adds the row's name to any failure, and EXPECT_EQ does not
// abort, so the later rows still run after a mismatch.
void RunTable(const SetOp& op, const std::vector<SetRow>& rows) {
  for (const SetRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(op(row.x, row.y), row.want);
  }
}

// Every copy of a value found in y is dropped and all else stays in x's order: {3, 1, 3, 2} minus
// {2} gives {3, 1, 3}, and {1, 2, 3} minus {2, 2} gives {1, 3}.
TEST(SetdiffC, KeepsOrderAndRepeatsOfX) {
  RunTable(setdiffC, {
      {"empty x", {}, {1, 2}, {}},
      {"both empty", {}, {}, {}},
      {"empty y copies x with its repeats", {2, 2, 1}, {}, {2, 2, 1}},
      {"repeats of x survive", {3, 1, 3, 2}, {2}, {3, 1, 3}},
      {"every element removed", {5, 4}, {4, 5}, {}},
      {"repeats of y remove once as well", {1, 2, 3}, {2, 2}, {1, 3}},
      {"unsorted order of x kept", {9, 1, 5, 7}, {5, 8}, {9, 1, 7}},
      {"values of y absent from x are ignored", {4, 6}, {100, -3}, {4, 6}},
      {"zero and negative values", {0, -1, 7, 0, INT_MIN}, {-1, INT_MIN}, {0, 7, 0}},
      {"arguments swapped", {4, 5}, {3, 1, 4}, {5}},
      {"arguments swapped back", {3, 1, 4}, {4, 5}, {3, 1}},
  });
}

// x and then y are walked, and only the first copy of each value is kept: {3, 1, 3} then {2, 1, 4,
// 2} gives {3, 1, 2, 4}, while swapping the arguments gives {2, 1, 4, 3}.
TEST(UniqueC, ConcatenatesAndKeepsFirstOccurrences) {
  RunTable(uniqueC, {
      {"both empty", {}, {}, {}},
      {"empty x", {}, {2, 2, 1}, {2, 1}},
      {"empty y", {4, 2, 4}, {}, {4, 2}},
      {"repeats inside and across", {3, 1, 3}, {2, 1, 4, 2}, {3, 1, 2, 4}},
      {"arguments swapped", {2, 1, 4, 2}, {3, 1, 3}, {2, 1, 4, 3}},
      {"unsorted, no repeats", {10, 3, 7, 1}, {8, 3, 2}, {10, 3, 7, 1, 8, 2}},
      {"zero and negative values", {0, -5}, {-5, 0, INT_MIN, INT_MAX}, {0, -5, INT_MIN, INT_MAX}},
  });
}

// y is walked, and each element also found in x is kept: {1, 2, 3} with {3, 5, 3, 1} gives {3, 3,
// 1}, while swapping the arguments gives {1, 3}.
TEST(CapC, KeepsOrderAndRepeatsOfY) {
  RunTable(capC, {
      {"repeats of y survive in y's order", {1, 2, 3}, {3, 5, 3, 1}, {3, 3, 1}},
      {"arguments swapped", {3, 5, 3, 1}, {1, 2, 3}, {1, 3}},
      {"disjoint", {3, 3}, {1, 2}, {}},
      {"empty x", {}, {1, 2}, {}},
      {"empty y", {1, 2}, {}, {}},
      {"repeats of x collapse", {2, 2, 2}, {2}, {2}},
      {"unsorted order of y kept", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {9, 2, 7, 4}, {9, 2, 7, 4}},
      {"zero and negative values", {-1, 0}, {0, 4, -1, 0, INT_MIN}, {0, -1, 0}},
  });
}

}  // namespace
