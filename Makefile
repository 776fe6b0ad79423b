# Talvicor — top-level commands.
#   make run    install what is missing, build (Release) and start the server
#   make test   install what is missing, build with ASan+UBSan and run the whole test suite
#   make bench  build and run the benchmarks
#   make fuzz   build the libFuzzer targets with clang
#   make fake-terminal  build the fake terminal (build/tools/tests/fake_terminal) for trying it without hardware

JOBS     ?= $(shell nproc)
GEN      := -G Ninja
# Data root for `make run`: a folder inside the checkout unless the caller names one.
RUN_ROOT ?= $(CURDIR)/var
# How long `make fuzz` runs each target.
FUZZ_SECONDS ?= 30

# Let ccache share results between checkouts in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# The test targets use precompiled headers; ccache takes them with these allowances.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: deps run build-release build-test test bench fuzz fake-terminal clean

deps:
	@scripts/install-deps

build-release: deps
	@[ -x build/release/talvicor ] || echo "make: the first build takes a while (about 10 minutes on two cores); later ones only rebuild what changed"
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release -DTALVO_BUILD_TESTS=OFF
	cmake --build build/release -j $(JOBS) --target talvicor

run: build-release
	mkdir -p "$(RUN_ROOT)"
	PROGRAMDATA="$${PROGRAMDATA:-$(RUN_ROOT)/programdata}" \
	LOCALAPPDATA="$${LOCALAPPDATA:-$(RUN_ROOT)/localappdata}" \
	NO_BROWSER="$${NO_BROWSER:-1}" \
	build/release/talvicor

build-test: deps
	cmake -S . -B build/test $(GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DTALVO_SANITIZE=ON
	cmake --build build/test -j $(JOBS)

test: build-test
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	ctest --test-dir build/test --output-on-failure -j $(JOBS) --timeout 600

bench: deps
	cmake -S . -B build/bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DTALVO_BUILD_TESTS=OFF -DTALVO_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench/bench_*; do [ -x "$$b" ] && "$$b" || true; done

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(GEN) -DCMAKE_BUILD_TYPE=Debug -DTALVO_BUILD_TESTS=OFF -DTALVO_BUILD_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS)
	@for f in build/fuzz/fuzz/fuzz_*; do \
	  [ -x "$$f" ] || continue; n=$$(basename $$f); mkdir -p build/fuzz/corpus/$$n; \
	  echo "== $$n ($(FUZZ_SECONDS) s)"; \
	  "$$f" -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 build/fuzz/corpus/$$n fuzz/corpus/$$n || exit 1; \
	done

# The fake terminal needs the test support code, so it is built with the tests switched on,
# in a folder of its own; only its own target is built.
fake-terminal: deps
	cmake -S . -B build/tools $(GEN) -DCMAKE_BUILD_TYPE=Release -DTALVO_BUILD_TESTS=ON
	cmake --build build/tools -j $(JOBS) --target fake_terminal
	@echo "built build/tools/tests/fake_terminal"

clean:
	rm -rf build
