// Runs every GoogleTest test inside one embedded R session, so that the code
// under test can call R's API (distributions, RNG, Rcpp conversions).
#include <RInside.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // GoogleTest strips its own flags first; R sees only what is left.
  ::testing::InitGoogleTest(&argc, argv);
  RInside R(argc, argv);
  return RUN_ALL_TESTS();
}
