# Corvel: build, install and test targets.
#
#   make deps     install the Debian packages needed to build and test (root)
#   make install  build the source package and install it into build/lib
#                 (never into the system library)
#   make test     deps + install, then the C++ and R test suites; the last
#                 line printed is "N passed, N failed"
#   make demo     deps + install, then a small worked example that prints a table
#                 of bounds
#   make check    deps, then R CMD check --no-manual of the source package
#   make clean    remove build/ and compiled objects in src/

SHELL := /bin/bash
BUILD := build
LIB := $(BUILD)/lib
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := $(BUILD)/Corvel_$(VERSION).tar.gz
PKG_SOURCES := DESCRIPTION NAMESPACE .Rbuildignore \
	$(wildcard R/*.R src/*.cpp src/*.h src/Makevars* man/*.Rd) \
	$(shell find inst -type f 2>/dev/null)

.PHONY: test demo deps install check clean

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

check: deps $(TARBALL)
	cd $(BUILD) && R CMD check --no-manual $(notdir $(TARBALL))

clean:
	rm -rf $(BUILD)
	rm -f src/*.o src/*.so src/*.dll
