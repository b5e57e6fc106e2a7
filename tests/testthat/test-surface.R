# Cortical surfaces: clusters along mesh edges against an independent
# labelling, areas, bounds against the truth, TDP clusters, two hemispheres,
# files in, maps out, and bad input.

sphere <- icosphere(3L)  # 642 vertices, 1280 triangles

# Triangle areas summed a third to each corner, one triangle at a time.
thirds_of_triangles <- function(mesh) {
  area <- double(nrow(mesh$vertices))
  for (r in seq_len(nrow(mesh$faces))) {
    p <- mesh$vertices[mesh$faces[r, ], ]
    u <- p[2, ] - p[1, ]
    w <- p[3, ] - p[1, ]
    a <- sqrt(sum(c(u[2] * w[3] - u[3] * w[2], u[3] * w[1] - u[1] * w[3], u[1] * w[2] - u[2] * w[1])^2)) / 2
    area[mesh$faces[r, ]] <- area[mesh$faces[r, ]] + a / 3
  }
  area
}

test_that("clusters are the mesh components of the supra-threshold vertices, with their areas and peaks", {
  area <- thirds_of_triangles(sphere)
  expect_equal(sum(area), 4 * pi * 50^2, tolerance = 0.02)  # the sphere's area, nearly
  cases <- list(list(threshold = 2, alternative = "two.sided", split = FALSE, min_size = 1L),
                list(threshold = 1.5, alternative = "two.sided", split = TRUE, min_size = 1L),
                list(threshold = 1, alternative = "greater", split = FALSE, min_size = 3L),
                list(threshold = 1.2, alternative = "less", split = FALSE, min_size = 1L))
  for (case in cases) {
    X <- sphere_data(642L, 10L, which(sphere$vertices[, 1] > 20), shift = 0.8, seed = 3)
    res <- suppressMessages(corvel_surface(X, sphere, threshold = case$threshold, alternative = case$alternative,
                                           split_signs = case$split, min_size = case$min_size, B = 40, seed = 2))
    z <- res$stat
    on <- switch(case$alternative, two.sided = abs(z) > case$threshold, greater = z > case$threshold, less = z < -case$threshold)
    want <- if (case$split) {
      up <- bfs_components(sphere$faces, on & z > 0)
      down <- bfs_components(sphere$faces, on & z < 0)
      # relabel the union by size, ties by first vertex
      key <- ifelse(up > 0, paste0("u", up), ifelse(down > 0, paste0("d", down), NA))
      ids <- unique(key[!is.na(key)])
      sizes <- tabulate(match(key, ids), length(ids))
      first <- match(ids, key)
      rank <- order(order(-sizes, first))
      ifelse(is.na(key), 0L, rank[match(key, ids)])
    } else bfs_components(sphere$faces, on)
    if (case$min_size > 1L) {
      small <- tabulate(want[want > 0]) < case$min_size
      keep <- which(!small)
      want <- ifelse(want > 0 & !small[pmax(want, 1)], match(want, keep), 0L)
    }
    label <- paste(case$alternative, case$threshold, case$split)
    expect_identical(ifelse(is.na(res$labels), 0L, res$labels), as.integer(want), label = label)
    tab <- res$table
    expect_identical(tab$cluster, seq_len(max(want)), label = label)
    expect_equal(tab$area, vapply(tab$cluster, function(k) sum(area[want == k]), 1), label = label)
    expect_equal(res$rest$area, sum(area[want == 0L]), label = label)
    peak <- vapply(tab$cluster, function(k) which(want == k)[which.max(abs(z[want == k]))], 1L)
    expect_identical(tab$vertex, peak, label = label)
    expect_equal(as.matrix(tab[, c("x", "y", "z")]), sphere$vertices[peak, ], ignore_attr = TRUE, label = label)
    # local maxima: no neighbour in the cluster beats them, rank 1 is the peak
    expect_identical(res$peaks$vertex[res$peaks$rank == 1L], peak, label = label)
    for (r in seq_len(nrow(res$peaks))) {
      v <- res$peaks$vertex[r]
      nb <- res$adjacency[[v]]
      nb <- nb[want[nb] == want[v]]
      expect_true(all(abs(z[nb]) <= abs(z[v])), label = label)
    }
  }
})

test_that("a small mesh with known components labels them by size, first vertex on ties", {
  # two separate triangles (1-3, 4-6), which tie in size, and a strip of
  # two triangles (7-10)
  mesh <- list(vertices = rbind(c(0, 0, 0), c(1, 0, 0), c(0, 1, 0), c(5, 0, 0), c(6, 0, 0), c(5, 1, 0),
                                c(10, 0, 0), c(11, 0, 0), c(10, 1, 0), c(11, 1, 0)),
               faces = rbind(c(1, 2, 3), c(4, 5, 6), c(7, 8, 9), c(8, 10, 9)))
  X <- sphere_data(10L, 12L, seed = 4) * 0.3 + 3
  res <- corvel_surface(X, mesh, threshold = 2.5, B = 40, seed = 1, peaks = 0L)
  expect_identical(res$labels, c(2L, 2L, 2L, 3L, 3L, 3L, 1L, 1L, 1L, 1L))
  expect_null(res$rest)
  expect_equal(res$table$area, c(1, 0.5, 0.5))
  expect_identical(res$table$hemisphere, rep("surface", 3))
  expect_null(res$peaks)
  expect_identical(res$surface$surface$n, 10L)
  expect_setequal(res$adjacency[[8]], c(7L, 9L, 10L))
})

test_that("TD is above the truly active vertices no more often than alpha allows; TDP clusters are connected and at their level", {
  # The bounds hold with 95% confidence, simultaneously over every set of a
  # fit: over 20 data sets, a TD above the truth in any cluster, the rest or
  # any TDP cluster is an error of the fit, expected in at most 1 of them.
  active <- which(sphere$vertices[, 3] > 30 | sphere$vertices[, 1] < -40)
  errors <- 0L
  for (seed in 1:20) {
    X <- sphere_data(642L, 12L, active, shift = 1.2, seed = seed)
    res <- corvel_surface(X, sphere, threshold = 2.5, B = 100, seed = seed, peaks = 0L)
    truth <- vapply(res$table$cluster, function(k) sum(which(res$labels == k) %in% active), 1)
    tdp <- corvel_tdp_clusters(res, tdp = 0.8)
    expect_s3_class(tdp, c("corvel_tdp_clusters", "corvel_surface"))
    expect_true(all(tdp$table$TDP >= 0.8))
    tdp_truth <- vapply(tdp$table$cluster, function(k) sum(which(tdp$labels == k) %in% active), 1)
    for (k in tdp$table$cluster) {
      inside <- which(tdp$labels == k)
      expect_identical(max(bfs_components(sphere$faces, seq_len(642) %in% inside)), 1L)
    }
    wrong <- any(res$table$TD > truth) || res$rest$TD > sum(which(is.na(res$labels)) %in% active) ||
      any(tdp$table$TD > tdp_truth)
    errors <- errors + wrong
  }
  expect_lte(errors, 2L)
  expect_output(print(tdp), "TDP clusters")
  expect_output(print(summary(tdp)), "TDP clusters")
  expect_error(corvel_tdp_clusters(res, 0.8, adjacency = res$adjacency), "must be NULL for a surface result")
})

test_that("both hemispheres make one fit whose clusters never cross them", {
  small <- icosphere(2L)  # 162 vertices
  rh <- list(vertices = small$vertices + rep(c(60, 0, 0), each = 162), faces = small$faces)
  # the right hemisphere's mesh touches the left one at the same positions
  # shifted; their data are both active everywhere
  X <- sphere_data(162L, 12L, 1:162, shift = 3, seed = 5)
  Y <- sphere_data(162L, 12L, 1:162, shift = 3, seed = 6)
  mask <- list(lh = seq_len(162) != 5, rh = rep(TRUE, 162))
  res <- corvel_surface(list(rh = Y, lh = X), list(lh = small, rh = rh), mask = mask, threshold = 2, B = 40, seed = 1)
  expect_identical(res$fit$m, 161L + 162L)
  # one P over the left hemisphere's mask, then the right's
  expect_identical(res$fit$P, pvalues_signflip(cbind(X[, mask$lh], Y), B = 40, seed = 1))
  expect_identical(res$hemisphere, rep(c("lh", "rh"), c(161, 162)))
  expect_identical(res$vertices, c(setdiff(1:162, 5L), 1:162))
  expect_identical(sort(unique(res$table$hemisphere)), c("lh", "rh"))
  for (k in res$table$cluster) expect_length(unique(res$hemisphere[res$labels %in% k]), 1L)
  cross <- vapply(seq_along(res$adjacency), function(i) any(res$hemisphere[res$adjacency[[i]]] != res$hemisphere[i]), NA)
  expect_false(any(cross))
  expect_identical(surface_map(res, "clusters", "lh")[5], 0L)
  expect_identical(length(surface_map(res, "z", "rh")), 162L)
  tdp <- corvel_tdp_clusters(res, 0.9)
  for (k in tdp$table$cluster) expect_length(unique(res$hemisphere[tdp$labels %in% k]), 1L)
  expect_output(print(res), "lh: 162 vertices \\(161 in the mask\\)")
})

test_that("files in give the table of the matrix, with a label mask and an annotation", {
  skip_if_not_installed("freesurferformats")
  skip_if_not_installed("gifti")
  dir <- scratch_dir()
  active <- which(sphere$vertices[, 2] > 25)
  X <- sphere_data(642L, 8L, active, shift = 2, seed = 7)
  files <- file.path(dir, sprintf("sub-%02d.lh.thickness", 1:8))
  for (s in 1:8) freesurferformats::write.fs.curv(files[s], X[s, ])
  mesh_file <- file.path(dir, "lh.white.surf.gii")
  freesurferformats::write.fs.surface.gii(mesh_file, sphere$vertices, sphere$faces)
  # curv files hold 32-bit floats: the matrix is compared at that precision
  X32 <- t(vapply(files, freesurferformats::read.fs.curv, double(642)))
  label_file <- file.path(dir, "lh.cortex.label")
  cortex <- seq_len(642) > 10
  freesurferformats::write.fs.label(label_file, which(cortex))
  from_matrix <- corvel_surface(unname(X32), sphere, mask = cortex, threshold = 2.5, B = 60, seed = 3)
  expect_gt(nrow(from_matrix$table), 0L)
  # the same data as MGH, MGZ and GIfTI files (32-bit floats too)
  others <- lapply(c(mgh = ".mgh", mgz = ".mgz", gii = ".func.gii"), function(ending) {
    f <- file.path(dir, sprintf("sub-%02d.lh.thickness%s", 1:8, ending))
    for (s in 1:8) freesurferformats::write.fs.morph(f[s], X32[s, ])
    f
  })
  for (given in c(list(curv = files), others)) {
    from_files <- corvel_surface(given, mesh_file, mask = label_file, threshold = 2.5, B = 60, seed = 3)
    expect_equal(from_files$table, from_matrix$table, tolerance = 1e-5, label = given[1])
    expect_identical(from_files$labels, from_matrix$labels, label = given[1])
  }
  # a gzipped FreeSurfer surface gives the same mesh as the GIfTI one
  fs_mesh <- file.path(dir, "lh.white.gz")
  freesurferformats::write.fs.surface(sub("\\.gz$", "", fs_mesh), sphere$vertices, sphere$faces)
  con <- gzfile(fs_mesh, "wb")
  writeBin(readBin(sub("\\.gz$", "", fs_mesh), "raw", 1e6), con)
  close(con)
  expect_equal(corvel_surface(files, fs_mesh, mask = cortex, threshold = 2.5, B = 60, seed = 3)$table, from_matrix$table, tolerance = 1e-5)
  # the cluster map written as a GIfTI label file names every vertex's
  # cluster: as an annotation it gives the peak's region
  maps <- write_surface_maps(from_matrix, file.path(dir, "study"))
  with_regions <- corvel_surface(unname(X32), sphere, mask = cortex, threshold = 2.5, B = 60, seed = 3,
                                 annot = maps[["surface_clusters"]])
  expect_identical(with_regions$table$region, paste("cluster", with_regions$table$cluster))
  expect_identical(with_regions$peaks$region, paste("cluster", with_regions$peaks$cluster))
  # a FreeSurfer annotation: the halves of the sphere by the sign of x
  annot <- file.path(dir, "lh.halves.annot")
  colours <- data.frame(struct_name = c("medial", "lateral"), r = c(60, 220), g = c(20, 20), b = c(220, 10), a = 0)
  freesurferformats::write.fs.annot(annot, num_vertices = 642L, colortable = colours,
                                    labels_as_indices_into_colortable = 1L + (sphere$vertices[, 1] > 0))
  halves <- corvel_surface(unname(X32), sphere, mask = cortex, threshold = 2.5, B = 60, seed = 3, annot = annot)
  expect_identical(halves$table$region, ifelse(sphere$vertices[halves$table$vertex, 1] > 0, "lateral", "medial"))
})

test_that("maps round-trip as GIfTI and MGH, all or none, and refuse existing files", {
  skip_if_not_installed("freesurferformats")
  skip_if_not_installed("gifti")
  dir <- scratch_dir()
  small <- icosphere(2L)
  X <- sphere_data(162L, 10L, which(small$vertices[, 3] > 20), shift = 2.5, seed = 8)
  Y <- sphere_data(162L, 10L, which(small$vertices[, 3] < -20), shift = -2.5, seed = 9)
  mask <- list(lh = seq_len(162) > 3, rh = rep(TRUE, 162))
  res <- corvel_surface(list(lh = X, rh = Y), list(lh = small, rh = small), mask = mask, threshold = 2.5, B = 60, seed = 1)
  expect_gt(nrow(res$table), 0L)
  for (format in c("gifti", "mgh")) {
    prefix <- file.path(dir, format)
    files <- write_surface_maps(res, prefix, format = format)
    expect_true(all(file.exists(files)))
    for (h in c("lh", "rh")) {
      own <- res$hemisphere == h
      tdp <- freesurferformats::read.fs.morph(files[[paste0(h, "_tdp")]])
      z <- freesurferformats::read.fs.morph(files[[paste0(h, "_z")]])
      clusters <- if (format == "gifti") freesurferformats::read.fs.annot.gii(files[[paste0(h, "_clusters")]])$label_codes else
        freesurferformats::read.fs.morph(files[[paste0(h, "_clusters")]])
      expect_length(tdp, 162L)
      want <- ifelse(is.na(res$labels[own]), 0, res$table$TDP[match(res$labels[own], res$table$cluster)])
      expect_equal(tdp[res$vertices[own]], want, tolerance = 1e-6)
      expect_equal(z[res$vertices[own]], res$stat[own], tolerance = 1e-6)
      expect_equal(as.integer(clusters[res$vertices[own]]), ifelse(is.na(res$labels[own]), 0L, res$labels[own]))
      if (h == "lh") expect_equal(c(tdp[1:3], z[1:3], clusters[1:3]), rep(0, 9))
    }
    expect_error(write_surface_maps(res, prefix, format = format), "exists; give overwrite = TRUE")
    expect_silent(write_surface_maps(res, prefix, format = format, overwrite = TRUE))
  }
  expect_named(files, c("lh_tdp", "lh_z", "lh_clusters", "rh_tdp", "rh_z", "rh_clusters"))
  # a folder in the place of the last map: nothing of the call is left
  prefix <- file.path(dir, "partial")
  dir.create(paste0(prefix, "_rh_clusters.label.gii"))
  before <- list.files(dir, all.files = TRUE, no.. = TRUE)
  expect_error(write_surface_maps(res, prefix, overwrite = TRUE), "a folder of that name exists")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), before)
})

test_that("the table prints within 80 columns and as a data frame", {
  X <- sphere_data(642L, 10L, which(sphere$vertices[, 3] > 30), shift = 2, seed = 10)
  res <- corvel_surface(X, sphere, threshold = 3, B = 60, seed = 1)
  lines <- capture.output(print(res))
  expect_true(all(nchar(lines) <= 80L))
  expect_match(lines[1], "10 subjects, 642 vertices in the mask", fixed = TRUE)
  expect_true(any(grepl("joined along mesh edges", lines, fixed = TRUE)))
  expect_true(any(grepl("^ +rest ", lines)))
  expect_identical(nrow(as.data.frame(res)), nrow(res$table) + 1L)
  expect_identical(as.data.frame(res, rest = FALSE), res$table)
  expect_output(print(summary(res)), "at least")
  wide <- capture.output(print(res, wide = TRUE))
  expect_true(any(grepl("effect_mean", wide)))
})

test_that("bad input stops with a message naming the file or the argument", {
  skip_if_not_installed("freesurferformats")
  skip_if_not_installed("gifti")
  dir <- scratch_dir()
  small <- icosphere(1L)  # 42 vertices
  X <- sphere_data(42L, 6L, seed = 11)
  curv <- function(name, values) {
    f <- file.path(dir, name)
    freesurferformats::write.fs.curv(f, values)
    f
  }
  a <- curv("a.thickness", X[1, ])
  b <- curv("b.thickness", X[2, ])
  short <- curv("c.thickness", X[3, 1:40])
  with_na <- curv("d.thickness", replace(X[4, ], 7, NA))
  mesh_file <- file.path(dir, "lh.white")
  freesurferformats::write.fs.surface(mesh_file, small$vertices, small$faces)
  text <- file.path(dir, "notes.txt")
  writeLines("not a mesh", text)
  zero <- list(vertices = small$vertices, faces = small$faces - 1L)
  beyond <- list(vertices = small$vertices, faces = rbind(small$faces, c(1L, 2L, 43L)))
  rows <- list(
    list(quote(corvel_surface(X[, 1:40], small)), "'surface' has 42 vertices but 'data' has 40 columns"),
    list(quote(corvel_surface(t(X), small)), "transposed"),
    list(quote(corvel_surface(c(a, b), icosphere(2L))), sprintf("has 162 vertices but the data file \"%s\" has 42", a)),
    list(quote(corvel_surface(X[, 1:40], mesh_file)), sprintf("'surface' file \"%s\" has 42 vertices but 'data' has 40 columns", mesh_file)),
    list(quote(corvel_surface(X, zero)), "0-based"),
    list(quote(corvel_surface(X, beyond)), "faces outside the vertices 1 to 42: face 81 is \\(1, 2, 43\\)"),
    list(quote(corvel_surface(c(a, b, short), small)), sprintf("file \"%s\" has 40 values but \"%s\" \\(the first file\\) has 42", short, a)),
    list(quote(corvel_surface(c(a, b), text)), sprintf("'surface' file \"%s\" is not a mesh", text)),
    list(quote(corvel_surface(c(a, b), a)), "mark of a FreeSurfer curv data file"),
    list(quote(corvel_surface(c(a, b), file.path(dir, "missing.white"))), "does not exist"),
    list(quote(corvel_surface(c(a, text), mesh_file)), sprintf("'data' file \"%s\" is not data per vertex", text)),
    list(quote(corvel_surface(c(a, with_na), mesh_file, mask = rep(TRUE, 42))), sprintf("the data file \"%s\" has NA, NaN or infinite values inside the mask \\(1 in all\\), the first at vertex 7", with_na)),
    list(quote(corvel_surface(replace(X, 3, NA), small, mask = rep(TRUE, 42))), "row 3 of 'data' has NA"),
    list(quote(corvel_surface(X, small, mask = c(NA, rep(TRUE, 41)))), "got NA at vertex 1"),
    list(quote(corvel_surface(list(lh = X), small)), "give 'surface' as a list with the same names"),
    list(quote(corvel_surface(X, list(lh = small))), "give 'data' as a list with the same names"),
    list(quote(corvel_surface(X, small, threshold = -1)), "'threshold' must be a single non-negative number"),
    list(quote(corvel_surface(X, small, B = 10)), "B"))
  for (row in rows) expect_error(suppressMessages(eval(row[[1]])), row[[2]], label = deparse(row[[1]]))
  # the same without the message for NA outside the mask: the default mask
  # leaves vertex 7 out and says so
  # (3 subjects have only 4 distinct sign flips, which B = 20 repeats)
  expect_message(res <- suppressWarnings(corvel_surface(c(a, b, with_na), mesh_file, threshold = 2, B = 20, seed = 1)), "leaves out 1 vertex with NA")
  expect_false(7L %in% res$vertices)
})

test_that("a design is tested through pvalues_lm(), and p_threshold sets the threshold", {
  small <- icosphere(2L)
  X <- sphere_data(162L, 10L, which(small$vertices[, 3] > 20), shift = 1.5, seed = 12)
  D <- cbind(1, rep(0:1, 5))
  res <- corvel_surface(X, small, design = D, coef = 2, p_threshold = 0.01, B = 40, seed = 1)
  expect_identical(res$fit$P, pvalues_lm(X, D, coef = 2, B = 40, seed = 1))
  expect_identical(res$settings$tested, "coefficient 2")
  expect_equal(res$settings$threshold, qnorm(0.005, lower.tail = FALSE))
  expect_equal(res$effect, as.vector(qr.coef(qr(D), X)[2, ]))
  expect_error(corvel_surface(X, small, design = D, B = 40), "needs 'coef'")
  expect_error(corvel_surface(X, small, coef = 2, B = 40), "need a 'design'")
})
