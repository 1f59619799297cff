# Front door of the build. `make demo` and `make test` do all the set-up:
# missing Debian packages (installed when run as root), libtiff's source
# (fetched once from Debian's archive into build/fetch), configure, build.
# TCL chooses the Tcl/Tk to build against: 8.6 (Debian 12's) or 9.0 (Debian
# 13's). Each has a build folder of its own; installed, the libraries of both
# share the package folders.
TCL        ?= 8.6
BUILD      ?= $(if $(filter 8.6,$(TCL)),build,build/tcl$(TCL))
ASAN_BUILD ?= $(BUILD)/asan
TCLSH      := tclsh$(TCL)
WISH       := wish$(TCL)
TSAN_BUILD ?= $(BUILD)/tsan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
# Tk needs a display: without one, run under a private Xvfb.
XVFB       := $(if $(DISPLAY),,xvfb-run -a -s "-screen 0 1280x1024x24")
# SUITES: the test targets run only the suites carrying one of these ctest
# labels (tests/CMakeLists.txt); empty runs every suite. "code" is every
# suite that runs the packages' C++, "per-tcl" those that depend on the Tcl
# version alone (installation, the Debian package): CI runs the sanitizers
# with SUITES=code and Tcl/Tk 9.0 with SUITES="code per-tcl", so the suites
# that give the same answer in every build run once, in its plain make test.
SUITES     ?=
empty      :=
space      := $(empty) $(empty)
CTEST_SUITES = $(if $(strip $(SUITES)),-L '^($(subst $(space),|,$(strip $(SUITES))))$$')

.PHONY: all build build-tests deps deps-demo deps-test deps-bench demo test test-asan test-tsan test-tk9 test-tk9-asan bench collection-report fuzz fuzz-ci format view install uninstall deb clean

# Installation: the five package folders go where Tcl finds them without any
# auto_path change (/usr/lib/tcltk/<multiarch> for PREFIX=/usr, as the Debian
# package has them; $(PREFIX)/lib/tcltk otherwise), the manual page to section
# 3tk, beside Tk's own. TCLDIR and MANDIR override. NOBUILD=1 installs what
# $(BUILD)/lib already holds, without the build step (the tests do that). The
# folders an install creates are noted in $(BUILD)/install-record, so that
# uninstall removes them again (and no folder that was there before).
PREFIX     ?= /usr/local
DESTDIR    ?=
TCLDIR     ?=
MANDIR     ?=
PREREQ     := $(if $(NOBUILD),,build)
INSTALL_SH := PIXL_INSTALL_RECORD=$(abspath $(BUILD))/install-record TCLSH=$(TCLSH) bash scripts/install.sh

all: build

deps:
	@TCL=$(TCL) bash scripts/setup-deps.sh build

deps-demo:
	@TCL=$(TCL) bash scripts/setup-deps.sh demo

deps-test:
	@TCL=$(TCL) bash scripts/setup-deps.sh test

deps-bench:
	@TCL=$(TCL) bash scripts/setup-deps.sh bench

$(BUILD)/cmake/Makefile: | deps
	cmake -S . -B $(BUILD)/cmake -DPIXL_OUTPUT_DIR=$(abspath $(BUILD)) \
	  -DPIXL_FETCH_DIR=$(abspath build/fetch) -DPIXL_TCL_VERSION=$(TCL) $(CMAKE_ARGS)

build: deps $(BUILD)/cmake/Makefile
	cmake --build $(BUILD)/cmake -j $(JOBS)

# The same build with the tests and benchmarks configured, which needs the
# test packages.
build-tests: deps-test $(BUILD)/cmake/Makefile
	cmake -S . -B $(BUILD)/cmake -DPIXL_TESTS=ON
	cmake --build $(BUILD)/cmake -j $(JOBS)

demo: build deps-demo
	$(XVFB) env TCLLIBPATH=$(abspath $(BUILD))/lib $(TCLSH) demo/demo.tcl $(abspath $(BUILD))

# A choice of suites that matches none fails, as a mistyped label must.
test: build-tests
	$(XVFB) ctest --test-dir $(BUILD)/cmake --output-on-failure --no-tests=error -j $(JOBS) $(CTEST_SUITES)

# The whole suite again (or the SUITES chosen), with AddressSanitizer and UBSan.
test-asan: deps-test
	$(MAKE) BUILD=$(ASAN_BUILD) CMAKE_ARGS="-DPIXL_SANITIZE=ON" test

# The suites that run threads (the thread suite, the parallel writes, appends
# from threads taking turns at one file, reads and writes of every codec,
# reads and writes sent through the workers by a small grain, reads of files
# that change under the reader, flipped pages read on the workers, the
# batches of jobs, the band reader's handles) with ThreadSanitizer.
TSAN_SUITES ?= ^(tcl\.(read|write|append|threads|parallel|deflate|pixarlog|jpeg|threadread|threadwrite|crash|orientation)|cpp\.(pieces|zip_whole|pixar|bandread)_test)$$
test-tsan: deps-test
	$(MAKE) BUILD=$(TSAN_BUILD) CMAKE_ARGS="-DPIXL_TSAN=ON" build-tests
	$(XVFB) ctest --test-dir $(TSAN_BUILD)/cmake --output-on-failure -j $(JOBS) -R '$(TSAN_SUITES)'

# The whole suite (or the SUITES chosen) against Tcl/Tk 9.0, in a Debian 13
# root that the first run makes under build/tk9 (debootstrap; as root) and
# later runs reuse; its builds go to build/tk9/tcl8.6 and build/tk9/tcl9.0.
TK9_ROOT   ?= build/tk9/root
test-tk9:
	@SUITES='$(SUITES)' bash scripts/test-tk9.sh $(abspath $(TK9_ROOT)) $(JOBS)

# The 9.0 build's suites with AddressSanitizer and UBSan, in that root.
test-tk9-asan:
	@SUITES='$(SUITES)' bash scripts/test-tk9.sh $(abspath $(TK9_ROOT)) $(JOBS) asan

# Benchmarks against the system's libtiff, Tk's own formats and Pillow; the
# report goes to $(BUILD)/bench/RESULTS.md, or with BENCH_UPDATE=1 to the
# committed bench/RESULTS.md. BENCH_SIZES=1024 makes a short run.
BENCH_UPDATE ?=
bench: deps-bench build-tests
	cmake --build $(BUILD)/cmake -j $(JOBS) --target bench_tools
	$(XVFB) env $(if $(filter 1 yes true,$(BENCH_UPDATE)),BENCH_OUT=$(abspath bench/RESULTS.md)) \
	  $(TCLSH) bench/run.tcl $(abspath $(BUILD))

# Every page of the tests' collection of real TIFF files read through the
# format against the system's libtiff: the table and the pages read otherwise.
collection-report: build-tests
	$(XVFB) tclsh8.6 scripts/collection-report.tcl $(abspath $(BUILD)) $(abspath build/fetch/tiff-collection)

# libFuzzer runs (clang, ASan+UBSan) in build/fuzz: the targets side by
# side, each for FUZZ_SECONDS; fuzz-ci is the bounded run of the CI.
FUZZ_SECONDS ?= 600
fuzz:
	JOBS=$(JOBS) bash scripts/run-fuzz.sh $(FUZZ_SECONDS)

fuzz-ci:
	JOBS=$(JOBS) bash scripts/run-fuzz.sh 60

# The house style of the C++ sources (.clang-format), applied in place.
FORMAT_SOURCES = $(shell git ls-files 'src/*.cpp' 'src/*.h' 'tests/cpp/*.cpp' 'tests/cpp/*.h' 'fuzz/*.cpp' 'fuzz/*.h')
format:
	clang-format -i $(FORMAT_SOURCES)

view: build
	@test -n "$(FILE)" || { echo "usage: make view FILE=image.tif"; exit 2; }
	env TCLLIBPATH=$(abspath $(BUILD))/lib $(WISH) demo/view.tcl "$(FILE)"

install: $(PREREQ)
	@$(INSTALL_SH) install $(abspath $(BUILD))/lib "$(DESTDIR)" "$(PREFIX)" "$(TCLDIR)" "$(MANDIR)"

uninstall:
	@$(INSTALL_SH) uninstall $(abspath $(BUILD))/lib "$(DESTDIR)" "$(PREFIX)" "$(TCLDIR)" "$(MANDIR)"

# A Debian package of the same files, in $(BUILD)/deb.
deb: $(PREREQ)
	@TCLSH=$(TCLSH) bash scripts/make-deb.sh $(abspath $(BUILD))/lib $(abspath $(BUILD))/deb

clean:
	rm -rf $(BUILD)/cmake $(BUILD)/lib $(BUILD)/variants $(BUILD)/deb $(ASAN_BUILD) $(TSAN_BUILD) build/fuzz build/tk9/tcl8.6 build/tk9/tcl9.0
