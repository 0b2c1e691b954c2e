# Everything goes through the venv made from Debian's Python; the machine's default python3 is another one.
PYTHON  := /usr/bin/python3
VENV    := .venv
VPY     := $(VENV)/bin/python
BUILD   := build

.PHONY: deps venv install cpp-test fuzz fuzz-smoke pytest test demo bench clean

deps:
	@sh scripts/install-deps.sh

$(VPY):
	$(PYTHON) -m venv --system-site-packages $(VENV)

venv: deps $(VPY)

install: venv
	mkdir -p $(BUILD)
	$(VPY) -m pip install --no-build-isolation --no-deps --no-index -q \
	    --config-settings=builddir=$(CURDIR)/$(BUILD)/py .

$(BUILD)/cpp/build.ninja:
	meson setup $(BUILD)/cpp -Dunit_tests=enabled -Dpython_module=false

cpp-test: deps $(BUILD)/cpp/build.ninja
	meson test -C $(BUILD)/cpp --print-errorlogs

# libFuzzer targets (fuzz/): `make fuzz` runs each for FUZZ_SECONDS; `make test` runs each for a
# few seconds from its seeds, so that they keep building and shallow regressions show.
FUZZ_SECONDS ?= 300

fuzz: deps
	sh fuzz/run.sh $(FUZZ_SECONDS)

fuzz-smoke: deps
	sh fuzz/run.sh --smoke 3

PYTEST = cd tests && ../$(VPY) -m pytest -q -p no:cacheprovider .

pytest: install
	$(PYTEST)

# C++ units and fuzz smoke runs first, so that pytest's summary is the last thing printed.
test: install cpp-test fuzz-smoke
	$(PYTEST)

demo: install
	$(VPY) examples/demo.py

bench: install
	@sh scripts/install-bench-deps.sh
	$(VPY) bench/run.py

clean:
	rm -rf $(BUILD) $(VENV)
