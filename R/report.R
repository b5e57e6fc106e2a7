# A report that travels: one HTML file with the settings, the tables and
# the figures of a result, the figures drawn with base graphics into PNG
# files and embedded as base64 data, with inline styles and no script, so
# that it opens in any browser without R and without a network.

#' Write a self-contained HTML report of a result
#'
#' Writes one HTML file holding what a reader needs to judge a result
#' without R: the settings, the statement of [summary()], the tables and the
#' figures. Every figure is drawn with base graphics into a PNG image that
#' is embedded in the file; the styles are inline and there is no script,
#' font or image to fetch, so the file can be mailed, archived or opened
#' offline, and it prints.
#'
#' For a [corvel_brain()] result: the settings (the table's header as
#' [print.corvel_brain()] shows it, and the settings kept in the result),
#' the summary, the cluster table (the row `rest` last), the local maxima
#' and the atlas regions when the result has them, the montage of
#' [plot.corvel_brain()] and the slices through each of the 20 largest
#' clusters. For a [corvel_tdp_clusters()] result the same, with the TDP
#' level (of a fit: its table and its plot). For a [corvel_sets()] result,
#' the settings, the table and a figure of each set's TDP (the 40 sets of
#' highest TDP); for a [corvel_topk()] result, the settings, the table and
#' [plot.corvel_topk()]. For a [corvel_surface()] result (or its
#' [corvel_tdp_clusters()]): the settings (the table's header as
#' [print.corvel_surface()] shows it, the meshes and the settings kept in
#' the result), the summary, the cluster table (the row `rest` last), the
#' local maxima when the result has them, and [plot.corvel_surface()]: each
#' hemisphere's mesh in a lateral and a medial view, coloured by TDP.
#' Tables longer than 500 rows show their first 500, and say so.
#'
#' @param x A result of [corvel_brain()], [corvel_surface()],
#'   [corvel_tdp_clusters()], [corvel_sets()] or [corvel_topk()].
#' @param file Single string: the path of the HTML file to write (its
#'   directory must exist).
#' @param title `NULL` (the default) for a title naming the kind of
#'   result, or a single string.
#' @param overwrite `TRUE` to replace an existing `file`; `FALSE` (the
#'   default) refuses to.
#' @param dpi Single number from 50 to 600: the resolution of the figures'
#'   PNG images (150 by default). They are laid out at the same size whatever
#'   the resolution, which sets their sharpness and the size of the file
#'   only.
#' @param ... Passed to `plot()` for every figure of a brain result, such
#'   as `underlay`, or for the figure of a surface result, such as `views`.
#' @return `file`, invisibly.
#' @seealso [plot.corvel_brain()], [summary.corvel_brain()],
#'   [write_brain_maps()], [plot.corvel_surface()].
#' @examples
#' set.seed(1)
#' images <- array(rnorm(8 * 8 * 4 * 12), c(8, 8, 4, 12))
#' images[3:5, 3:5, 2:3, ] <- images[3:5, 3:5, 2:3, ] + 1.5
#' res <- corvel_brain(images, threshold = 2.5, B = 100, seed = 1)
#' report <- corvel_report(res, tempfile(fileext = ".html"), dpi = 72)
#' file.size(report)
#' @export
corvel_report <- function(x, file, title = NULL, overwrite = FALSE, dpi = 150, ...) {
  kinds <- c("corvel_brain", "corvel_surface", "corvel_tdp_clusters", "corvel_sets", "corvel_topk")
  if (!inherits(x, kinds)) stop("'x' must be a result of corvel_brain(), corvel_surface(), corvel_tdp_clusters(), corvel_sets() or corvel_topk(); got ", describe(x), call. = FALSE)
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) stop("'file' must be a single string, the path of the HTML file to write; got ", describe(file), call. = FALSE)
  if (!is.null(title) && (!is.character(title) || length(title) != 1L || is.na(title))) stop("'title' must be NULL or a single string; got ", describe(title), call. = FALSE)
  check_flag(overwrite, "overwrite")
  if (!is.numeric(dpi) || length(dpi) != 1L || !is.finite(dpi) || dpi < 50 || dpi > 600) stop("'dpi' must be a single number from 50 to 600; got ", describe(dpi), call. = FALSE)
  if (!dir.exists(dirname(file))) stop("the directory of 'file' does not exist: ", dirname(file), "; create it first", call. = FALSE)
  if (dir.exists(file)) stop("'file' is a directory: ", file, "; give the path of an HTML file in it", call. = FALSE)
  if (file.exists(file) && !overwrite) stop("'file' exists: ", file, "; pass overwrite = TRUE to replace it, or choose another path", call. = FALSE)

  draw <- function(expr, width, height, alt) figure_html(expr, width, height, alt, dpi)
  body <- if (inherits(x, "corvel_brain")) brain_report(x, draw, ...)
    else if (inherits(x, "corvel_surface")) surface_report(x, draw, ...)
    else if (inherits(x, "corvel_tdp_clusters")) graph_tdp_report(x, draw)
    else if (inherits(x, "corvel_topk")) topk_report(x, draw)
    else sets_report(x, draw)
  if (is.null(title)) title <- body$title
  page <- html_page(title, body$html)
  # the page is complete before the file is opened: a failed figure leaves
  # no partial file behind
  con <- base::file(file, open = "wb")
  on.exit(close(con))
  writeLines(enc2utf8(page), con, useBytes = TRUE)
  invisible(file)
}

# ---- The kinds of result ----

brain_report <- function(x, draw, ...) {
  tdp <- inherits(x, "corvel_tdp_clusters")
  tab <- x$table
  title <- if (tdp) sprintf("Corvel TDP clusters at level %s", format(x$settings$tdp)) else "Corvel brain clusters"
  shown <- utils::head(tab, report_rows)
  html <- c(
    section("Settings", c(header_list(brain_header(x, print.corvel_brain)), settings_table(brain_settings(x)))),
    section("Summary", paragraphs(summary(x)$statement)),
    section("Cluster table", c(html_table(brain_rows(rbind(shown, x$rest)), if (tdp) "No cluster reaches the level." else "No cluster."),
                               left_out(nrow(tab), report_rows, "The table shows the %d largest of the %d clusters; as.data.frame() of the result gives them all."))))
  if (!is.null(x$peaks) && nrow(shown) > 0L) {
    html <- c(html, section("Local maxima", c(
      paragraph(sprintf("Up to %d per cluster, at least %s %s apart; rank 1 is the cluster's peak. p: the voxel's observed p-value; i, j, k: its voxel, 1-based; x, y, z: its position.",
                        x$settings$peaks, format(x$settings$peak_distance), if (x$geometry$space == "voxel") "voxels" else "mm")),
      html_table(peak_rows(x$peaks[x$peaks$cluster %in% shown$cluster, , drop = FALSE]), "No local maximum."))))
  }
  if (!is.null(x$regions) && nrow(shown) > 0L) {
    html <- c(html, section("Atlas regions", c(
      paragraph("The atlas regions of each cluster (share of its voxels) with the TD of the cluster's voxels in the region, bounded on the same fit as the table."),
      html_table(region_rows(x$regions[x$regions$cluster %in% shown$cluster, , drop = FALSE]), "No region."))))
  }
  html <- c(html, section("Figures", c(
    draw(plot(x, type = "montage", ...), 8, montage_height(x), "axial slices through the peaks of the clusters"),
    cluster_figures(x, draw, ...))))
  list(title = title, html = html)
}

surface_report <- function(x, draw, ...) {
  tdp <- inherits(x, "corvel_tdp_clusters")
  tab <- x$table
  title <- if (tdp) sprintf("Corvel surface TDP clusters at level %s", format(x$settings$tdp)) else "Corvel surface clusters"
  shown <- utils::head(tab, report_rows)
  html <- c(
    section("Settings", c(header_list(brain_header(x, print.corvel_surface)), settings_table(surface_settings(x)))),
    section("Summary", paragraphs(summary(x)$statement)),
    section("Cluster table", c(html_table(surface_table_rows(rbind(shown, x$rest)), if (tdp) "No cluster reaches the level." else "No cluster."),
                               left_out(nrow(tab), report_rows, "The table shows the %d largest of the %d clusters; as.data.frame() of the result gives them all."))))
  if (!is.null(x$peaks) && nrow(shown) > 0L) {
    html <- c(html, section("Local maxima", c(
      paragraph(sprintf("Up to %d per cluster, at least %s mm apart; rank 1 is the cluster's peak. p: the vertex's observed p-value; hemisphere, vertex: the vertex, 1-based in its hemisphere's mesh; x, y, z: its position in mm.",
                        x$settings$peaks, format(x$settings$peak_distance))),
      html_table(peak_rows(x$peaks[x$peaks$cluster %in% shown$cluster, , drop = FALSE], c("hemisphere", "vertex")), "No local maximum."))))
  }
  html <- c(html, section("Figure", draw(plot(x, ...), 8, surface_figure_height(x, ...),
                                         "each hemisphere's mesh in lateral and medial views, the clusters coloured by TDP")))
  list(title = title, html = html)
}

# One figure of slices through each of the largest clusters.
cluster_figures <- function(x, draw, ...) {
  ids <- utils::head(x$table$cluster, report_figures)
  figures <- vapply(ids, function(id) {
    draw(plot(x, cluster = id, type = "slices", ...), 8, 2.9, sprintf("slices through the peak of cluster %d", id))
  }, "")
  c(figures, left_out(nrow(x$table), report_figures, "The figures show the %d largest of the %d clusters; plot(x, cluster = id) draws any of them."))
}

graph_tdp_report <- function(x, draw) {
  s <- x$settings
  settings <- list("TDP level" = x$tdp, hypotheses = x$fit$m, B = x$fit$B, family = s$family, delta = s$delta,
                   alpha = s$alpha, "test level" = s$level, budget = s$budget, patience = s$patience,
                   "supra-threshold clusters in the tree" = x$tree$clusters, searches = x$tree$searches)
  tab <- x$table
  rows <- utils::head(tab, report_rows)
  shown <- data.frame(cluster = rows$cluster, size = rows$size, TD = rows$TD, TDP = sprintf("%.3f", rows$TDP),
                      exact = rows$exact, threshold = format(signif(rows$threshold, 3)), quick = rows$quick,
                      stringsAsFactors = FALSE)
  html <- c(
    section("Settings", c(
      paragraph(sprintf("Connected sets of the %d hypotheses whose TDP bound reaches %s. TD: at least TD hypotheses of the cluster are active, with %s, for all clusters at once; TDP = TD / size. threshold: the largest observed p-value in the cluster; quick: its quick bound.",
                        x$fit$m, format(x$tdp), confidence_words(s$alpha, s$level, x$fit$B, s$family))),
      settings_table(settings))),
    section("Summary", paragraphs(summary(x)$statement)),
    section("Clusters", c(html_table(shown, "No cluster reaches the level."),
                          left_out(nrow(tab), report_rows, "The table shows the %d largest of the %d clusters; as.data.frame() of the result gives them all."))),
    section("Figure", draw(plot(x), 8, 4, "observed p-values of the hypotheses, the clusters' members coloured by TDP")))
  list(title = sprintf("Corvel TDP clusters at level %s", format(x$tdp)), html = html)
}

sets_report <- function(x, draw) {
  rows <- utils::head(as.data.frame(x), report_rows)
  shown <- data.frame(set = rows$set, size = rows$size, TD = rows$TD, TDP = blank_na(sprintf("%.3f", rows$TDP), rows$TDP),
                      TD_heuristic = rows$TD_heuristic, exact = rows$exact, stringsAsFactors = FALSE)
  if (!is.null(rows$dropped)) shown$dropped <- rows$dropped
  if (!is.null(rows$TD_up)) shown <- cbind(shown[, 1:4], TD_up = rows$TD_up, TD_down = rows$TD_down, shown[, -(1:4), drop = FALSE])
  html <- c(
    section("Settings", c(paragraphs(table_confidence(x, "sets")), settings_table(bounds_settings(x)))),
    section("Sets", c(
      paragraph(paste0("TD: at least TD hypotheses of the set are active; TDP = TD / size. TD_heuristic: the upper limit the search found for the exact bound (not a confidence bound); exact: TD is the exact closed-testing bound.",
                       if (!is.null(rows$TD_up)) " TD_up, TD_down: the TD of the set's hypotheses with a positive and with a negative statistic." else "")),
      html_table(shown, "No set."),
      left_out(nrow(x), report_rows, "The table shows the first %d of the %d sets, in the order of the result; the result holds them all."))),
    section("Figure", if (nrow(x) == 0L) paragraph("No set: nothing to draw.") else
      draw(plot_sets(x), 8, sets_figure_height(x), "the TDP bound of each set")))
  list(title = sprintf("Corvel bounds for %s", count_of(nrow(x), "set")), html = html)
}

topk_report <- function(x, draw) {
  rows <- utils::head(as.data.frame(x), report_rows)
  shown <- data.frame(k = rows$k, hypothesis = as.character(rows$hypothesis), p = format(signif(rows$p, 3)), TD = rows$TD,
                      TDP = sprintf("%.3f", rows$TDP), TD_heuristic = rows$TD_heuristic, exact = rows$exact,
                      completed = rows$completed, stringsAsFactors = FALSE)
  html <- c(
    section("Settings", c(paragraphs(table_confidence(x, "lists")), settings_table(bounds_settings(x)))),
    section("Top-k lists", c(
      paragraph("Row k bounds the list of the k smallest observed p-values; hypothesis: the one added at k, p: its observed p-value. TD: at least TD hypotheses of the list are active; TDP = TD / k."),
      html_table(shown, "No list."),
      left_out(nrow(x), report_rows, "The table shows the first %d of the %d lists; the result holds them all."))),
    section("Figure", draw(plot(x), 8, 4, "TD and TDP of the top-k lists against k")))
  list(title = sprintf("Corvel bounds for the top-k lists, k = 1 to %d", nrow(x)), html = html)
}

# ---- Content of the brain report ----

report_rows <- 500L
report_figures <- 20L

# The lines `printer` (the print method of a brain or surface result) shows
# above the table, continuation lines joined. With no cluster row shown,
# what follows the header is the blank line before the rest row, or the
# line counting the clusters left out.
brain_header <- function(x, printer) {
  lines <- utils::capture.output(printer(x, max_rows = 0L))
  end <- which(lines == "" | grepl("^ *[.][.][.]", lines))
  lines <- lines[seq_len(if (length(end) > 0L) end[1L] - 1L else length(lines))]
  continued <- grepl("^ {4,}", lines)
  items <- cumsum(!continued)
  vapply(split(trimws(lines), items), paste, "", collapse = " ", USE.NAMES = FALSE)
}

# The grid and the settings kept in the result, by name; a setting without
# a label of its own is shown under its name.
brain_settings <- function(x) {
  g <- x$geometry
  grid <- list(voxels = length(x$voxels), grid = paste(g$dim, collapse = " x "),
               "voxel size" = paste(format(g$pixdim, digits = 3), collapse = " x "), positions = g$space,
               orientation = g$orientation, seconds = sum(x$seconds %||% 0))
  c(grid, kept_settings(x$settings, x$tree))
}

# The meshes and the settings kept in a surface result; the least cluster
# size counts vertices.
surface_settings <- function(x) {
  mesh <- list(vertices = length(x$vertices), meshes = mesh_words(x), positions = "the meshes' coordinates, in mm",
               seconds = sum(x$seconds %||% 0))
  s <- x$settings
  names(s)[names(s) == "min_size"] <- "least cluster size (vertices)"
  c(mesh, kept_settings(s, x$tree))
}

# The settings of a result as the report lists them, and those of its tree
# of clusters when it has one.
kept_settings <- function(s, tree) {
  s$statistic <- NULL
  if (is.logical(s$design)) s$design <- if (isTRUE(s$design)) "a linear model" else "none: sign flips"
  tree <- if (is.null(tree)) NULL else list("supra-threshold clusters in the tree" = tree$clusters, searches = tree$searches)
  c(s, tree)
}

bounds_settings <- function(x) {
  keep <- c("family", "delta", "alpha", "level", "B", "budget", "search", "patience")
  out <- lapply(keep, function(a) attr(x, a))
  names(out) <- keep
  out
}

table_confidence <- function(x, what) {
  lines <- utils::capture.output(print_table_confidence(x, what))
  lines[nzchar(lines)]
}

# The cluster table's rows as print() rounds them, the rest row named.
brain_rows <- function(rows) {
  out <- data.frame(cluster = ifelse(is.na(rows$cluster), "rest", as.character(rows$cluster)), size = rows$size,
                    TD = rows$TD, TDP = sprintf("%.3f", rows$TDP), exact = rows$exact,
                    peak = blank_na(sprintf("%.2f", rows$peak), rows$peak), stringsAsFactors = FALSE)
  for (col in c("i", "j", "k")) out[[col]] <- blank_na(as.character(rows[[col]]), rows[[col]])
  for (col in c("x", "y", "z", "cog_x", "cog_y", "cog_z")) out[[col]] <- blank_na(sprintf("%.1f", rows[[col]]), rows[[col]])
  for (col in intersect(c("effect_mean", "effect_max"), names(rows))) out[[col]] <- blank_na(format(signif(rows[[col]], 3)), rows[[col]])
  out
}

# The local maxima as print() rounds them, `place` the columns naming
# their voxel (i, j, k) or vertex (hemisphere, vertex); the position's z
# column is "z " apart from the statistic's.
peak_rows <- function(peaks, place = c("i", "j", "k")) {
  out <- data.frame(cluster = peaks$cluster, rank = peaks$rank, z = sprintf("%.2f", peaks$peak),
                    p = format(signif(peaks$p, 3)), stringsAsFactors = FALSE)
  for (col in place) out[[col]] <- peaks[[col]]
  out$x <- sprintf("%.1f", peaks$x)
  out$y <- sprintf("%.1f", peaks$y)
  out[["z "]] <- sprintf("%.1f", peaks$z)
  if (!is.null(peaks$region)) out$region <- ifelse(is.na(peaks$region), "no region", peaks$region)
  out
}

# The rows of a surface cluster table as print() rounds them, the rest row
# named.
surface_table_rows <- function(rows) {
  out <- data.frame(cluster = ifelse(is.na(rows$cluster), "rest", as.character(rows$cluster)),
                    hemisphere = ifelse(is.na(rows$hemisphere), "", rows$hemisphere), size = rows$size,
                    area = sprintf("%.1f", rows$area), TD = rows$TD, TDP = sprintf("%.3f", rows$TDP), exact = rows$exact,
                    peak = blank_na(sprintf("%.2f", rows$peak), rows$peak),
                    vertex = blank_na(as.character(rows$vertex), rows$vertex), stringsAsFactors = FALSE)
  for (col in c("x", "y", "z")) out[[col]] <- blank_na(sprintf("%.1f", rows[[col]]), rows[[col]])
  if (!is.null(rows$region)) out$region <- ifelse(is.na(rows$region), "", rows$region)
  for (col in c("effect_mean", "effect_max")) out[[col]] <- blank_na(format(signif(rows[[col]], 3)), rows[[col]])
  out
}

# The height of plot.corvel_surface()'s figure 8 inches wide: one column
# per hemisphere (for a single mesh, up to two views side by side) beside a
# colour bar of 3.2 cm, each panel as tall as the meshes' extent in its
# view makes it for its width, plus the margins the plot gives it (in
# lines of 0.2 inches).
surface_figure_height <- function(x, views = c("lateral", "medial"), hemispheres = names(x$surface), ...) {
  hemis <- length(hemispheres)
  columns <- if (hemis > 1L) hemis else ceiling(sqrt(length(views)))
  rows <- if (hemis > 1L) length(views) else ceiling(length(views) / columns)
  width <- (8 - 3.2 / 2.54) / columns - 0.2 * 0.8
  aspect <- max(vapply(views, function(v) {
    camera <- surface_cameras[[v]]
    up <- which(camera$up != 0)
    across <- setdiff(1:3, c(up, which(camera$toward != 0)))
    max(vapply(x$surface[hemispheres], function(m) {
      extent <- apply(m$vertices, 2L, function(p) diff(range(p)))
      if (extent[across] > 0) extent[up] / extent[across] else 1
    }, 1))
  }, 1))
  min(12, max(2.5, rows * (width * aspect + 0.2 * 2) + 0.2 * 3.5))
}

region_rows <- function(regions) {
  data.frame(cluster = regions$cluster, region = ifelse(is.na(regions$region), "no region", regions$region),
             label = regions$label, voxels = regions$voxels, share = sprintf("%.1f%%", 100 * regions$share),
             TD = regions$TD, stringsAsFactors = FALSE)
}

# The height of a montage 8 inches wide: n axial panels in ceiling(sqrt(n))
# columns beside a colour bar of 3.2 cm, each panel's plot as tall as the
# slice's extent makes it for its width, plus the margins plot.corvel_brain()
# gives it (in lines of 0.2 inches: narrower ones beyond two rows).
montage_height <- function(x) {
  g <- x$geometry
  tab <- x$table
  view <- world_axes(g)
  axial <- view$voxel_axis[3L]
  n <- if (nrow(tab) > 0L) min(length(unique(tab[[c("i", "j", "k")[axial]]])), montage_slices) else 1L
  columns <- ceiling(sqrt(n))
  rows <- ceiling(n / columns)
  extent <- abs(g$pixdim[1:3]) * g$dim
  aspect <- extent[view$voxel_axis[2L]] / extent[view$voxel_axis[1L]]
  small <- rows > 2L
  width <- (8 - 3.2 / 2.54) / columns - 0.2 * (if (small) 3.3 else 4.2)
  height <- rows * (width * aspect + 0.2 * (if (small) 4 else 5) + 0.1) + 0.2 * 3.5
  min(14, max(2.5, height))
}

# ---- The figure of a sets result ----

sets_figure_most <- 40L

# Horizontal bars of the TDP bound of each set (the sets of highest TDP,
# then largest TD, at most sets_figure_most), each labelled TD / size.
plot_sets <- function(x) {
  rows <- as.data.frame(x)
  rows$TDP[is.na(rows$TDP)] <- 0
  shown <- utils::head(rows[order(-rows$TDP, -rows$TD, seq_len(nrow(rows))), , drop = FALSE], sets_figure_most)
  shown <- shown[rev(seq_len(nrow(shown))), , drop = FALSE]
  names <- ifelse(nchar(shown$set) > 40L, paste0(substr(shown$set, 1L, 38L), "..."), shown$set)
  stopped <- !shown$exact
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  # the left margin fits the longest name shown
  left <- min(20, 1 + max(graphics::strwidth(names, units = "inches", cex = 0.8)) / graphics::par("csi"))
  graphics::par(mar = c(if (any(stopped)) 5 else 4, left, 4.2, 5))
  n <- nrow(shown)
  graphics::plot.new()
  graphics::plot.window(xlim = c(0, 1), ylim = c(0.4, n + 0.6), xaxs = "i", yaxs = "i")
  graphics::abline(v = seq(0, 1, by = 0.2), col = "grey88")
  graphics::rect(0, seq_len(n) - 0.38, shown$TDP, seq_len(n) + 0.38, col = ifelse(stopped, "#9ECAE1", "#2171B5"), border = NA)
  graphics::axis(1, at = seq(0, 1, by = 0.2), cex.axis = 0.8)
  graphics::axis(2, at = seq_len(n), labels = names, las = 1, tick = FALSE, cex.axis = 0.8, line = -0.5)
  graphics::box()
  graphics::mtext("TD / size", side = 3, line = 0.3, at = 1.02, adj = 0, cex = 0.75, font = 2)
  graphics::mtext(sprintf("%d / %d", shown$TD, shown$size), side = 4, line = 0.5, at = seq_len(n), las = 1, adj = 0, cex = 0.75)
  graphics::mtext("TDP (lower bound)", side = 1, line = 2.4, cex = 0.85)
  if (any(stopped)) graphics::mtext("light bars: the search stopped early; the bound is valid but may be below the exact bound",
                                    side = 1, line = 3.6, cex = 0.7)
  which <- if (nrow(rows) > n) sprintf("the %d sets of highest TDP, of %d", n, nrow(rows)) else count_of(n, "set")
  graphics::mtext(sprintf("TDP bound of %s", which), side = 3, line = 2.4, font = 2)
  confidence <- if (is.null(attr(x, "alpha")) || is.null(attr(x, "level")) || is.null(attr(x, "B"))) "" else
    confidence_words(attr(x, "alpha"), attr(x, "level"), attr(x, "B"), attr(x, "family") %||% "")
  graphics::mtext(confidence, side = 3, line = 1.3, cex = 0.75)
}

sets_figure_height <- function(x) min(11, 1.7 + 0.24 * min(nrow(x), sets_figure_most))

# ---- HTML ----

`%||%` <- function(x, default) if (is.null(x)) default else x

# Text made safe for HTML: the markup characters and both quotes escaped.
html_escape <- function(x) {
  x <- gsub("&", "&amp;", x, fixed = TRUE)
  x <- gsub("<", "&lt;", x, fixed = TRUE)
  x <- gsub(">", "&gt;", x, fixed = TRUE)
  x <- gsub("\"", "&quot;", x, fixed = TRUE)
  gsub("'", "&#39;", x, fixed = TRUE)
}

section <- function(heading, content) c(sprintf("<h2>%s</h2>", html_escape(heading)), content)

paragraph <- function(text) sprintf("<p>%s</p>", html_escape(text))

paragraphs <- function(lines) if (length(lines) == 0L) character(0) else paragraph(lines)

# The sentence under a table or a list of figures cut at `most` of `n`,
# `sentence` a format taking the two numbers.
left_out <- function(n, most, sentence) {
  if (n <= most) return(character(0))
  sprintf("<p class=\"note\">%s</p>", html_escape(sprintf(sentence, most, n)))
}

# The header lines of print(), each "name: text" with the name in bold.
header_list <- function(lines) {
  named <- regmatches(lines, regexec("^([A-Za-z_ ,]+): (.*)$", lines))
  items <- vapply(seq_along(lines), function(r) {
    m <- named[[r]]
    if (r == 1L || length(m) == 0L) return(html_escape(lines[r]))
    sprintf("<b>%s</b>: %s", html_escape(m[2L]), html_escape(m[3L]))
  }, "")
  c(sprintf("<p>%s</p>", items[1L]), if (length(items) > 1L) c("<ul>", sprintf("<li>%s</li>", items[-1L]), "</ul>"))
}

# A two-column table of named settings. Scalars and short vectors are
# shown as values; a list is shown element by element under its name; a
# matrix or data frame by its size and column names; NULL and NA are left
# out.
settings_table <- function(settings) {
  rows <- setting_rows(settings)
  if (length(rows) == 0L) return(character(0))
  c("<table class=\"settings\">",
    sprintf("<tr><th scope=\"row\">%s</th><td>%s</td></tr>", html_escape(names(rows)), html_escape(unname(rows))),
    "</table>")
}

setting_rows <- function(settings, prefix = "") {
  out <- character(0)
  for (name in names(settings)) {
    value <- settings[[name]]
    label <- paste0(prefix, setting_label(name))
    if (is.null(value)) next
    if (is.list(value) && !is.data.frame(value)) {
      out <- c(out, setting_rows(value, paste0(label, ": ")))
      next
    }
    shown <- setting_value(value)
    if (!is.na(shown)) out[[label]] <- shown
  }
  out
}

setting_value <- function(value) {
  if (is.matrix(value) || is.data.frame(value)) {
    columns <- colnames(value)
    return(sprintf("%d x %d %s%s", nrow(value), ncol(value), if (is.data.frame(value)) "data frame" else "matrix",
                   if (is.null(columns)) "" else paste0(", columns ", paste(columns, collapse = ", "))))
  }
  if (!is.atomic(value)) return(paste0("an object of class ", class(value)[1L]))
  if (length(value) == 0L || all(is.na(value))) return(NA_character_)
  text <- if (is.numeric(value)) format(value, digits = 6) else as.character(value)
  if (length(text) > 12L) return(paste0(paste(text[1:12], collapse = ", "), ", ... (", length(text), " values)"))
  paste(text, collapse = ", ")
}

setting_labels <- c(n = "subjects", df = "degrees of freedom", B = "B (rows of P)", seed = "seed", level = "test level",
                    threshold = "threshold (z)", p_threshold = "threshold (p)", connectivity = "connectivity",
                    min_size = "least cluster size (voxels)", alternative = "alternative", split_signs = "signs apart",
                    clusters_given = "clusters given as labels", design = "design", peaks = "local maxima per cluster",
                    peak_distance = "least distance between local maxima", tdp = "TDP level", delta = "delta",
                    alpha = "alpha", family = "family", budget = "budget (iterations per search)",
                    search = "search", patience = "patience", seconds = "seconds (all stages)")

setting_label <- function(name) if (name %in% names(setting_labels)) setting_labels[[name]] else name

# A table of a data frame of text and numbers, numbers right-aligned;
# the sentence `empty` in place of a table without rows.
html_table <- function(df, empty) {
  if (nrow(df) == 0L) return(paragraph(empty))
  numeric <- vapply(df, function(col) is.numeric(col) || all(grepl("^ *-?[0-9.e+-]*%?$", col) | col == "rest"), NA)
  cells <- vapply(df, function(col) html_escape(ifelse(is.na(col), "", as.character(col))), character(nrow(df)))
  if (!is.matrix(cells)) cells <- matrix(cells, nrow = 1L)
  align <- ifelse(numeric, " class=\"num\"", "")
  head <- paste0("<tr>", paste0(sprintf("<th%s>", align), html_escape(names(df)), "</th>", collapse = ""), "</tr>")
  body <- apply(cells, 1L, function(row) paste0("<tr>", paste0(sprintf("<td%s>", align), row, "</td>", collapse = ""), "</tr>"))
  c("<div class=\"wide\"><table class=\"data\">", "<thead>", head, "</thead>", "<tbody>", body, "</tbody>", "</table></div>")
}

# A figure drawn by `expr` into a PNG of `width` x `height` inches at
# `dpi`, as an <img> holding the image's bytes, laid out at 120 pixels per
# inch of the drawn size: the plots' small axis labels stay readable on a
# screen, and a page of 8-inch figures fills the report's 960 pixels.
figure_html <- function(expr, width, height, alt, dpi) {
  png_file <- tempfile(fileext = ".png")
  on.exit(unlink(png_file))
  grDevices::png(png_file, width = width, height = height, units = "in", res = dpi)
  tryCatch(force(expr), finally = grDevices::dev.off())
  bytes <- readBin(png_file, "raw", file.size(png_file))
  sprintf("<figure><img src=\"data:image/png;base64,%s\" alt=\"%s\" style=\"width: 100%%; max-width: %dpx\"></figure>",
          jsonlite::base64_enc(bytes), html_escape(alt), as.integer(round(120 * width)))
}

html_page <- function(title, body) {
  made <- sprintf("Made by Corvel %s on %s.", as.character(utils::packageVersion("Corvel")), format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"))
  c("<!DOCTYPE html>",
    "<html lang=\"en\">",
    "<head>",
    "<meta charset=\"utf-8\">",
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
    sprintf("<title>%s</title>", html_escape(title)),
    "<style>", report_css, "</style>",
    "</head>",
    "<body>",
    sprintf("<h1>%s</h1>", html_escape(title)),
    sprintf("<p class=\"made\">%s</p>", html_escape(made)),
    body,
    "</body>",
    "</html>")
}

report_css <- c(
  "body { font-family: 'DejaVu Sans', Helvetica, Arial, sans-serif; font-size: 15px; line-height: 1.45; color: #1a1a1a; max-width: 1000px; margin: 2em auto; padding: 0 1em; }",
  "h1 { font-size: 1.6em; margin-bottom: 0.2em; }",
  "h2 { font-size: 1.25em; border-bottom: 1px solid #ccc; padding-bottom: 0.2em; margin-top: 1.6em; }",
  "p.made { color: #555; margin-top: 0; }",
  "p.note { color: #555; font-style: italic; }",
  "ul { padding-left: 1.4em; }",
  "div.wide { overflow-x: auto; }",
  "table { border-collapse: collapse; margin: 0.6em 0; }",
  "table.data { font-size: 13px; font-variant-numeric: tabular-nums; }",
  "table.data th, table.data td { padding: 0.2em 0.6em; border-bottom: 1px solid #e2e2e2; white-space: nowrap; }",
  "table.data th { background: #f0f0f0; border-bottom: 2px solid #bbb; text-align: left; }",
  "table.data tbody tr:nth-child(even) { background: #fafafa; }",
  ".num { text-align: right; }",
  "table.data th.num { text-align: right; }",
  "table.settings th { text-align: left; font-weight: normal; color: #444; padding: 0.1em 1.2em 0.1em 0; vertical-align: top; }",
  "table.settings td { padding: 0.1em 0; }",
  "figure { margin: 1em 0; }",
  "img { display: block; height: auto; }",
  "@media print { body { max-width: none; margin: 0; font-size: 11pt; } figure, table.data tr { page-break-inside: avoid; } h2 { page-break-after: avoid; } div.wide { overflow: visible; } }")
