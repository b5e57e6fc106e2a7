# Inputs on which the core once ran into undefined behaviour, a crash or a
# hang (found by the fuzz target in tests/fuzz), sent to the registered
# routine directly, past the checks of corvel(). The fault itself shows when
# the suite runs under `make sanitize` or `make valgrind`.
call_routine <- function(P, S, budget = 10L, family = "simes", delta = 0L, alpha = 0.05) {
  .Call(Corvel:::`_Corvel_Corvel`, P, S, budget, family, delta, alpha)
}

test_that("a matrix with rows but no column gives TD 0 for every family", {
  # the rows of the matrices without memory were read through a null pointer
  for (family in c("simes", "aorc", "beta", "higher.criticism", "numerical")) {
    res <- call_routine(matrix(numeric(0), 3, 0), integer(0), family = family)
    expect_identical(res$TD, 0L, label = family)
    expect_identical(res$Queue, 0L, label = family)
  }
})

test_that("p-values outside [0, 1] are rejected rather than bounded above |S|", {
  # permutation rows of -0.1 gave a negative lambda and TD 8 for |S| = 2
  P <- rbind(c(0.5, 0.5, 0.5), matrix(-0.1, 5, 3))
  expect_error(call_routine(P, 1:2, budget = 0L), "'P' must hold p-values in [0, 1]", fixed = TRUE)
})
