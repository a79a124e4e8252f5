# The two commands of a fresh machine: `make demo` and `make test`. `make build` only builds.
PYTHON2 ?= /root/.pyenv/versions/2.7.18/bin/python2.7
JOBS ?= $(shell nproc)
CMAKE_FLAGS = -DPYTHON2=$(PYTHON2)

.PHONY: all deps build build-asan test test-normal test-asan demo bench fuzz fuzz-merge torture valgrind install clean

all: build

deps:
	@scripts/install-deps.sh

build/CMakeCache.txt:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build-asan/CMakeCache.txt:
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DZEMBRA_SANITIZE=ON $(CMAKE_FLAGS)

build: deps build/CMakeCache.txt
	cmake --build build -j$(JOBS)

build-asan: deps build-asan/CMakeCache.txt
	cmake --build build-asan -j$(JOBS)

test-normal: build
	ctest --test-dir build --output-on-failure -j$(JOBS) --timeout 600

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	ctest --test-dir build-asan --output-on-failure -j$(JOBS) --timeout 900

test: test-normal test-asan

demo: build
	@scripts/demo.sh $(PYTHON2)

bench: build
	@scripts/bench.sh $(PYTHON2)

# Allocation-failure torture: every allocation of every path fails once in turn (make test
# runs a bounded set of them), in the sanitizer build so that leaks are caught too.
torture: build-asan
	ZEMBRA_TORTURE_FULL=1 ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	ctest --test-dir build-asan --output-on-failure -j$(JOBS) --timeout 3600 \
	  -R '_torture_|^AllocationFailure\.|^TextBufferOutOfMemory\.'

# valgrind memcheck over the normal build's GoogleTest programs and the C API client.
valgrind: build
	@scripts/valgrind.sh build $(JOBS)

# libFuzzer harnesses (clang++, ASan+UBSan) for the parser, the option inputs and the bulk
# load, built into build-fuzz/ apart from the CMake build; each runs FUZZ_SECONDS seconds,
# starting from the corpus kept in tests/fuzz/corpus/. fuzz-merge folds what a run found
# into that corpus, minimised.
FUZZ_SECONDS ?= 60
fuzz:
	$(MAKE) -f tests/fuzz/Makefile OUT=$(CURDIR)/build-fuzz FUZZ_SECONDS=$(FUZZ_SECONDS) run

fuzz-merge:
	$(MAKE) -f tests/fuzz/Makefile OUT=$(CURDIR)/build-fuzz merge

# Installs the libraries, headers, zembra_client.pc and the CMake package under PREFIX;
# DESTDIR, when set, stages the files under it (the installed files still name PREFIX).
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

clean:
	rm -rf build build-asan build-fuzz
