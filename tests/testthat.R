library(testthat)
library(Corvel)

test_check("Corvel")
