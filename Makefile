# make          build orvak, orvak-relay and the demo driver (no tests: make test builds those)
# make demo     build orvak, orvak-relay and the demo driver, then run the local demo cycle
# make package  build the Debian package of orvak and orvak-relay (build/package/orvak_*.deb)
# make test     build and run every test with clang (build-clang/), then again built by g++ under
#               AddressSanitizer + UndefinedBehaviorSanitizer, then the threaded suites under ThreadSanitizer
# make check-libcxx  compile every translation unit with clang against libc++, without linking
# make fuzz     build the libFuzzer targets with clang (build-fuzz/) and run each for FUZZ_RUNS
#               executions, one after another; FUZZ_TARGETS="a b" runs only those
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu)
CMAKE_FLAGS ?= -G Ninja
CTEST = ctest --output-on-failure -j $(JOBS) --timeout 300
# Every pass compiles each module's and suite's files in batches (cmake/build_speed.cmake), so
# that make and make soak share build/ without compiling the modules twice (make test's plain pass
# is clang's, in build-clang/).
UNITY_CMAKE_FLAGS = $(CMAKE_FLAGS) -DORVAK_UNITY_BUILD=ON
# make, make demo and make package build the programs only; the test suites and the fuzz replay
# are built by make test.
BUILD_CMAKE_FLAGS = $(UNITY_CMAKE_FLAGS) -DBUILD_TESTING=OFF
TEST_CMAKE_FLAGS = $(UNITY_CMAKE_FLAGS) -DBUILD_TESTING=ON

.PHONY: all deps build demo test test-plain test-asan test-tsan check-libcxx format lint check-format fuzz fuzz-deps \
  package soak bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build $(BUILD_CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

# The demo driver depends on orvak and orvak-relay; man pages and completion are not needed.
demo: deps
	cmake -S . -B build $(BUILD_CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target orvak-demo
	scripts/demo

test: test-plain test-asan test-tsan

# The plain pass is compiled by clang (linking the system's libstdc++, which the packaged C++
# libraries are built against) and the sanitizer passes by g++, so every line meets both compilers.
test-plain: deps
	cmake -S . -B build-clang $(TEST_CMAKE_FLAGS) -DCMAKE_CXX_COMPILER=clang++
	cmake --build build-clang -j $(JOBS)
	cd build-clang && $(CTEST)

test-asan: deps
	cmake -S . -B build-asan $(TEST_CMAKE_FLAGS) -DORVAK_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST)

# Only the suites that exercise threads (label "threaded") run under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B build-tsan $(TEST_CMAKE_FLAGS) -DORVAK_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-tsan -j $(JOBS) --target orvak threaded_suites
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp $(CTEST) -L threaded

# What a build on macOS would meet: libc++ instead of libstdc++ (syntax only, build-libcxx/).
check-libcxx: deps
	JOBS=$(JOBS) scripts/check-libcxx build-libcxx

FUZZ_RUNS ?= 1000000
FUZZ_TARGETS ?=
fuzz-deps:
	@scripts/install-fuzz-deps

fuzz: deps fuzz-deps
	FUZZ_RUNS=$(FUZZ_RUNS) fuzz/run $(FUZZ_TARGETS)

# make format         rewrite every source file in the project's format (clang-format)
# make check-format   fail when a source file is not in the project's format
# make lint           check the format, then run clang-tidy over the sources
format:
	scripts/lint --format

check-format:
	scripts/lint --check-format

lint:
	scripts/lint

package: build
	cmake --build build --target package

clean:
	rm -rf build build-clang build-asan build-tsan build-libcxx build-fuzz build-bench

# make soak     crash soaks (a few minutes, loopback only): webhooks at a few hundred per second
#               while the dispatcher, then the relay, is killed with SIGKILL and restarted 20 times;
#               every webhook answered 202 must reach the dispatcher. SOAK_ARGS="--rate 400" etc.
SOAK_ARGS ?=
soak: deps
	cmake -S . -B build $(TEST_CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target orvak orvak-relay orvak-soak
	build/soak/orvak-soak dispatcher $(SOAK_ARGS)
	build/soak/orvak-soak relay $(SOAK_ARGS)

# make bench    the services against nginx, a webhook receiver and a Go CLI, side by side on loopback
#               (Release build in build-bench/, at most 10 minutes); prints one table of ratios and
#               writes it to bench/results/. BENCH_QUICK=1 for short runs, BENCH_SECTIONS="listener".
bench: deps
	bench/run
