# Slices through a cluster, drawn with base graphics.

#' Plot the clusters of a brain cluster table
#'
#' Draws three orthogonal slices through the peak voxel of a cluster with
#' base graphics: the statistic z in grey, the clusters over it coloured by
#' their TDP (scale on the right), and cross-hairs at the peak. The slices
#' show the voxel grid as stored (axes i, j, k, 1-based), unflipped; the
#' images' orientation, such as "LAS", is noted below them.
#'
#' @param x A result of [corvel_brain()].
#' @param cluster The cluster to centre on: its number in the table (by
#'   default the largest). With no cluster at all, the slices go through the
#'   voxel of largest |z|.
#' @param ... Ignored.
#' @return `x`, invisibly.
#' @seealso [corvel_brain()], [brain_map()].
#' @importFrom graphics abline axis image layout mtext par plot.new plot.window rect
#' @importFrom grDevices colorRampPalette gray.colors
#' @export
plot.corvel_brain <- function(x, cluster = NULL, ...) {
  tab <- x$table
  if (!is.null(cluster) && !(is_count(cluster) && cluster %in% tab$cluster)) stop("'cluster' must be the number of a cluster of the table (", describe(tab$cluster), "); got ", describe(cluster), call. = FALSE)
  g <- x$geometry
  if (nrow(tab) > 0L) {
    row <- if (is.null(cluster)) 1L else match(cluster, tab$cluster)
    at <- c(tab$i[row], tab$j[row], tab$k[row])
    main <- sprintf("cluster %d: %d voxels, TD %d, TDP >= %.3f, peak z %.2f", tab$cluster[row], tab$size[row],
                    tab$TD[row], tab$TDP[row], tab$peak[row])
  } else {
    at <- as.vector(arrayInd(x$voxels[which.max(abs(x$stat))], g$dim))
    main <- "no cluster: slices through the largest |z|"
  }
  z <- array(NA_real_, g$dim)
  z[x$voxels] <- x$stat
  tdp <- array(NA_real_, g$dim)
  inside <- !is.na(x$labels)
  tdp[x$voxels[inside]] <- tab$TDP[match(x$labels[inside], tab$cluster)]
  zmax <- max(abs(x$stat), 1e-12)
  greys <- gray.colors(64, start = 0.05, end = 0.95)
  warm <- colorRampPalette(c("#FFF3A0", "#FDB44B", "#E8552D", "#A50F15"))(10)

  old <- par(no.readonly = TRUE)
  on.exit(par(old))
  layout(matrix(1:4, 1L), widths = c(1, 1, 1, 0.3))
  par(mar = c(3, 3, 2.5, 0.5), oma = c(1.5, 0, 2, 0), mgp = c(1.8, 0.5, 0))
  slice <- function(values, keep) {
    index <- list(seq_len(g$dim[1L]), seq_len(g$dim[2L]), seq_len(g$dim[3L]))
    index[[keep]] <- at[keep]
    matrix(do.call(`[`, c(list(values), index)), nrow = length(index[-keep][[1L]]))
  }
  panels <- list(list(keep = 3L, axes = c(1L, 2L), name = "axial"), list(keep = 2L, axes = c(1L, 3L), name = "coronal"),
                 list(keep = 1L, axes = c(2L, 3L), name = "sagittal"))
  letters_ijk <- c("i", "j", "k")
  for (p in panels) {
    a <- p$axes
    u <- seq_len(g$dim[a[1L]])
    v <- seq_len(g$dim[a[2L]])
    image(u, v, slice(z, p$keep), col = greys, zlim = c(-zmax, zmax), asp = g$pixdim[a[2L]] / g$pixdim[a[1L]],
          xlab = letters_ijk[a[1L]], ylab = letters_ijk[a[2L]], useRaster = FALSE,
          main = sprintf("%s, %s = %d", p$name, letters_ijk[p$keep], at[p$keep]), cex.main = 1)
    image(u, v, slice(tdp, p$keep), col = warm, breaks = seq(0, 1, length.out = 11L), add = TRUE)
    abline(v = at[a[1L]], h = at[a[2L]], col = "#3B8BD9", lty = 2)
  }
  plot.new()
  plot.window(xlim = c(0, 1), ylim = c(0, 1))
  rect(0.1, seq(0, 0.9, by = 0.1), 0.6, seq(0.1, 1, by = 0.1), col = warm, border = NA)
  axis(4, at = seq(0, 1, by = 0.2), pos = 0.6, las = 1, cex.axis = 0.8)
  mtext("TDP", side = 3, line = 0.5, cex = 0.8)
  mtext(main, outer = TRUE, side = 3, line = 0.3)
  note <- if (is.na(g$orientation)) "voxel grid as stored" else sprintf("voxel grid as stored, orientation %s", g$orientation)
  mtext(sprintf("%s; grey: z from %.1f to %.1f; dashed: the peak", note, -zmax, zmax), outer = TRUE, side = 1, line = 0.3, cex = 0.7)
  invisible(x)
}
