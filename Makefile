# make run   — install what is missing, build, start kiv headless with its defaults
# make test  — install, build (plus a sanitizer build), run every test through CTest
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan

.PHONY: deps build build-asan run test test-main test-asan clean bench

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# The tests and the fuzz targets built once more with clang, ASan and UBSan.
build-asan: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DKIV_SANITIZE=ON -DKIV_FUZZ=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	./$(BUILD)/kiv

test-main: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

test: test-main test-asan

bench: build
	@echo "benchmarks are in $(BUILD)/bench; see bench/README.md"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
