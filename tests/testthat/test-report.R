# The HTML report: one file that refers to nothing outside itself, its
# figures PNG images held in the file, its tables those of the result, its
# text escaped; no overwrite without asking, bad arguments refused, and the
# page rendered by a real browser when one is installed.

# 12 subjects on a 2-mm grid, a positive and a negative block of effect; an
# atlas of two regions whose names hold markup characters.
report_study <- function() {
  set.seed(5)
  d <- c(10L, 8L, 6L)
  images <- array(stats::rnorm(prod(d) * 12), c(d, 12))
  images[2:4, 2:4, 2:3, ] <- images[2:4, 2:4, 2:3, ] + 2
  images[7:9, 5:7, 4:5, ] <- images[7:9, 5:7, 4:5, ] - 2
  image <- RNifti::asNifti(images)
  RNifti::pixdim(image) <- c(2, 2, 2, 1)
  RNifti::sform(image) <- structure(rbind(c(-2, 0, 0, 10), c(0, 2, 0, -8), c(0, 0, 2, -6), c(0, 0, 0, 1)), code = 2L)
  atlas <- array(1L, d)
  atlas[6:10, , ] <- 2L
  list(images = image, atlas = atlas, names = c("<Left> & \"Lobe\"" = 1, "Right 'Pole'" = 2))
}

report_html <- function(file) paste(readLines(file, encoding = "UTF-8", warn = FALSE), collapse = "\n")

# The bytes of every embedded image, failing on an <img> without PNG data.
embedded_images <- function(html) {
  tags <- regmatches(html, gregexpr("<img[^>]*>", html))[[1L]]
  data <- sub("^.*src=\"data:image/png;base64,([^\"]+)\".*$", "\\1", tags)
  expect_false(any(data == tags), label = "an <img> without a data:image/png URI")
  lapply(data, jsonlite::base64_dec)
}

png_signature <- as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a))
png_width <- function(bytes) sum(as.integer(bytes[17:20]) * 256^(3:0))

expect_self_contained <- function(html, label) {
  expect_identical(lengths(regmatches(html, gregexpr("<html", html))), 1L, label = label)
  for (outside in c("src=\"http", "href=\"http", "<script", "<link", "url(", "@import")) {
    expect_false(grepl(outside, html, fixed = TRUE), label = paste(label, outside))
  }
  images <- embedded_images(html)
  expect_gt(length(images), 0L)
  for (bytes in images) expect_identical(bytes[1:8], png_signature, label = label)
  images
}

# The cells of the rows of the first data table after `heading`.
table_cells <- function(html, heading) {
  after <- substring(html, regexpr(paste0("<h2>", heading, "</h2>"), html, fixed = TRUE))
  body <- regmatches(after, regexpr("(?s)<tbody>.*?</tbody>", after, perl = TRUE))
  rows <- regmatches(body, gregexpr("(?s)<tr>.*?</tr>", body, perl = TRUE))[[1L]]
  lapply(rows, function(r) gsub("<[^>]+>", "", regmatches(r, gregexpr("<td[^>]*>.*?</td>", r, perl = TRUE))[[1L]]))
}

test_that("a brain report holds the cluster table, the local maxima, the regions and a figure per cluster, escaped", {
  st <- report_study()
  res <- corvel_brain(st$images, threshold = 2.5, B = 100, seed = 1, split_signs = TRUE,
                      atlas = st$atlas, atlas_labels = st$names)
  file <- tempfile(fileext = ".html")
  expect_identical(expect_invisible(corvel_report(res, file, dpi = 80)), file)
  html <- report_html(file)
  images <- expect_self_contained(html, "brain")
  # the montage, then one figure per cluster, drawn 8 inches wide
  expect_length(images, 1L + nrow(res$table))
  expect_identical(png_width(images[[2L]]), 640)
  rows <- table_cells(html, "Cluster table")
  tab <- as.data.frame(res)
  expect_identical(vapply(rows, `[`, "", 1L), c(as.character(res$table$cluster), "rest"))
  expect_identical(vapply(rows, `[`, "", 3L), as.character(tab$TD))
  expect_identical(vapply(rows, `[`, "", 4L), sprintf("%.3f", tab$TDP))
  expect_identical(length(table_cells(html, "Local maxima")), nrow(res$peaks))
  expect_identical(length(table_cells(html, "Atlas regions")), nrow(res$regions))
  expect_true(grepl("&lt;Left&gt; &amp; &quot;Lobe&quot;", html, fixed = TRUE))
  expect_true(grepl("Right &#39;Pole&#39;", html, fixed = TRUE))
  expect_false(grepl("<Left>", html, fixed = TRUE))
  for (line in summary(res)$statement) expect_true(grepl(Corvel:::html_escape(line), html, fixed = TRUE), label = line)
  expect_true(grepl("12 subjects, 480 voxels in the mask", html, fixed = TRUE))

  # TDP clusters of the brain result: their table at their level, no rest row
  tdp <- suppressMessages(corvel_tdp_clusters(res, tdp = 0.5))
  corvel_report(tdp, file, overwrite = TRUE, dpi = 80)
  html <- report_html(file)
  expect_length(expect_self_contained(html, "brain TDP clusters"), 1L + nrow(tdp$table))
  expect_true(grepl("<h1>Corvel TDP clusters at level 0.5</h1>", html, fixed = TRUE))
  expect_identical(vapply(table_cells(html, "Cluster table"), `[`, "", 3L), as.character(tdp$table$TD))
})

test_that("past 20 clusters the report draws the 20 largest and says how many it left out", {
  st <- report_study()
  labels <- array(0L, dim(st$images)[1:3])
  labels[] <- rep_len(1:25, length(labels))
  res <- corvel_brain(st$images, clusters = labels, B = 100, seed = 1, peaks = 0L)
  file <- tempfile(fileext = ".html")
  # the labels cover every voxel, most in clusters of TDP 0: a slice wholly
  # inside them is outlined, without a warning
  expect_no_warning(corvel_report(res, file, dpi = 50))
  html <- report_html(file)
  expect_length(embedded_images(html), 21L)
  expect_true(grepl("The figures show the 20 largest of the 25 clusters", html, fixed = TRUE))
  expect_length(table_cells(html, "Cluster table"), 25L)
  expect_false(grepl("Local maxima", html, fixed = TRUE))
})

test_that("reports of sets, top-k lists and TDP clusters of a fit hold their tables and figures", {
  set.seed(1)
  X <- matrix(stats::rnorm(15 * 40), 15)
  X[, 11:20] <- X[, 11:20] + 1.2
  fit <- corvel_fit(pvalues_signflip(X, B = 200, seed = 1))
  odd <- "a<b> & \"c\" 'd'"
  sets <- corvel_sets(fit, c(stats::setNames(list(11:20, integer(0)), c(odd, "empty")),
                             lapply(1:499, function(i) (i %% 40) + 1)), progress = FALSE, sort = "none")
  line <- lapply(1:40, function(i) setdiff(c(i - 1, i + 1), c(0, 41)))
  results <- list(sets = sets, topk = corvel_topk(fit, K = 25),
                  tdp = corvel_tdp_clusters(fit, tdp = 0.7, adjacency = line))
  shown <- list(sets = 500L, topk = 25L, tdp = nrow(results$tdp$table))
  heading <- c(sets = "Sets", topk = "Top-k lists", tdp = "Clusters")
  for (kind in names(results)) {
    file <- tempfile(fileext = ".html")
    corvel_report(results[[kind]], file, dpi = 60)
    html <- report_html(file)
    expect_length(expect_self_contained(html, kind), 1L)
    rows <- table_cells(html, heading[[kind]])
    expect_length(rows, shown[[kind]])
    td <- vapply(rows, `[`, "", if (kind == "topk") 4L else 3L)
    all_td <- if (kind == "tdp") results$tdp$table$TD else results[[kind]]$TD
    expect_identical(td, as.character(utils::head(all_td, shown[[kind]])), label = kind)
  }
  html <- report_html(corvel_report(sets, tempfile(fileext = ".html"), dpi = 60))
  expect_true(grepl("a&lt;b&gt; &amp; &quot;c&quot; &#39;d&#39;", html, fixed = TRUE))
  expect_false(grepl(odd, html, fixed = TRUE))
  expect_true(grepl("The table shows the first 500 of the 501 sets, in the order of the result", html, fixed = TRUE))
  expect_identical(table_cells(html, "Sets")[[2L]][1:4], c("empty", "0", "0", ""))
})

test_that("an existing file is kept unless overwrite = TRUE, a given title is escaped, and a failed figure writes nothing", {
  st <- report_study()
  res <- corvel_brain(st$images, threshold = 3, B = 100, seed = 1)
  file <- tempfile(fileext = ".html")
  writeLines("kept", file)
  expect_error(corvel_report(res, file), "'file' exists: .*pass overwrite = TRUE")
  expect_identical(readLines(file), "kept")
  corvel_report(res, file, title = "Group <A> & \"B\"", overwrite = TRUE, dpi = 50)
  expect_true(grepl("<h1>Group &lt;A&gt; &amp; &quot;B&quot;</h1>", report_html(file), fixed = TRUE))
  fresh <- tempfile(fileext = ".html")
  expect_error(corvel_report(res, fresh, underlay = array(0, c(2, 2, 2)), dpi = 50), "'underlay' has dimensions")
  expect_false(file.exists(fresh))
})

test_that("bad arguments are refused before anything is drawn", {
  st <- report_study()
  res <- corvel_brain(st$images, threshold = 3, B = 100, seed = 1, peaks = 0L)
  folder <- tempfile("folder")
  dir.create(folder)
  cases <- list(
    list(x = list(), file = tempfile(), "'x' must be a result of corvel_brain\\(\\)"),
    list(x = data.frame(TD = 1), file = tempfile(), "'x' must be a result"),
    list(x = res, file = c("a.html", "b.html"), "'file' must be a single string"),
    list(x = res, file = NA_character_, "'file' must be a single string"),
    list(x = res, file = "", "'file' must be a single string"),
    list(x = res, file = 1, "'file' must be a single string"),
    list(x = res, file = file.path(folder, "missing", "r.html"), "the directory of 'file' does not exist"),
    list(x = res, file = folder, "'file' is a directory"),
    list(x = res, file = tempfile(), title = c("a", "b"), "'title' must be NULL or a single string"),
    list(x = res, file = tempfile(), overwrite = NA, "'overwrite' must be TRUE or FALSE"),
    list(x = res, file = tempfile(), dpi = 10, "'dpi' must be a single number from 50 to 600"),
    list(x = res, file = tempfile(), dpi = "150", "'dpi' must be a single number")
  )
  for (case in cases) {
    message <- case[[length(case)]]
    args <- case[-length(case)]
    expect_error(do.call(corvel_report, args), message, label = message)
    if (is.character(args$file) && length(args$file) == 1L && !is.na(args$file) && args$file != folder) expect_false(file.exists(args$file))
  }
})

test_that("a headless browser renders the report", {
  chromium <- Sys.which("chromium")
  skip_if(chromium == "", "chromium is not installed")
  st <- report_study()
  res <- corvel_brain(st$images, threshold = 2.5, B = 100, seed = 1)
  file <- corvel_report(res, tempfile(fileext = ".html"), title = "A <rendered> report", dpi = 80)
  shot <- tempfile(fileext = ".png")
  profile <- tempfile("chromium")
  status <- system2("timeout", c("120", chromium, "--headless", "--no-sandbox", "--disable-gpu", paste0("--user-data-dir=", profile),
                                 paste0("--screenshot=", shot), "--window-size=1200,3000", paste0("file://", normalizePath(file))),
                    stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  expect_true(file.exists(shot))
  # a blank page of this size compresses to a few kilobytes
  expect_gt(file.size(shot), 50000)
  expect_identical(readBin(shot, "raw", 8L), png_signature)
})
