#!/usr/bin/env bash
# Installs the Debian packages that building and testing Corvel needs, and
# only those that are missing, then the R packages that Debian lacks (from
# the machine's configured CRAN repository, by name, into the default site
# library). Add new build or test requirements here.
#
# Usage: .ci/deps.sh [hardening|check]
#   hardening  also the tools of `make sanitize`, `make valgrind` and
#              `make fuzz`: clang with libFuzzer and its sanitizer runtimes,
#              valgrind, and gcc's AddressSanitizer and UBSan runtimes
#   check      also what `R CMD check --as-cran` (make check) needs: qpdf,
#              without which it warns that PDF sizes cannot be checked. No
#              TeX: the smallest texlive that builds R's PDF manual takes
#              about 170 MB installed, and with the font the manual asks for
#              (inconsolata, in texlive-fonts-extra) about 1.6 GB, for a
#              manual made of the Rd files that the check parses and renders
#              anyway; so make check runs with --no-manual. (That also skips
#              the HTML manual's validation, so tidy is not needed either.)
set -euo pipefail

packages=(
  r-base-dev
  r-cran-rcpp
  r-cran-rcpparmadillo
  r-cran-bh
  r-cran-testthat
  r-cran-rinside
  r-cran-roxygen2
  r-cran-knitr
  r-cran-rmarkdown
  r-cran-jsonlite  # the JSON sidecars of write_brain_results(); the report's figures (base64)
  r-bioc-gseabase  # suggested: corvel_sets() reads its GeneSetCollection
  r-bioc-limma  # suggested: tests compare the moderated t statistics with its eBayes()
  r-bioc-summarizedexperiment  # suggested: pvalues_*() read SummarizedExperiment objects
  r-bioc-biobase  # suggested: pvalues_*() read ExpressionSet objects
  pandoc
  r-cran-optparse  # suggested: the options of the corvel command (inst/bin)
  r-cran-png  # suggested: tests read back the pixels of drawn surfaces
  chromium  # tests render the HTML reports headless
  cmake
  libgtest-dev
)

check=(
  qpdf
)

hardening=(
  clang-14
  libclang-rt-14-dev
  valgrind
  libasan8
  libubsan1
)

case "${1:-}" in
  "") ;;
  hardening) packages+=("${hardening[@]}") ;;
  check) packages+=("${check[@]}") ;;
  *) echo "deps: unknown package group '$1' (known: hardening, check)" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done

# R packages Debian does not package, installed from CRAN when missing.
cran=(
  RNifti
  freesurferformats  # suggested: surface meshes and data per vertex (curv, MGH, GIfTI)
  gifti  # suggested: freesurferformats reads and writes GIfTI files with it
)

install_cran() {
  local p
  for p in "${cran[@]}"; do
    if Rscript -e "quit(status = if (requireNamespace('$p', quietly = TRUE)) 0 else 1)" >/dev/null 2>&1; then
      continue
    fi
    echo "deps: installing the R package $p from CRAN"
    Rscript -e "if (!requireNamespace('$p', quietly = TRUE)) install.packages('$p')"
    if ! Rscript -e "quit(status = if (requireNamespace('$p', quietly = TRUE)) 0 else 1)" >/dev/null 2>&1; then
      echo "deps: the R package $p did not install" >&2
      exit 1
    fi
  done
}

if [ "${#missing[@]}" -eq 0 ]; then
  echo "deps: all ${#packages[@]} packages present"
  install_cran
  exit 0
fi

echo "deps: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "deps: must run as root to install missing packages" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
install_cran
