# Rows of P filled on the workers of a parallel cluster. The draws of every
# batch are made on the calling process, in the order one process makes
# them, and a round sends one batch to each worker: P is the same for any
# number of workers, and the same as without them.

# The workers a pvalues function is given: NULL for none, a cluster of the
# parallel package (makePSOCKcluster() over local processes or SSH hosts,
# makeForkCluster(), or an MPI cluster with the same interface), or a whole
# number of local R processes started for the call and stopped after it.
# A list with the cluster and whether this call started it.
check_workers <- function(workers) {
  if (is.null(workers)) return(NULL)
  if (inherits(workers, "cluster")) {
    if (length(workers) < 1L) stop("'workers' is a cluster without workers", call. = FALSE)
    return(list(cluster = workers, own = FALSE))
  }
  if (!is.numeric(workers) || length(workers) != 1L || is.na(workers) || workers != floor(workers) || workers < 1)
    stop("'workers' must be NULL, a cluster made by the parallel package (such as parallel::makePSOCKcluster(3)), or a whole number of local worker processes; got ", describe(workers), call. = FALSE)
  list(cluster = NULL, own = TRUE, count = as.integer(workers))
}

# Starts the local workers of check_workers() when the call owns them. The
# workers look for the package where this process found it.
start_workers <- function(workers) {
  if (is.null(workers) || !workers$own || !is.null(workers$cluster)) return(workers)
  workers$cluster <- parallel::makePSOCKcluster(workers$count)
  parallel::clusterCall(workers$cluster, function(paths) invisible(.libPaths(paths)), .libPaths())
  workers
}

stop_workers <- function(workers) {
  if (!is.null(workers) && workers$own && !is.null(workers$cluster)) try(parallel::stopCluster(workers$cluster), silent = TRUE)
}

# What each worker keeps for one fill, under the key of the call.
worker_state <- new.env(parent = emptyenv())

worker_setup <- function(key, model, alternative, statistic, threads) {
  worker_state[[key]] <- list(fill = row_filler(model, alternative, statistic, threads), m = ncol(model$E))
  TRUE
}

worker_rows <- function(draws, key) {
  state <- worker_state[[key]]
  if (is.null(state)) stop("this worker holds no model for the rows: it was restarted during the fill")
  block <- .corvel_new_P(ncol(draws), state$m, NULL)
  state$fill(block, 0L, draws)
  block
}

worker_forget <- function(key) {
  if (exists(key, envir = worker_state, inherits = FALSE)) rm(list = key, envir = worker_state)
  TRUE
}

# The fills of fill_P() for a round of batches on the workers: the model is
# sent to every worker once (the functions sent are the package's own, which
# travel by name, not with the data of the calling frame), then each round sends one batch of draws to
# each worker and takes back the rows, handed to the sink in order.
# `done()` lets the workers forget the model. A worker that stops or fails
# ends the fill with an error that says what to do; the calling process
# stays as it was.
worker_fills <- function(workers, model, alternative, statistic, threads) {
  cl <- workers$cluster
  # The key is not drawn at random: the random stream makes the draws.
  fills_made$count <- fills_made$count + 1L
  key <- sprintf("fill-%d-%d", Sys.getpid(), fills_made$count)
  on_workers(sprintf("receiving the model of the data (%d variables)", ncol(model$E)),
             parallel::clusterCall(cl, worker_setup, key, model, alternative, statistic, threads))
  list(
    fill = function(draws, rows) {
      blocks <- on_workers(sprintf("filling rows %d to %d of P", rows[1L], rows[2L]),
                           parallel::clusterApply(cl[seq_along(draws)], draws, worker_rows, key))
      lapply(blocks, function(block) function(P, row0) .corvel_put_rows(P, row0, block))
    },
    done = function() try(parallel::clusterCall(cl, worker_forget, key), silent = TRUE)
  )
}

fills_made <- new.env(parent = emptyenv())
fills_made$count <- 0L

on_workers <- function(what, expr) {
  tryCatch(expr, error = function(e) {
    stop(sprintf("the workers failed while %s: %s\nA worker that stopped cannot be used again: stop the cluster with parallel::stopCluster() and make another; check that each worker has this version of Corvel installed (packageVersion(\"Corvel\") %s).",
                 what, conditionMessage(e), format(utils::packageVersion("Corvel"))), call. = FALSE)
  })
}

# Runs fill(sink, workers): the rows go to a P file at `backing`, or to a
# matrix, and the workers asked for are started around the call (and
# stopped after it when the call started them). Starting workers takes a
# port at random, so the session's random stream is put back as it was:
# the copies drawn are the same with workers as without.
with_rows_out <- function(backing, workers, fill) {
  if (!is.null(backing) && (!is.character(backing) || length(backing) != 1L || is.na(backing) || !nzchar(backing)))
    stop("'backing' must be NULL or the path of the file to write P to; got ", describe(backing), call. = FALSE)
  workers <- check_workers(workers)
  if (!is.null(workers) && workers$own) workers <- with_random_stream_kept(start_workers(workers))
  on.exit(stop_workers(workers))
  fill(if (is.null(backing)) matrix_sink() else pfile_sink(backing), workers)
}

# Evaluates expr and puts the session's random stream back as it was
# (.Random.seed restored, or removed again if there was none).
with_random_stream_kept <- function(expr) {
  env <- globalenv()
  had_seed <- exists(".Random.seed", envir = env, inherits = FALSE)
  if (had_seed) saved <- get(".Random.seed", envir = env, inherits = FALSE)
  on.exit(if (had_seed) assign(".Random.seed", saved, envir = env)
          else if (exists(".Random.seed", envir = env, inherits = FALSE)) rm(".Random.seed", envir = env))
  expr
}
