# The one front door. `make test` and `make run` install what is missing first.
# No "Entering directory" line for every sub-make of the build.
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
CI_WERROR := $(if $(CI),-DBRANNOW_WERROR=ON,)

.PHONY: all deps build install test test-release test-asan test-tsan run bench bench-all format clean fuzz

all: build

deps:
	@scripts/install-deps

# Release binaries, linked at build/brannow and build/brannowctl.
build: deps
	cmake --preset release $(CI_WERROR) >/dev/null
	cmake --build --preset release -j $(JOBS) --target brannow brannowctl
	@ln -sf release/brannow build/brannow
	@ln -sf release/brannowctl build/brannowctl

# The binaries, and the API description where the service serves it from.
PREFIX ?= /usr/local
install: build
	install -D -s -m 0755 build/release/brannow $(DESTDIR)$(PREFIX)/bin/brannow
	install -D -s -m 0755 build/release/brannowctl $(DESTDIR)$(PREFIX)/bin/brannowctl
	install -D -m 0644 api/openapi.yaml $(DESTDIR)/app/api/openapi.yaml

# Every pass runs (make -k), each writes its ctest log to build/test-results,
# and the run ends with one summary line per pass and an overall line.
TEST_PASSES := release asan tsan
test:
	@rm -rf build/test-results
	@$(MAKE) --no-print-directory -k $(TEST_PASSES:%=test-%); \
	  scripts/test-summary build/test-results $(TEST_PASSES)

test-release: build
	cmake --build --preset release -j $(JOBS)
	@mkdir -p build/test-results
	ctest --preset release -j $(JOBS) --output-log build/test-results/release.log

test-asan: deps
	cmake --preset asan $(CI_WERROR) >/dev/null
	cmake --build --preset asan -j $(JOBS)
	@mkdir -p build/test-results
	ctest --preset asan -j $(JOBS) --output-log build/test-results/asan.log

# The tests of the concurrent modules under ThreadSanitizer.
test-tsan: deps
	cmake --preset tsan $(CI_WERROR) >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	@mkdir -p build/test-results
	ctest --preset tsan -j $(JOBS) --output-log build/test-results/tsan.log

run: build
	@scripts/run-local

# One table of the service's footprint and speed, then the command slots'
# figures (BENCH_BASELINE_BIN=<an earlier build> adds the comparison with it);
# bench-all runs every benchmark.
bench: build
	cmake --build --preset release -j $(JOBS) --target bench_table slots_bench pull_bench
	@build/release/bench_table
	@build/release/slots_bench
	@build/release/pull_bench

bench-all: build
	cmake --build --preset release -j $(JOBS)
	@for b in build/release/*_bench; do echo "== $$b"; $$b; done

# libFuzzer targets (fuzz/<name>_fuzz.cpp), built with clang into build/fuzz and
# each run for FUZZ_SECONDS over its seed corpus (fuzz/corpus/<name>/); new
# inputs go to build/fuzz/corpus/<name>/, findings to build/fuzz/findings/.
# FUZZ_TARGETS picks some: make fuzz FUZZ_TARGETS="duration quote".
FUZZ_SECONDS ?= 30
FUZZ_TARGETS ?= $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp))
fuzz:
	@scripts/install-deps --fuzz
	cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DBRANNOW_FUZZ=ON -DBRANNOW_TESTS=OFF -DBRANNOW_BENCH=OFF >/dev/null
	cmake --build build/fuzz -j $(JOBS) --target $(addsuffix _fuzz,$(FUZZ_TARGETS))
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/corpus/$$t build/fuzz/findings; \
	  echo "== $$t: $(FUZZ_SECONDS) s"; \
	  build/fuzz/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
	    -print_final_stats=1 -artifact_prefix=build/fuzz/findings/$$t- \
	    build/fuzz/corpus/$$t fuzz/corpus/$$t; \
	done

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
