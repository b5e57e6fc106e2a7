# The table of corvel_sets(): the bounds of each set's genes of each sign,
# the genes rejected one by one, the order of the rows, the descriptions
# and the print.

# Sign flips of 30 genes in 12 samples, genes 1-6 shifted up (by 2 down to
# 0.4, so that some are rejected alone and some not) and 7-10 down, with
# their mean difference as the statistic; gene 15's statistic is 0, so it
# belongs to neither sign.
table_P <- local({
  set.seed(11)
  D <- matrix(stats::rnorm(12 * 30), 12)
  D[, 1:6] <- sweep(D[, 1:6], 2L, c(2, 1.6, 1.2, 0.8, 0.6, 0.4), `+`)
  D[, 7:10] <- D[, 7:10] - 1.5
  colnames(D) <- sprintf("g%02d", 1:30)
  P <- pvalues_signflip(D, B = 200, seed = 2)
  attr(P, "statistic") <- replace(colMeans(D), 15L, 0)
  P
})

table_sets <- list(up = 1:6, down = 7:10, mixed = c(1:3, 7:8, 20:25), nulls = 11:30, all = 1:30,
                   one = 1L, none = integer(0), with_zero = c(2L, 9L, 15L), weak = c(4L, 10L, 11:14))

test_that("TD_up and TD_down are the bounds of each sign's part, at most TD together", {
  P <- table_P
  stat <- attr(P, "statistic")
  fit <- corvel_fit(P)
  table <- corvel_sets(fit, table_sets, sort = "none")
  expect_identical(names(table)[1:6], c("set", "size", "TD", "TDP", "TD_up", "TD_down"))
  for (i in seq_along(table_sets)) {
    S <- table_sets[[i]]
    for (sign in c("up", "down")) {
      part <- S[if (sign == "up") stat[S] > 0 else stat[S] < 0]
      expected <- if (length(part) > 0L) corvel(fit, part)[c("TD", "exact")] else list(TD = 0L, exact = TRUE)
      label <- paste(names(table_sets)[i], sign)
      expect_identical(table[[paste0("TD_", sign)]][i], expected$TD, label = label)
      expect_identical(table[[paste0("exact_", sign)]][i], expected$exact, label = label)
    }
  }
  exact <- table$exact & table$exact_up & table$exact_down
  expect_gt(sum(exact), 5L)
  expect_true(all((table$TD_up + table$TD_down <= table$TD)[exact]))
  expect_gt(table$TD_up[table$set == "mixed"], 0L)
  expect_gt(table$TD_down[table$set == "mixed"], 0L)

  # the statistic given as an argument, or none
  fields <- setdiff(names(table), "seconds")
  bare <- P
  attr(bare, "statistic") <- NULL
  expect_identical(corvel_sets(bare, table_sets, statistic = stat, sort = "none")[, fields], table[, fields])
  # a statistic named by gene is taken by name, whatever its order
  expect_identical(corvel_sets(bare, table_sets, statistic = rev(stat), sort = "none")[, fields], table[, fields])
  for (without in list(corvel_sets(bare, table_sets), corvel_sets(fit, table_sets, statistic = FALSE))) {
    expect_length(intersect(c("TD_up", "TD_down", "exact_up", "exact_down"), names(without)), 0L)
  }
})

test_that("rejected lists the genes whose own bound is 1, by name or by column number", {
  P <- table_P
  fit <- corvel_fit(P)
  single <- vapply(seq_len(ncol(P)), function(i) corvel(fit, i)$TD, 0L)
  # some genes are rejected alone and some of the sets' other genes are not
  expect_true(any(single == 1L) && sum(single) < 10L)
  table <- corvel_sets(fit, table_sets, sort = "none")
  expected <- lapply(table_sets, function(S) S[single[S] == 1L])
  expect_identical(table$rejected, lapply(expected, function(S) colnames(P)[S]))
  expect_true(all((table$TD >= lengths(table$rejected))[table$exact]))
  expect_identical(corvel_sets(unname(P), table_sets, sort = "none")$rejected, expected)
  off <- corvel_sets(fit, table_sets, sort = "none", rejected = FALSE)
  expect_null(off$rejected)
  fields <- setdiff(names(off), "seconds")
  expect_identical(off[, fields], table[, fields])
})

test_that("the bounds of the parts and the genes never exceed closed testing by brute force", {
  # Rows 2..20 of 0.05 make the local test Simes' at level 0.05 (see the
  # fixtures of test-corvel.R): J is rejected when its k-th smallest p-value
  # is at most 0.05 k / |J| for some k, and TD(S) is the smallest |S \ J|
  # over the J that are not rejected.
  obs <- c(0.001, 0.004, 0.012, 0.03, 0.2, 0.5, 0.04)
  m <- length(obs)
  P <- rbind(obs, matrix(0.05, 19, m), deparse.level = 0)
  stat <- c(1, -1, 1, -1, 1, -1, 1)
  subsets <- lapply(seq_len(2^m - 1), function(code) which(bitwAnd(code, 2^(seq_len(m) - 1)) > 0))
  kept <- Filter(function(J) !any(sort(obs[J]) <= 0.05 * seq_along(J) / length(J)), subsets)
  brute <- function(S) if (length(S) == 0L) 0L else min(length(S), vapply(kept, function(J) length(setdiff(S, J)), 0L))
  table <- corvel_sets(P, subsets, statistic = stat, sort = "none")
  for (i in seq_along(subsets)) {
    S <- subsets[[i]]
    bounds <- c(TD = brute(S), TD_up = brute(S[stat[S] > 0]), TD_down = brute(S[stat[S] < 0]))
    got <- unlist(table[i, names(bounds)])
    label <- toString(S)
    expect_true(all(got <= bounds), label = label)
    expect_identical(got[c(table$exact[i], table$exact_up[i], table$exact_down[i])],
                     bounds[c(table$exact[i], table$exact_up[i], table$exact_down[i])], label = label)
    expect_identical(table$rejected[[i]], S[vapply(S, brute, 0L) == 1L], label = label)
  }
})

test_that("rows are sorted by TD then TDP, by TDP then TD, or kept in the order given", {
  P <- table_P
  fit <- corvel_fit(P)
  given <- corvel_sets(fit, table_sets, sort = "none")
  expect_identical(given$set, names(table_sets))
  expect_null(attr(given, "sort"))
  tdp <- ifelse(is.na(given$TDP), -1, given$TDP)
  for (sort in c("TD", "TDP")) {
    table <- corvel_sets(fit, table_sets, sort = sort)
    expect_identical(attr(table, "sort"), sort)
    expect_identical(rownames(table), as.character(seq_along(table_sets)))
    # the same rows, reordered
    back <- table[match(given$set, table$set), ]
    rownames(back) <- NULL
    expect_identical(back[, names(given) != "seconds"], given[, names(given) != "seconds"], ignore_attr = TRUE)
    at <- match(table$set, given$set)
    keys <- if (sort == "TD") list(given$TD, tdp) else list(tdp, given$TD)
    first <- keys[[1]][at]
    second <- keys[[2]][at]
    expect_false(is.unsorted(-first), label = sort)
    ties <- c(FALSE, diff(first) == 0)
    expect_true(all(diff(second)[ties[-1]] <= 0), label = sort)
    both <- c(FALSE, diff(first) == 0 & diff(second) == 0)
    expect_true(all(diff(at)[both[-1]] > 0), label = sort)
    expect_identical(utils::tail(table$set, 1L), "none")
  }
  expect_identical(corvel_sets(fit, table_sets)$set, corvel_sets(fit, table_sets, sort = "TD")$set)
  expect_false(identical(corvel_sets(fit, table_sets, sort = "TDP")$set, corvel_sets(fit, table_sets)$set))
})

test_that("the description of a GMT file's sets follows its rows, and lists have none", {
  P <- table_P
  file <- tempfile(fileext = ".gmt")
  on.exit(unlink(file))
  writeLines(c("nulls\tgenes without effect\tg20\tg21\tg22", "up\t\tg01\tg02\tg03\tg04", "down\tshifted down\tg07\tg08\tg09"), file)
  table <- corvel_sets(P, file)
  expect_identical(table$description[match(c("nulls", "up", "down"), table$set)],
                   c("genes without effect", NA, "shifted down"))
  expect_identical(corvel_sets(P, file, sort = "none")$description, c("genes without effect", NA, "shifted down"))
  expect_identical(match("description", names(table)), 7L)
  expect_null(corvel_sets(P, table_sets)$description)
})

test_that("print() shows a header, the first rows within the width, and how to see the rest", {
  P <- table_P
  long <- paste0("a_set_whose_name_is_far_too_long_to_print_", 1:25)
  sets <- stats::setNames(c(list(1:10, 1:30), lapply(1:23, function(i) c(i, i + 7L))), long)
  file <- tempfile(fileext = ".gmt")
  on.exit(unlink(file))
  writeLines(paste(long, strrep("a very long description ", 6), vapply(sets, function(s) paste(colnames(P)[s], collapse = "\t"), ""), sep = "\t"), file)
  table <- corvel_sets(P, file)
  old <- options(width = 80)
  on.exit(options(old), add = TRUE)
  out <- capture.output(print(table))
  expect_true(all(nchar(out) <= 80L))
  text <- paste(out, collapse = " ")
  expect_identical(out[1:2], c(sprintf("Corvel bounds for 25 sets, %d with TD > 0; sorted by TD, then TDP", sum(table$TD > 0L)),
                               "family \"simes\", alpha 0.05, test's level 0.05, B = 200 rows of P"))
  rows <- grep("^[0-9]+ +a_set_whose", out, value = TRUE)
  expect_length(rows, 20L)
  expect_match(rows[1], sprintf("a_set_whose_name_is_far[.][.][.] +%d +%d +%.3f ", table$size[1], table$TD[1], table$TDP[1]))
  expect_match(text, "... 5 more sets: print(x, n = Inf) shows all, as.data.frame(x) gives every column", fixed = TRUE)
  expect_match(text, "simultaneously for all sets", fixed = TRUE)
  # the description shows where there is room for it, cut to fit
  expect_no_match(text, "a very long", fixed = TRUE)
  options(width = 120)
  wide <- capture.output(print(table))
  expect_true(all(nchar(wide) <= 120L))
  expect_match(wide, " a very long description a very long [a-z ]*[.][.][.]$", all = FALSE)
  all_rows <- capture.output(print(table, n = Inf))
  expect_length(grep("^[0-9]+ +a_set_whose", all_rows), 25L)
  expect_no_match(all_rows, "more sets", fixed = TRUE)
  # the counts of summary()
  counts <- summary(table)
  expect_identical(unclass(counts)[c("sets", "TD > 0")], c(sets = 25L, `TD > 0` = sum(table$TD > 0L)))
  expect_output(print(counts), "genes rejected")
})

test_that("bad arguments of the table are refused with a message naming them", {
  P <- table_P
  wrong <- P
  attr(wrong, "statistic") <- 1:3
  table <- corvel_sets(P, table_sets[1:2])
  cases <- list(
    list(quote(corvel_sets(P, table_sets, sort = "size")), "'sort' must be \"TD\" (by TD, then TDP), \"TDP\" (by TDP, then TD) or \"none\" (the order of 'sets'); got \"size\""),
    list(quote(corvel_sets(P, table_sets, statistic = 1:3)), "'statistic' must be NULL, FALSE or a numeric vector of length ncol(P) = 30"),
    list(quote(corvel_sets(P, table_sets, statistic = colnames(P))), "'statistic' must be NULL, FALSE or a numeric vector"),
    list(quote(corvel_sets(P, table_sets, statistic = stats::setNames(attr(P, "statistic"), toupper(colnames(P))))),
         "'statistic' has names, but not those of colnames(P): no value for \"g01\", \"g02\", \"g03\" and others; name it by the columns of P, or unname() it"),
    list(quote(corvel_sets(wrong, table_sets)), "attr(P, \"statistic\") must be NULL, FALSE or a numeric vector of length ncol(P) = 30"),
    list(quote(corvel_sets(P, table_sets, rejected = NA)), "'rejected' must be TRUE or FALSE; got NA"),
    list(quote(print(table, n = -1)), "'n' must be a single non-negative number of rows, or Inf; got -1")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
})

test_that("a list of names gives the sets of their column numbers, and each fault its set's message", {
  P <- table_P
  by_number <- list(a = c(9L, 2L, 5L), b = integer(0), c = 1:30, d = NULL)
  by_name <- lapply(by_number, function(s) colnames(P)[s])
  expect_identical(Corvel:::set_indices(by_name, P), Corvel:::set_indices(by_number, P))
  twice <- P
  colnames(twice)[4] <- "g02"
  cases <- list(
    list(sets = list(ok = "g01", a = c("g01", "g01")), P = P, msg = "set 2 (\"a\"): 'S' must not select a hypothesis twice"),
    list(sets = list(ok = "g01", a = c("g01", NA)), P = P, msg = "set 2 (\"a\"): 'S' must not contain NA"),
    list(sets = list(a = c("g01", "g99")), P = P, msg = "set 1 (\"a\"): 'S' names columns that 'P' does not have: \"g99\""),
    list(sets = list(a = "g01", b = "g02"), P = twice, msg = "set 2 (\"b\"): 'S' names columns whose name occurs more than once")
  )
  for (case in cases) {
    expect_error(corvel_sets(case$P, case$sets), case$msg, fixed = TRUE, label = case$msg)
  }
})
