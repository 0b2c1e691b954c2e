# Everything goes through the venv made from Debian's Python; the machine's default python3 is another one.
PYTHON  := /usr/bin/python3
VENV    := .venv
VPY     := $(VENV)/bin/python
BUILD   := build

.PHONY: help deps venv install cpp-test sanitize-test portable-test format format-check check-tools fuzz fuzz-smoke pytest test demo bench clean

# A bare `make` lists the targets rather than starting anything.
.DEFAULT_GOAL := help

# Rough times from a fresh clone on 8 idle cores with the packages installed; later runs rebuild only
# what changed, and a busy machine takes several times as long.
help:
	@echo "Debian 12, as root (or with sudo). A target first installs the Debian packages it misses"
	@echo "(scripts/install-deps.sh) and makes the venv .venv from /usr/bin/python3."
	@echo ""
	@echo "  make demo           build the module into .venv, run examples/demo.py   about 1 min"
	@echo "  make test           check-tools, format-check, the three unit builds,   about 6 min"
	@echo "                      fuzz-smoke, then pytest (its summary last)"
	@echo "  make install        build the module into .venv (meson's lines show)    about 1 min"
	@echo "  make pytest         install, then pytest on every core                  install + 20 s"
	@echo "  make cpp-test       C++ units as shipped (g++)                          about 1 min"
	@echo "  make sanitize-test  C++ units under ASan and UBSan (clang)              about 2 min"
	@echo "  make portable-test  C++ units with the SSE2 paths compiled out          about 1 min"
	@echo "  make fuzz-smoke     3 s of each fuzz target, all at once, from seeds    sanitizer build + 10 s"
	@echo "  make fuzz           every fuzz target side by side for FUZZ_SECONDS     sanitizer build + 5 min"
	@echo "                      (300 by default; finds kept in build/fuzz)"
	@echo "  make bench          benchmarks against Python references, numpy,        about 18 min"
	@echo "                      scipy, hashlib, RE2, PCRE2 and Rust regex; every"
	@echo "                      row is printed as soon as it is measured"
	@echo "  make format         apply .clang-format (clang-format 14)               seconds"
	@echo "  make format-check   check the format                                    seconds"
	@echo "  make check-tools    check that every program called is installed by     seconds"
	@echo "                      scripts/install-deps.sh"
	@echo "  make deps           install the missing Debian packages only            seconds (or apt's time)"
	@echo "  make venv           deps, then the venv .venv                           seconds"
	@echo "  make clean          remove the builds and the venv                      seconds"
	@echo "  make help           this list (also what a bare make prints)"

deps:
	@sh scripts/install-deps.sh

$(VPY):
	$(PYTHON) -m venv --system-site-packages $(VENV)

venv: deps $(VPY)

install: venv
	mkdir -p $(BUILD)
	@echo "building and installing the module into $(VENV) (meson's lines follow; a first build takes about a minute on 8 cores)"
	$(VPY) -m pip install --no-build-isolation --no-deps --no-index -v \
	    --config-settings=builddir=$(CURDIR)/$(BUILD)/py --config-settings=setup-args=-Dwerror=true .

# The C++ units in three builds: as shipped (g++); with AddressSanitizer and UndefinedBehaviorSanitizer
# (clang, stopping at the first report, assertions on), the build that also holds the libFuzzer
# targets of fuzz/; and with the SSE2 paths compiled out, so that the portable branches run too.
# A build directory is set up again when this file changes.
UNITS := -Dunit_tests=enabled -Dpython_module=false -Dwerror=true
SANITIZE := -Dfuzz=true -Dbuildtype=debugoptimized -Db_ndebug=false -Db_lundef=false
export UBSAN_OPTIONS := halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS := detect_leaks=1:allocator_may_return_null=1

$(BUILD)/cpp/build.ninja: Makefile
	rm -rf $(BUILD)/cpp && meson setup $(BUILD)/cpp $(UNITS)

$(BUILD)/sanitize/build.ninja: Makefile
	rm -rf $(BUILD)/sanitize && CC=clang CXX=clang++ meson setup $(BUILD)/sanitize $(UNITS) $(SANITIZE)

$(BUILD)/portable/build.ninja: Makefile
	rm -rf $(BUILD)/portable && meson setup $(BUILD)/portable $(UNITS) -Dcpp_args=-U__SSE2__

cpp-test: deps $(BUILD)/cpp/build.ninja
	meson test -C $(BUILD)/cpp --print-errorlogs

sanitize-test: deps $(BUILD)/sanitize/build.ninja
	meson test -C $(BUILD)/sanitize --print-errorlogs --timeout-multiplier 4

portable-test: deps $(BUILD)/portable/build.ninja
	meson test -C $(BUILD)/portable --print-errorlogs

# libFuzzer targets (fuzz/), all at once: `make fuzz` runs each for FUZZ_SECONDS; `make test` for
# a few seconds from its seeds, so that they keep building and shallow regressions show.
FUZZ_SECONDS ?= 300

fuzz: deps $(BUILD)/sanitize/build.ninja
	sh fuzz/run.sh $(FUZZ_SECONDS)

fuzz-smoke: deps $(BUILD)/sanitize/build.ninja
	sh fuzz/run.sh --smoke 3

# One style for the whole tree (.clang-format), by the clang-format the tree was formatted with;
# the check fails on any file that differs.
CLANG_FORMAT := clang-format-14
FORMAT_FILES = $(shell find src tests fuzz bench examples -name '*.cpp' -o -name '*.hpp')

format: deps
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

format-check: deps
	@echo "$(CLANG_FORMAT) --dry-run --Werror ($(words $(FORMAT_FILES)) files)"
	@$(CLANG_FORMAT) --dry-run --Werror $(FORMAT_FILES)

# Every program the build and the tests call comes from scripts/install-deps.sh.
check-tools: deps
	@sh scripts/check-tools.sh

# One worker process per core (pytest-xdist): no test depends on another having run.
PYTEST = cd tests && ../$(VPY) -m pytest -q -p no:cacheprovider -n auto .

pytest: install
	$(PYTEST)

# C++ units first, so that pytest's summary is the last thing printed.
test: check-tools format-check install cpp-test sanitize-test portable-test fuzz-smoke
	$(PYTEST)

demo: install
	$(VPY) examples/demo.py

# The C++ drivers of bench/ (the regex peers need libre2-dev and libpcre2-dev, benchmark-only
# packages) are built by meson and run by `meson test --benchmark`; then the module's benchmarks.
BENCH_PKGS := libre2-dev libpcre2-dev
# The Rust engine's peer (bench/regex/rust_peer), built by bench_peers.py with cargo offline from
# Debian's crate directory; without these packages that column is left out with a note.
RUST_PEER_PKGS := cargo librust-regex-dev librust-regex+default-dev

$(BUILD)/bench/build.ninja: Makefile
	@sh scripts/install-deps.sh $(BENCH_PKGS)
	rm -rf $(BUILD)/bench && meson setup $(BUILD)/bench -Dpython_module=false -Dbenchmarks=true -Dwerror=true

bench: install $(BUILD)/bench/build.ninja
	@sh scripts/install-deps.sh $(BENCH_PKGS)
	@sh scripts/install-deps.sh $(RUST_PEER_PKGS) || echo "note: no Rust peer (could not install $(RUST_PEER_PKGS))"
	meson test -C $(BUILD)/bench --benchmark --verbose
	$(VPY) bench/run.py

clean:
	rm -rf $(BUILD) $(VENV) .mesonpy-native-file.ini
