# The result files and the report of a surface result: the TSVs read back
# as its tables, the sidecars describe every column and the meshes, the
# maps read back, nothing is overwritten or left half-written, and the
# report holds its tables and an embedded figure.

# Two hemispheres of 162 vertices, the right one shifted 60 mm to the right;
# an effect up on the left and down on the right; the left mask leaves out
# three vertices; an annotation of two halves by the sign of y.
surface_result_fixture <- function(dir) {
  small <- icosphere(2L)
  rh <- list(vertices = small$vertices + rep(c(60, 0, 0), each = 162), faces = small$faces)
  X <- sphere_data(162L, 10L, which(small$vertices[, 3] > 20), shift = 2.5, seed = 8)
  Y <- sphere_data(162L, 10L, which(small$vertices[, 3] < -20), shift = -2.5, seed = 9)
  annot <- file.path(dir, "halves.annot")
  colours <- data.frame(struct_name = c("posterior", "anterior"), r = c(60, 220), g = c(20, 20), b = c(220, 10), a = 0)
  freesurferformats::write.fs.annot(annot, num_vertices = 162L, colortable = colours,
                                    labels_as_indices_into_colortable = 1L + (small$vertices[, 2] > 0))
  corvel_surface(list(lh = X, rh = Y), list(lh = small, rh = rh), mask = list(lh = seq_len(162) > 3, rh = rep(TRUE, 162)),
                 threshold = 2.5, B = 60, seed = 1, annot = list(lh = annot, rh = annot))
}

read_tsv <- function(file) utils::read.delim(file, na.strings = "n/a", stringsAsFactors = FALSE)

# Every column read back as written: numbers to the last bit (a whole-number
# double may read back as an integer), logicals and text as they were.
expect_same_table <- function(back, table, label) {
  expect_identical(names(back), names(table), label = label)
  expect_identical(nrow(back), nrow(table), label = label)
  for (col in names(table)) {
    if (is.numeric(table[[col]])) {
      expect_identical(as.double(back[[col]]), as.double(table[[col]]), label = paste(label, col))
    } else {
      expect_identical(back[[col]], table[[col]], label = paste(label, col))
    }
  }
}

folder_state <- function(dir) {
  files <- sort(list.files(dir, all.files = TRUE, no.. = TRUE, full.names = TRUE))
  list(names = basename(files), mtime = file.mtime(files), md5 = unname(tools::md5sum(files)))
}

test_that("the TSVs read back as the tables, the sidecars describe every column and the meshes, the maps read back", {
  skip_if_not_installed("freesurferformats")
  skip_if_not_installed("gifti")
  dir <- scratch_dir()
  res <- surface_result_fixture(dir)
  expect_setequal(res$table$hemisphere, c("lh", "rh"))
  out <- file.path(dir, "out")
  dir.create(out)
  files <- write_surface_results(res, file.path(out, "sub-group"))
  maps <- paste0(rep(c("lh", "rh"), each = 3L), c("_tdp.func.gii", "_z.func.gii", "_clusters.label.gii"))
  expect_identical(names(files), c("clusters.tsv", "clusters.json", "peaks.tsv", "peaks.json", maps))
  expect_identical(unname(files), file.path(out, paste0("sub-group_", names(files))))
  expect_setequal(list.files(out, all.files = TRUE, no.. = TRUE), basename(files))  # no temporary file left

  tables <- list(clusters = as.data.frame(res), peaks = res$peaks)
  # NA in the rest row and in the regions, written as n/a
  expect_true(is.na(utils::tail(tables$clusters$hemisphere, 1L)))
  expect_true("region" %in% names(tables$peaks))
  for (what in names(tables)) {
    expect_same_table(read_tsv(files[[paste0(what, ".tsv")]]), tables[[what]], what)
    sidecar <- jsonlite::fromJSON(files[[paste0(what, ".json")]])
    for (col in names(tables[[what]])) {
      expect_true(is.character(sidecar[[col]]$Description) && nchar(sidecar[[col]]$Description) > 10L, label = paste(what, col))
    }
    expect_false(any(grepl("voxel", vapply(names(tables[[what]]), function(col) sidecar[[col]]$Description, ""))), label = what)
  }
  expect_match(utils::tail(readLines(files[["clusters.tsv"]]), 1L), "^n/a\tn/a\t")

  json <- jsonlite::fromJSON(files[["clusters.json"]])
  units <- c(size = "vertices", TD = "vertices", area = "mm^2", x = "mm", y = "mm", z = "mm", effect_mean = "arbitrary (the data's units)")
  for (col in names(units)) expect_identical(json[[col]]$Units, units[[col]], label = col)
  expect_null(json$TDP$Units)
  expect_identical(json$Subjects, 10L)
  expect_identical(json$Design, "one-sample")
  expect_identical(json$Scheme, "sign flips of the subjects' maps")
  expect_identical(json$Connectivity, "mesh")
  expect_identical(json$Threshold, 2.5)
  expect_identical(json$Permutations, 60L)
  expect_identical(json$MaskVertices, 321L)
  expect_identical(json$Mesh, list(Hemispheres = c("lh", "rh"), Vertices = c(162L, 162L), Triangles = c(320L, 320L),
                                   MaskVertices = c(159L, 162L)))
  expect_null(json$Grid)
  expect_null(json$Space)
  expect_null(json$MaskVoxels)
  peaks_json <- jsonlite::fromJSON(files[["peaks.json"]])
  expect_identical(peaks_json$PeakDistance, list(Value = 8L, Units = "mm"))
  expect_identical(peaks_json$Mesh, json$Mesh)

  # the maps hold the table's TDP and the statistic at every vertex of the mask
  for (h in c("lh", "rh")) {
    own <- res$hemisphere == h
    tdp <- freesurferformats::read.fs.morph(files[[paste0(h, "_tdp.func.gii")]])
    want <- ifelse(is.na(res$labels[own]), 0, res$table$TDP[match(res$labels[own], res$table$cluster)])
    expect_equal(tdp[res$vertices[own]], want, tolerance = 1e-6, label = h)
    expect_equal(freesurferformats::read.fs.morph(files[[paste0(h, "_z.func.gii")]])[res$vertices[own]], res$stat[own], tolerance = 1e-6, label = h)
  }
})

test_that("TDP clusters write their table without peaks, and MGH maps", {
  skip_if_not_installed("freesurferformats")
  skip_if_not_installed("gifti")
  dir <- scratch_dir()
  tdp <- suppressMessages(corvel_tdp_clusters(surface_result_fixture(dir), tdp = 0.5))
  expect_gte(nrow(tdp$table), 2L)
  files <- write_surface_results(tdp, file.path(dir, "tdp"), format = "mgh")
  expect_identical(names(files), c("clusters.tsv", "clusters.json",
                                   paste0(rep(c("lh", "rh"), each = 3L), c("_tdp.mgh", "_z.mgh", "_clusters.mgh"))))
  back <- read_tsv(files[["clusters.tsv"]])
  expect_same_table(back, as.data.frame(tdp), "TDP clusters")
  expect_false(anyNA(back$cluster))  # no rest row
  json <- jsonlite::fromJSON(files[["clusters.json"]])
  expect_identical(json$TDPLevel, 0.5)
  expect_null(json$Threshold)
  expect_match(json$Clusters, "TDP clusters")
  for (h in c("lh", "rh")) {
    expect_equal(freesurferformats::read.fs.morph(files[[paste0(h, "_tdp.mgh")]]), surface_map(tdp, "tdp", h), tolerance = 1e-6, label = h)
    expect_identical(as.integer(freesurferformats::read.fs.morph(files[[paste0(h, "_clusters.mgh")]])), surface_map(tdp, "clusters", h), label = h)
  }
})

test_that("existing files are refused without overwrite and nothing is written; a failed write leaves nothing", {
  skip_if_not_installed("freesurferformats")
  skip_if_not_installed("gifti")
  dir <- scratch_dir()
  res <- surface_result_fixture(dir)
  out <- file.path(dir, "out")
  dir.create(out)
  prefix <- file.path(out, "study")
  files <- write_surface_results(res, prefix)
  Sys.setFileTime(files, as.POSIXct("2020-01-01", tz = "UTC"))
  before <- folder_state(out)
  expect_error(write_surface_results(res, prefix), sprintf("\"%s\" exists: give overwrite = TRUE to replace it", files[["clusters.tsv"]]), fixed = TRUE)
  expect_identical(folder_state(out), before)

  # one map of the set is enough to refuse, before any table is written
  lone <- file.path(dir, "lone")
  dir.create(lone)
  writeLines("kept", file.path(lone, "study_rh_z.func.gii"))
  expect_error(write_surface_results(res, file.path(lone, "study")), "study_rh_z.func.gii\" exists: give overwrite = TRUE", fixed = TRUE)
  expect_identical(list.files(lone, all.files = TRUE, no.. = TRUE), "study_rh_z.func.gii")

  # a map failing after the tables and the first maps were written leaves
  # the files of before as they were
  suppressMessages(trace("write_vertex_values", tracer = quote(if (what == "clusters") stop("the disk is full")),
                         where = asNamespace("Corvel"), print = FALSE))
  failed <- tryCatch(write_surface_results(res, prefix, overwrite = TRUE), error = conditionMessage)
  suppressMessages(untrace("write_vertex_values", where = asNamespace("Corvel")))
  expect_identical(failed, sprintf("cannot write the map \"%s\": the disk is full", files[["lh_clusters.label.gii"]]))
  expect_identical(folder_state(out), before)

  again <- write_surface_results(res, prefix, overwrite = TRUE)
  expect_identical(again, files)
  expect_true(all(file.mtime(files) > as.POSIXct("2021-01-01", tz = "UTC")))
  expect_setequal(list.files(out, all.files = TRUE, no.. = TRUE), basename(files))
})

test_that("bad arguments stop before anything is written, naming the argument", {
  skip_if_not_installed("freesurferformats")
  skip_if_not_installed("gifti")
  dir <- scratch_dir()
  mesh <- icosphere(1L)
  res <- suppressMessages(corvel_surface(sphere_data(42L, 8L, seed = 2), mesh, threshold = 1, B = 20, seed = 1))
  brain <- corvel_brain(array(stats::rnorm(4 * 4 * 2 * 6), c(4, 4, 2, 6)), threshold = 1, B = 20, seed = 1)
  dir.create(file.path(dir, "taken_peaks.json"))
  cases <- list(
    list(quote(write_surface_results(brain, file.path(dir, "a"))), "'x' must be a result of corvel_surface() or of corvel_tdp_clusters() on one; got an object of class \"corvel_brain\""),
    list(quote(write_surface_results(as.data.frame(res), file.path(dir, "a"))), "'x' must be a result of corvel_surface()"),
    list(quote(write_surface_results(res, NA_character_)), "'prefix' must be a single non-empty string"),
    list(quote(write_surface_results(res, file.path(dir, "missing", "a"))), sprintf("'prefix' points into the folder \"%s\", which does not exist", file.path(dir, "missing"))),
    list(quote(write_surface_results(res, file.path(dir, "a"), format = "nifti")), "'format' must be \"gifti\" or \"mgh\"; got \"nifti\""),
    list(quote(write_surface_results(res, file.path(dir, "a"), overwrite = NA)), "'overwrite' must be TRUE or FALSE"),
    list(quote(write_surface_results(res, file.path(dir, "taken"), overwrite = TRUE)), sprintf("cannot write \"%s\": a folder of that name exists", file.path(dir, "taken_peaks.json"))),
    list(quote(write_brain_results(res, file.path(dir, "a"))), "'x' must be a result of corvel_brain()")
  )
  for (case in cases) expect_error(eval(case[[1L]]), case[[2L]], fixed = TRUE, label = deparse(case[[1L]]))
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "taken_peaks.json")
})

# The bytes of every image embedded in a page, failing on an <img> without
# PNG data.
embedded_pngs <- function(html) {
  tags <- regmatches(html, gregexpr("<img[^>]*>", html))[[1L]]
  data <- sub("^.*src=\"data:image/png;base64,([^\"]+)\".*$", "\\1", tags)
  expect_false(any(data == tags), label = "an <img> without a data:image/png URI")
  lapply(data, jsonlite::base64_dec)
}

# The cells of the rows of the first data table after `heading`.
table_cells <- function(html, heading) {
  after <- substring(html, regexpr(paste0("<h2>", heading, "</h2>"), html, fixed = TRUE))
  body <- regmatches(after, regexpr("(?s)<tbody>.*?</tbody>", after, perl = TRUE))
  rows <- regmatches(body, gregexpr("(?s)<tr>.*?</tr>", body, perl = TRUE))[[1L]]
  lapply(rows, function(r) gsub("<[^>]+>", "", regmatches(r, gregexpr("<td[^>]*>.*?</td>", r, perl = TRUE))[[1L]]))
}

test_that("a surface report is self-contained, with its tables and the mesh figure as a decodable PNG", {
  skip_if_not_installed("freesurferformats")
  skip_if_not_installed("png")
  dir <- scratch_dir()
  res <- surface_result_fixture(dir)
  tdp <- suppressMessages(corvel_tdp_clusters(res, tdp = 0.5))
  for (x in list(res, tdp)) {
    kind <- class(x)[1L]
    file <- corvel_report(x, file.path(dir, "report.html"), dpi = 60, overwrite = TRUE)
    html <- paste(readLines(file, encoding = "UTF-8", warn = FALSE), collapse = "\n")
    for (outside in c("src=\"http", "href=\"http", "<script", "<link", "url(", "@import")) {
      expect_false(grepl(outside, html, fixed = TRUE), label = paste(kind, outside))
    }
    images <- embedded_pngs(html)
    expect_length(images, 1L)
    picture <- png::readPNG(images[[1L]])
    expect_identical(dim(picture)[2L], 8L * 60L, label = kind)  # 8 inches at 60 dpi
    # not a blank page: the meshes are drawn in more than a few colours
    expect_gt(nrow(unique(matrix(picture[, , 1:3], ncol = 3L))), 50L, label = kind)

    rows <- table_cells(html, "Cluster table")
    tab <- as.data.frame(x)
    expect_identical(vapply(rows, `[`, "", 1L), ifelse(is.na(tab$cluster), "rest", as.character(tab$cluster)), label = kind)
    expect_identical(vapply(rows, `[`, "", 2L), ifelse(is.na(tab$hemisphere), "", tab$hemisphere), label = kind)
    expect_identical(vapply(rows, `[`, "", 5L), as.character(tab$TD), label = kind)
    for (line in summary(x)$statement) expect_true(grepl(Corvel:::html_escape(line), html, fixed = TRUE), label = line)
    expect_true(grepl("10 subjects, 321 vertices in the mask", html, fixed = TRUE), label = kind)
  }
  expect_true(grepl("<h1>Corvel surface TDP clusters at level 0.5</h1>", html, fixed = TRUE))
  expect_false(grepl("Local maxima", html, fixed = TRUE))
  corvel_report(res, file, dpi = 60, overwrite = TRUE)
  html <- paste(readLines(file, encoding = "UTF-8", warn = FALSE), collapse = "\n")
  maxima <- table_cells(html, "Local maxima")
  expect_identical(length(maxima), nrow(res$peaks))
  expect_identical(vapply(maxima, `[`, "", 6L), as.character(res$peaks$vertex))
})
