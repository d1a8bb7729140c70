# Set-up, build and test entry points. `make test` is what CI runs.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Warnings are errors in CI.
ifdef CI
CMAKE_FLAGS += -DQUARNEL_WERROR=ON
endif

# Which tests the plain tree builds and registers (QUARNEL_TESTS): all of them for `make build`;
# `make test` runs the tests of the packages whose code starts or serves threads in the sanitizer
# tree instead, so the plain tree builds and runs only the others there.
TESTS ?= all
# A tree of its own configured with clang: the tests of the packages whose code starts or serves
# threads are built and run there under ThreadSanitizer, and every source of the tree is read by
# clang's thread-safety analysis, which checks what each lock guards: by the compile itself, and
# without code for the sources `make test` does not compile there.
TSAN_BUILD_DIR ?= build-tsan
# Every report is printed, and any report fails its test program (ThreadSanitizer's exit code 66
# at its end).
TSAN_OPTIONS ?= halt_on_error=0 second_deadlock_stack=1

.PHONY: setup configure build bench test test-tsan tsan-prepare tsan-run tsan-configure thread-safety run install demo sandbox clean

setup:
	sh scripts/setup

configure: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQUARNEL_TESTS=$(TESTS) \
		$(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The benchmark programs, which a test run does not build (build/bench/store_bench and so on).
bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target bench

# The sanitizer tree's build and the analysis are compile work only, and the tests mostly wait
# on sockets, processes and timers: so that work is done while the plain tree's tests run, at the
# lowest CPU priority, where it takes only what the tests leave. Its output is printed after the
# tests'; the sanitizer tests themselves run afterwards, on a quiet machine.
TSAN_PREPARE_LOG = $(BUILD_DIR)/tsan-prepare.log
# CTest's results, where a test that skipped itself (no root, Chromium or nft) shows as not run.
# CI has all of them, so there a skip fails the run. A failing test's output is printed whole,
# every report of the sanitizer with it.
# $(call run_tests,BUILD_DIR): CTest over a tree; its status in the shell's $$tests.
define run_tests
ctest --test-dir $(1) --output-on-failure --test-output-size-failed 100000000 -j $(JOBS) \
	  --output-junit $(abspath $(1))/test-results.xml; \
	tests=$$?; \
	if [ -n "$$CI" ]; then \
	  skipped=$$(sed -n 's/^.*<testcase name="\([^"]*\)".* status="notrun".*$$/\1/p' \
	    $(abspath $(1))/test-results.xml); \
	  if [ -n "$$skipped" ]; then \
	    echo "--- tests skipped, which a run with CI set allows none of (ctest -R NAME -V says why):"; \
	    echo "$$skipped"; tests=1; \
	  fi; \
	fi
endef

test: TESTS = unthreaded
test: build
	@{ nice -n 19 $(MAKE) --no-print-directory tsan-prepare >$(TSAN_PREPARE_LOG) 2>&1; \
	   echo $$? >$(TSAN_PREPARE_LOG).rc; } & \
	$(call run_tests,$(BUILD_DIR)); \
	wait; echo "--- the sanitizer tree and the thread-safety analysis:"; cat $(TSAN_PREPARE_LOG); \
	[ $$tests -eq 0 ] && [ "$$(cat $(TSAN_PREPARE_LOG).rc)" -eq 0 ]
	$(MAKE) --no-print-directory tsan-run

test-tsan: tsan-prepare
	$(MAKE) --no-print-directory tsan-run

tsan-prepare: tsan-configure
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS) --target test-programs
	python3 scripts/thread-safety $(TSAN_BUILD_DIR) $(JOBS) --skip-built test-programs

tsan-run:
	@export TSAN_OPTIONS='$(TSAN_OPTIONS)'; $(call run_tests,$(TSAN_BUILD_DIR)); exit $$tests

# The thread-safety analysis alone.
thread-safety: tsan-configure
	python3 scripts/thread-safety $(TSAN_BUILD_DIR) $(JOBS)

tsan-configure: setup
	cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) \
		-DQUARNEL_SANITIZE=thread -DQUARNEL_BENCH=OFF -DQUARNEL_TESTS=threaded \
		-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang

# The bridge itself, with its data directory under the checkout and the default control address.
# A try-out leaves the machine as it was: the bridge's root certificate goes into a folder under
# .data/ in place of this PC's trust store, and its machine key is kept there too.
run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quarnel
	mkdir -p .data/trust
	QUARNEL_TRUST_DIR=$(CURDIR)/.data/trust QUARNEL_MACHINE_KEY=$(CURDIR)/.data/machine.key \
		$(BUILD_DIR)/cmd/quarnel/quarnel run --data-dir .data

# The programs (quarnel, and quarnel-tray where GTK is found) into /usr/local/bin, or the bin
# folder of CMAKE_INSTALL_PREFIX, for the service to run.
install: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quarnel \
		$$(cmake --build $(BUILD_DIR) --target help | sed -n 's/^\(quarnel-tray\):.*/\1/p')
	cmake --install $(BUILD_DIR)

# The whole road of print jobs against a fake shop server and a fake printer (scripts/demo).
demo: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quarnel road-demo
	sh scripts/demo $(BUILD_DIR)

# The same fake shop, fake printer and paired bridge kept running for pages to try, until
# Ctrl+C (scripts/demo --serve); pages of ORIGIN may call the bridge. PORT, given on make's
# command line, is where the settings are served on 127.0.0.1 (27600 without it; 0 lets the
# system choose). A PORT of the environment is not taken: many web servers read it for their own
# port, which the sandbox would then take from the page's server.
ORIGIN ?= http://localhost:8000
sandbox_port = $(if $(filter command line,$(origin PORT)),--port '$(PORT)')
sandbox: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quarnel pages-sandbox
	sh scripts/demo --serve $(BUILD_DIR) --origin '$(ORIGIN)' $(sandbox_port)

clean:
	rm -rf $(BUILD_DIR) $(TSAN_BUILD_DIR)
