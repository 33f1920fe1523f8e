# make          build orvak, orvak-relay and the demo driver
# make demo     build everything and run the local demo cycle
# make test     build and run every test, then again under AddressSanitizer + UndefinedBehaviorSanitizer,
#               then the threaded suites under ThreadSanitizer
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu)
CMAKE_FLAGS ?= -G Ninja
CTEST = ctest --output-on-failure -j $(JOBS) --timeout 300

.PHONY: all deps build demo test test-plain test-asan test-tsan clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

demo: build
	scripts/demo

test: test-plain test-asan test-tsan

test-plain: deps
	cmake -S . -B build $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)
	cd build && $(CTEST)

test-asan: deps
	cmake -S . -B build-asan $(CMAKE_FLAGS) -DORVAK_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST)

# Only the suites that exercise threads (label "threaded") run under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B build-tsan $(CMAKE_FLAGS) -DORVAK_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-tsan -j $(JOBS) --target orvak threaded_suites
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp $(CTEST) -L threaded

clean:
	rm -rf build build-asan build-tsan
