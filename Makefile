# make run   — install what is missing, build, start kiv headless with its defaults
# make test  — install, build (plus a sanitizer build), run every test (CTest — the desktop windows under
#              Xvfb and the unpacked packages among them —, the interface's Vitest, and the browser tests
#              against build/kiv and static/)
# make package — the Debian packages, in build/packages
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan

.PHONY: deps ui build build-asan run test test-main test-asan test-ui test-e2e clean bench package

deps:
	bash scripts/install-deps

# The interface, built into static/ (served by kiv; KIV_STATIC_DIR points there).
ui: deps
	cd ui && npm run build

build: deps ui
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# The tests and the fuzz targets built once more with clang, ASan and UBSan.
build-asan: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DKIV_SANITIZE=ON -DKIV_FUZZ=ON -DKIV_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	KIV_STATIC_DIR=$${KIV_STATIC_DIR:-$(CURDIR)/static} ./$(BUILD)/kiv

test-main: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

test-ui: deps
	cd ui && npm test

# Headless Chromium drives the built interface against the freshly built server.
test-e2e: build ui
	cd ui && KIV_BINARY=$(CURDIR)/$(BUILD)/kiv KIV_STATIC_DIR=$(CURDIR)/static npm run e2e

test: test-main test-ui test-asan test-e2e

# Debian packages into $(BUILD)/packages: kiv-common (interface, icon), kiv-server
# (with its systemd unit) and kiv-desktop.
package: build
	cd $(BUILD) && cpack -G DEB

bench: build
	@echo "benchmarks are built in $(BUILD)/bench; bench/README.md says how to run each"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
