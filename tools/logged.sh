#!/usr/bin/env bash
# Runs a command with its output in a log file, and shows the log only when
# the command fails: compiler lines are worth reading only then.
#
# Usage: tools/logged.sh LOG WHAT COMMAND [ARG...]
#   LOG   the file that receives the command's output (its folder is made)
#   WHAT  a few words for the line printed before the command runs
set -uo pipefail

log=$1 what=$2
shift 2
mkdir -p "$(dirname "$log")"
echo "$what (log: $log)"
if ! "$@" >"$log" 2>&1; then
  echo "---- $log ----" >&2
  cat "$log" >&2
  echo "---- failed: $what ----" >&2
  exit 1
fi
