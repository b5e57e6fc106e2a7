# The outputs of the registered routine and of the R functions that bound sets,
# on a table of problems (families, delta, budgets, searches, threads), are
# those recorded in fixtures/outputs.rds, bit for bit: values, attributes,
# classes, warnings, messages and printed text. Only wall-clock seconds, and
# the pointers and environments of a fit's prepared problem, are left out
# (see stable_output()). Remake the fixture with fixtures/make_outputs.R only
# when an output is meant to change.

source(test_path("fixtures", "outputs_cases.R"), local = TRUE)
kept <- readRDS(test_path("fixtures", "outputs.rds"))
problems <- output_problems()

expect_kept_outputs <- function(what) {
  skip_if_not(identical(attr(kept, "platform"), R.version$platform),
              paste("outputs were recorded on", attr(kept, "platform")))
  cases <- kept[[what]]
  expect_gt(length(cases), 0L)
  for (label in names(cases)) {
    output <- run_case(what, cases[[label]]$case, problems)
    # identical() first: expect_identical() alone spends most of the run
    # describing the differences of outputs that have none
    if (identical(output, cases[[label]]$output)) succeed()
    else expect_identical(output, cases[[label]]$output, label = label)
  }
}

test_that("the registered routine Corvel keeps its outputs", {
  expect_kept_outputs("routine")
})
test_that("corvel() keeps its outputs", {
  expect_kept_outputs("corvel")
})
test_that("corvel_sets() keeps its outputs", {
  expect_kept_outputs("sets")
})
test_that("corvel_topk() keeps its outputs", {
  expect_kept_outputs("topk")
})
test_that("corvel_brain() keeps its outputs", {
  expect_kept_outputs("brain")
})
test_that("corvel_tdp_clusters() keeps its outputs", {
  expect_kept_outputs("tdp")
})
