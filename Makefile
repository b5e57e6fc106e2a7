# Corvel: build, install and test targets.
#
#   make deps     install the Debian packages needed to build and test (root)
#   make install  build the source package and install it into build/lib
#                 (never into the system library)
#   make test     deps + install, then the C++ and R test suites; the last
#                 line printed is "N passed, N failed"
#   make demo     deps + install, then a small worked example that prints a table
#                 of bounds
#   make bench    deps + install, then the C++ core benchmark (bench/cpp) and
#                 the corvel() grid (bench/corvel.R), many sets from one
#                 setup (bench/sets.R) and the plain against the sharper
#                 search (bench/certify.R); prints tables of ratios
#                 and timings (about 45 minutes)
#   make bench-quick  the same on a small subset (a few minutes)
#   make check    deps, then R CMD check --no-manual of the source package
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
TARBALL := $(BUILD)/Corvel_$(VERSION).tar.gz
PKG_SOURCES := DESCRIPTION NAMESPACE .Rbuildignore \
	$(wildcard R/*.R src/*.cpp src/*.h src/Makevars* man/*.Rd data/* vignettes/*) \
	$(shell find inst -type f 2>/dev/null)

.PHONY: test demo deps install check clean bench bench-quick bench-cpp deps-hardening sanitize valgrind fuzz

test: deps install
	bash tests/run-all.sh $(LIB) $(BUILD)

demo: deps install
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript tools/demo.R

deps:
	bash .ci/deps.sh

install: deps $(LIB)/Corvel/DESCRIPTION

# Building the tarball first keeps objects out of src/ and installs exactly
# what .Rbuildignore lets ship.
$(TARBALL): $(PKG_SOURCES)
	mkdir -p $(BUILD)
	cd $(BUILD) && R CMD build --no-manual $(CURDIR)

$(LIB)/Corvel/DESCRIPTION: $(TARBALL)
	mkdir -p $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} R CMD INSTALL --library=$(LIB) $(TARBALL)

# The C++ benchmark is built from the sources in src/ with -O2 (bench/cpp).
bench-cpp:
	cmake -S bench/cpp -B $(BUILD)/bench-cpp -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD)/bench-cpp -j1

bench: install bench-cpp
	$(BUILD)/bench-cpp/corvel_bench
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/corvel.R --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/sets.R --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/certify.R --lib $(LIB)

bench-quick: install bench-cpp
	$(BUILD)/bench-cpp/corvel_bench --quick
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/corvel.R --quick --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/sets.R --quick --lib $(LIB)
	R_LIBS=$(CURDIR)/$(LIB)$${R_LIBS:+:$$R_LIBS} Rscript bench/certify.R --quick --lib $(LIB)

check: deps $(TARBALL)
	cd $(BUILD) && R CMD check --no-manual $(notdir $(TARBALL))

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
