test_that("the package's shared library is loaded from the installed package", {
  dlls <- getLoadedDLLs()
  expect_true("Corvel" %in% names(dlls))
  dll_path <- normalizePath(dlls[["Corvel"]][["path"]])
  pkg_path <- normalizePath(system.file(package = "Corvel"))
  expect_identical(substr(dll_path, 1, nchar(pkg_path)), pkg_path)
})

test_that("native routines are registered and looked up by registration only", {
  expect_true(is.loaded("_Corvel_Corvel", PACKAGE = "Corvel"))
  expect_true("_Corvel_Corvel" %in% names(getDLLRegisteredRoutines("Corvel")$.Call))
  expect_false(getLoadedDLLs()[["Corvel"]][["dynamicLookup"]])
})
