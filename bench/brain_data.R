# Brain-like images for the imaging benchmarks: a grid, an ellipsoid mask of
# exactly m voxels, five blobs of signal, smoothed noise.

# A 5-voxel moving average along each axis of a 3D array, zero-padded.
smooth_axis <- function(v, axis) {
  d <- dim(v)
  perm <- c(axis, setdiff(1:3, axis))
  w <- aperm(v, perm)
  len <- dim(w)[1L]
  flat <- matrix(w, len)
  padded <- rbind(matrix(0, 2L, ncol(flat)), flat, matrix(0, 2L, ncol(flat)))
  out <- padded[1:len, , drop = FALSE]
  for (s in 1:4) out <- out + padded[s + 1:len, , drop = FALSE]
  aperm(array(out / 5, dim(w)), order(perm))
}
smooth3 <- function(v) smooth_axis(smooth_axis(smooth_axis(v, 1L), 2L), 3L)

# The grid, the ellipsoid mask of exactly m voxels, five blobs of signal.
brain_grid <- function(m) {
  scale <- (m / 2e5)^(1 / 3)
  d <- as.integer(ceiling(c(72, 86, 72) * scale))
  centre <- (d + 1) / 2
  radii <- c(36, 43, 36) * scale
  ijk <- arrayInd(seq_len(prod(d)), d)
  distance <- rowSums(sweep(sweep(ijk, 2L, centre), 2L, radii, `/`)^2)
  mask <- array(FALSE, d)
  mask[order(distance)[seq_len(m)]] <- TRUE
  offsets <- rbind(c(-0.4, -0.3, 0), c(0.35, -0.3, 0.1), c(0, 0.4, -0.2), c(-0.2, 0.1, 0.4), c(0.3, 0.3, -0.4))
  widths <- c(6, 5, 4, 3, 2.5) * scale
  signal <- array(0, d)
  for (b in seq_len(nrow(offsets))) {
    at <- centre + offsets[b, ] * radii
    r2 <- rowSums(sweep(ijk, 2L, at)^2)
    signal[r2 <= widths[b]^2] <- 0.9
  }
  list(dim = d, mask = mask, signal = signal * mask)
}

# n subjects' images over the grid (an sform with 2-mm voxels), seed 1.
brain_images <- function(grid, n) {
  d <- grid$dim
  set.seed(1)
  noise_sd <- NULL
  images <- array(0, c(d, n))
  for (s in seq_len(n)) {
    v <- smooth3(array(stats::rnorm(prod(d)), d))
    if (is.null(noise_sd)) noise_sd <- stats::sd(v[grid$mask])
    images[, , , s] <- (v / noise_sd + grid$signal) * grid$mask
  }
  images <- RNifti::asNifti(images)
  RNifti::pixdim(images) <- c(2, 2, 2, 1)
  RNifti::sform(images) <- structure(rbind(c(-2, 0, 0, d[1]), c(0, 2, 0, -d[2]), c(0, 0, 2, -d[3]), c(0, 0, 0, 1)), code = 4L)
  images
}
