# Helpers shared by the tests of the brain images' pipeline.

# How many times evaluating `expr` tests the voxels (makes P).
tests_run <- function(expr) {
  calls <- 0L
  suppressMessages(trace("voxel_tests", tracer = function() calls <<- calls + 1L, where = asNamespace("Corvel"), print = FALSE))
  on.exit(suppressMessages(untrace("voxel_tests", where = asNamespace("Corvel"))))
  force(expr)
  calls
}
