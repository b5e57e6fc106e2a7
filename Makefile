# Corvel: build, install and test targets.
#
#   make deps     install the Debian packages needed to build and test (root)
#   make install  build the source package (without its vignette) and install
#                 it into build/lib (never into the system library), and link
#                 its command as build/bin/corvel; the compiler's output goes
#                 to build/logs/, shown only on failure
#   make vignette install, then the vignette rendered with the installed
#                 package into build/doc/corvel.html
#   make test     deps + install, then the C++ and R test suites; the last
#                 line printed is "N passed, N failed"
#   make demo     deps + install, then a small worked example that prints a table
#                 of bounds, and a small image study (NIfTI files written and
#                 read back) that prints a cluster table and its TDP
#                 clusters
#   make bench    deps + install, then the C++ core benchmark (bench/cpp) and
#                 the corvel() grid (bench/corvel.R), many sets from one
#                 setup (bench/sets.R), the plain against the sharper
#                 search (bench/certify.R), P from data (bench/pvalues.R),
#                 moderated against plain t statistics (bench/moderated.R),
#                 brain images to a cluster table (bench/brain.R), TDP
#                 clusters of brain images (bench/tdp_clusters.R), surface
#                 maps of two hemispheres to a cluster table, its TDP
#                 clusters, plot and peak memory (bench/surface.R), compact
#                 fits: brain images at B = 10^4 in single precision, peak
#                 memory per entry of P, the fit against the p-values and
#                 the bounds' changes (bench/compact.R), regions
#                 along the genome at 8.5 x 10^5 sites (bench/genome.R), the
#                 families' error rates under the null and their cost
#                 (bench/families.R), thousands of gene sets
#                 (bench/genesets.R), gene sets by name against the same
#                 sets by column number (bench/set_names.R), the kept
#                 slow searches of
#                 ../shared/repro (bench/repro.R), how soon long calls
#                 stop on an interrupt (bench/interrupts.R), and "beta" sets
#                 on 2 threads against 1 and the top-k lists against the
#                 same sets (bench/set_search.R), and P made on worker
#                 processes and written to a file (bench/workers.R);
#                 prints tables of ratios
#                 and timings
#                 (about 70 minutes)
#   make bench-quick  the same on a small subset (a few minutes)
#   make check    check deps (qpdf), then R CMD check --as-cran
#                 --no-manual, offline, of the source package built with its
#                 vignette (build/check/); no PDF manual, for want of TeX
#   make sanitize hardening deps + tarball, then the C++ tests and the testthat
#                 suite built with gcc's AddressSanitizer and UBSan
#   make valgrind hardening deps + install, then the testthat suite and the
#                 C++ tests under valgrind
#   make fuzz     hardening deps, then the libFuzzer target for
#                 FUZZ_SECONDS seconds (default 600) from tests/fuzz/corpus
#   make clean    remove build/ and compiled objects in src/

SHELL := /bin/bash
BUILD := build
LIB := $(BUILD)/lib
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
LOGS := $(BUILD)/logs
LOGGED := bash tools/logged.sh
# The tarball that install, test, demo and sanitize use carries the vignette's
# source without building it: building it would install and compile the
# package once more. make check builds its own tarball, vignette and all.
TARBALL := $(BUILD)/Corvel_$(VERSION).tar.gz
CHECK_TARBALL := $(BUILD)/check/Corvel_$(VERSION).tar.gz
PKG_SOURCES := DESCRIPTION NAMESPACE .Rbuildignore \
	$(wildcard R/*.R src/*.cpp src/*.h src/Makevars* man/*.Rd data/* vignettes/*) \
	$(shell find inst -type f 2>/dev/null)

.PHONY: test demo deps deps-check install vignette check clean bench bench-quick bench-cpp deps-hardening sanitize valgrind fuzz

test: deps install
	bash tests/run-all.sh $(LIB) $(BUILD)

demo: deps install
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript tools/demo.R

deps:
	bash .ci/deps.sh

install: deps $(LIB)/Corvel/DESCRIPTION $(BUILD)/bin/corvel

# The command installed with the package, linked where a shell finds it
# after `export PATH="$PWD/build/bin:$PATH"`.
$(BUILD)/bin/corvel: $(LIB)/Corvel/DESCRIPTION
	mkdir -p $(BUILD)/bin
	ln -sf ../lib/Corvel/bin/corvel $@

# Building the tarball first keeps objects out of src/ and installs exactly
# what .Rbuildignore lets ship.
$(TARBALL): $(PKG_SOURCES)
	mkdir -p $(BUILD)
	$(LOGGED) $(LOGS)/build.log "building $(TARBALL)" \
	  sh -c 'cd $(BUILD) && R CMD build --no-build-vignettes --no-manual $(CURDIR)'

$(LIB)/Corvel/DESCRIPTION: $(TARBALL)
	mkdir -p $(LIB)
	$(LOGGED) $(LOGS)/install.log "compiling and installing into $(LIB)" \
	  env R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} R CMD INSTALL --library=$(LIB) $(TARBALL)

vignette: install
	mkdir -p $(BUILD)/doc
	cp vignettes/corvel.Rmd $(BUILD)/doc/
	$(LOGGED) $(LOGS)/vignette.log "rendering $(BUILD)/doc/corvel.html" \
	  env R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript -e 'rmarkdown::render("$(BUILD)/doc/corvel.Rmd", quiet = TRUE)'

# The C++ benchmark is built from the sources in src/ with -O2 (bench/cpp).
bench-cpp:
	cmake -S bench/cpp -B $(BUILD)/bench-cpp -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD)/bench-cpp -j1

bench: install bench-cpp
	$(BUILD)/bench-cpp/corvel_bench
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/corvel.R --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/sets.R --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/certify.R --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/pvalues.R --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/moderated.R --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/brain.R --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/tdp_clusters.R --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/surface.R --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/compact.R --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/genome.R --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/families.R --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/genesets.R --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/set_names.R --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/repro.R --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/interrupts.R --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/set_search.R --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/workers.R --lib $(LIB)

bench-quick: install bench-cpp
	$(BUILD)/bench-cpp/corvel_bench --quick
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/corvel.R --quick --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/sets.R --quick --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/certify.R --quick --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/pvalues.R --quick --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/moderated.R --quick --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/brain.R --quick --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/tdp_clusters.R --quick --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/surface.R --quick --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/compact.R --quick --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/genome.R --quick --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/families.R --quick --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/genesets.R --quick --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/set_names.R --quick --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/repro.R --quick --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/interrupts.R --quick --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/set_search.R --quick --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/workers.R --quick --lib $(LIB)

deps-check:
	bash .ci/deps.sh check

$(CHECK_TARBALL): $(PKG_SOURCES)
	mkdir -p $(dir $(CHECK_TARBALL))
	$(LOGGED) $(LOGS)/check-build.log "building $(CHECK_TARBALL) with its vignette" \
	  sh -c 'cd $(dir $(CHECK_TARBALL)) && R CMD build --no-manual $(CURDIR)'

# Offline: no query of the package repositories' incoming checks, and no
# time server for the clock check. No PDF manual: it would need TeX, from
# 170 MB to 1.6 GB of Debian packages (see .ci/deps.sh), and the Rd files are
# checked as text and HTML anyway.
check: deps-check $(CHECK_TARBALL)
	cd $(dir $(CHECK_TARBALL)) && _R_CHECK_CRAN_INCOMING_=false _R_CHECK_SYSTEM_CLOCK_=0 \
	  R CMD check --as-cran --no-manual $(notdir $(CHECK_TARBALL))

deps-hardening:
	bash .ci/deps.sh hardening

sanitize: deps-hardening $(TARBALL)
	bash tools/sanitize/sanitize.sh $(TARBALL) $(BUILD)

valgrind: deps-hardening install
	bash tools/sanitize/valgrind.sh $(LIB) $(BUILD)

FUZZ_SECONDS ?= 600
fuzz: deps-hardening
	bash tests/fuzz/run.sh $(FUZZ_SECONDS) $(BUILD)

clean:
	rm -rf $(BUILD)
	rm -f src/*.o src/*.so src/*.dll
