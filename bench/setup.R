# What every benchmark script starts with: its arguments (--quick, --lib DIR
# and the script's own), Corvel loaded from the library they name, and the
# time and peak resident memory of one evaluation.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  i <- match(name, args)
  if (is.na(i)) default else args[i + 1L]
}
quick <- "--quick" %in% args
lib <- normalizePath(opt("--lib", "build/lib"))
suppressPackageStartupMessages(library(Corvel, lib.loc = lib))

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

# Seconds of one evaluation, and the peak resident memory it added (bytes),
# measured from the resident size just before it.
measure <- function(expr) {
  expr <- substitute(expr)
  invisible(gc())
  rss <- status_kb("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  started <- proc.time()[["elapsed"]]
  value <- eval(expr, parent.frame())
  list(seconds = proc.time()[["elapsed"]] - started,
       peak = (status_kb("VmHWM") - rss) * 1024, value = value)
}
