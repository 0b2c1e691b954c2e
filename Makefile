# Everything goes through the venv made from Debian's Python; the machine's default python3 is another one.
PYTHON  := /usr/bin/python3
VENV    := .venv
VPY     := $(VENV)/bin/python
BUILD   := build

.PHONY: deps venv install cpp-test pytest test demo bench clean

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

PYTEST = cd tests && ../$(VPY) -m pytest -q -p no:cacheprovider .

pytest: install
	$(PYTEST)

# C++ units first, so that pytest's summary is the last thing printed.
test: install cpp-test
	$(PYTEST)

demo: install
	$(VPY) examples/demo.py

bench: install
	@sh scripts/install-bench-deps.sh
	$(VPY) bench/run.py

clean:
	rm -rf $(BUILD) $(VENV)
