# Thin wrapper around CMake so that the README's commands stay short.
BUILD      ?= build
PREFIX     ?= /usr/local
# One sanitizer tree, built with clang: ASan + UBSan everywhere, and the
# libFuzzer coverage too, so the tests and the fuzz targets share one build.
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= $(ASAN_BUILD)
FUZZ_CXX   ?= clang++-14
FUZZ_CC    ?= clang-14
# -O1, as the sanitizers advise: each fault they catch at -O0 is still caught,
# and the tests run twice as fast. Line tables are all a report's stack needs.
SANITIZE_FLAGS ?= -O1 -g1
# The fuzz smoke run: every target on its corpus, FUZZ_SECONDS each (empty:
# scaled so the whole run takes about FUZZ_BUDGET seconds on this machine's cores).
FUZZ_SECONDS ?=
FUZZ_BUDGET  ?= 45
# The longest one input may run before it counts as a hang, in seconds.
FUZZ_TIMEOUT ?= 10
# CTest's parallel jobs: the LAN tests mostly wait on their network, so more
# jobs than cores (twice as many and two more), at most 16 LANs at once.
NPROC      := $(shell nproc 2>/dev/null || echo 2)
CTEST_JOBS ?= $(shell n=$$(( $(NPROC) * 2 + 2 )); echo $$(( n < 16 ? n : 16 )))
CTEST      := ctest --output-on-failure --timeout 300 -j$(CTEST_JOBS)
CMAKE_GEN  := -G Ninja
# WERROR=ON turns every warning into an error (CI builds that way).
WERROR     ?= OFF
# Installs the Debian packages a target needs (as root) or says which are missing.
DEPS       ?= tools/install-deps.sh

.PHONY: all build programs demo install uninstall deb image addon asan run test test-plain test-asan fuzz test-fuzz clean bench

all: build

build:
	@$(DEPS) demo
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRISK_WERROR=$(WERROR)
	cmake --build $(BUILD)

# Only the two programs, configured once: no tests, no GoogleTest needed. It
# first installs what building them needs (the demo's needs), so make demo and
# make install start on a bare machine too.
programs:
	@$(DEPS) demo
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) --target tavrisk tavrisk-sim fake-wisun-module

# A virtual home network of simulated devices, searched by tavrisk (needs root);
# with WEB=1 the service and its home page instead, at http://127.0.0.1:9611/
# (WEB_PORT=) on this machine, until interrupted.
demo:
	$(if $(filter 0,$(shell id -u)),,$(error make demo needs root for network namespaces: run it as root (sudo make demo)))
	@$(MAKE) --no-print-directory programs
	@tools/demo.sh $(BUILD)

# tavrisk and tavrisk-sim, stripped, and their manual pages under PREFIX
# (DESTDIR is honoured); uninstall removes exactly what the last install put
# there and the directories it created.
install: programs
	@DESTDIR='$(DESTDIR)' tools/install.sh install $(BUILD) $(PREFIX)

uninstall:
	@DESTDIR='$(DESTDIR)' tools/install.sh uninstall $(BUILD)

# The Debian package, BUILD/tavrisk_VERSION_ARCH.deb (debhelper, checked with
# lintian); see tools/make_deb.sh.
deb:
	@$(DEPS) package
	tools/make_deb.sh $(BUILD)

# The container image tavrisk:VERSION (Containerfile) with podman, or buildah
# where podman is missing; IMAGE_ARGS go to the build (e.g. --isolation chroot).
IMAGE      ?= tavrisk
IMAGE_ARGS ?=
image:
	@$(DEPS) package
	tools/make_image.sh $(IMAGE) $(IMAGE_ARGS)

# The Home Assistant add-on as a local add-on folder, BUILD/ha-addon/tavrisk/.
addon:
	tools/make_addon.sh $(BUILD)

# The package and the image tried as a user would (root; not part of make test,
# which stays fast): the package installed, upgraded, removed and purged in a
# scratch Debian made by mmdebstrap; the image's entrypoint on a virtual LAN,
# with base images made here and chroot isolation where no container can start.
.PHONY: test-package test-image
test-package: deb
	tests/tools/package_test.sh $(BUILD)/tavrisk_$$(sed -n 's/^project(tavrisk VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)_$$(dpkg-architecture -qDEB_HOST_ARCH).deb

test-image: programs
	@$(MAKE) --no-print-directory image IMAGE_ARGS='--local-base --isolation chroot $(IMAGE_ARGS)'
	tests/tools/image_test.sh localhost/$(IMAGE):latest $(BUILD)

# The sanitizer tree (clang, ASan + UBSan + the fuzzer's coverage, Debug's
# assertions at SANITIZE_FLAGS), configured by asan and fuzz alike. A tree
# configured before with another compiler is configured afresh.
SANITIZE_TREE = { grep -qs '^CMAKE_CXX_COMPILER:.*$(notdir $(FUZZ_CXX))$$' $(1)/CMakeCache.txt || \
	rm -rf $(1)/CMakeCache.txt $(1)/CMakeFiles; } && \
	cmake -S . -B $(1) $(CMAKE_GEN) -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_BUILD_TYPE=Debug \
	-DCMAKE_CXX_FLAGS_DEBUG='$(SANITIZE_FLAGS)' -DCMAKE_C_FLAGS_DEBUG='$(SANITIZE_FLAGS)' \
	-DTAVRISK_FUZZ=ON -DTAVRISK_WERROR=$(WERROR)

# Only what the sanitizer pass runs: the tests, the programs the LAN tests
# start, and the fuzz targets, which link the same instrumented library.
asan:
	$(call SANITIZE_TREE,$(ASAN_BUILD))
	cmake --build $(ASAN_BUILD) --target tavrisk tavrisk-sim tavrisk_unit_tests tavrisk_lan_tests fuzz_targets \
		$$(cmake --build $(ASAN_BUILD) --target help | grep -q '^tavrisk_bench:' && echo tavrisk_bench)

# Builds tavrisk and shows its usage (it sends nothing).
run: build
	./$(BUILD)/tavrisk --help

test-plain: build
	@$(MAKE) --no-print-directory test-plain-run

test-asan: asan
	@$(MAKE) --no-print-directory test-asan-run

# The runs alone, on trees already built.
.PHONY: test-plain-run test-asan-run test-fuzz-run
test-plain-run:
	cd $(BUILD) && $(CTEST)

test-asan-run:
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CTEST)

# The fuzz targets (fuzz/), instrumented for libFuzzer, ASan and UBSan, in the
# sanitizer tree (FUZZ_BUILD, which is ASAN_BUILD unless set).
fuzz:
	$(call SANITIZE_TREE,$(FUZZ_BUILD))
	cmake --build $(FUZZ_BUILD) --target fuzz_targets

# Each fuzz target replays its corpus, then fuzzes for FUZZ_SECONDS (or its
# share of FUZZ_BUDGET), one per core; a crash, leak or sanitizer report fails.
test-fuzz: fuzz
	@$(MAKE) --no-print-directory test-fuzz-run

test-fuzz-run:
	FUZZ_BUDGET=$(FUZZ_BUDGET) FUZZ_TIMEOUT=$(FUZZ_TIMEOUT) tools/fuzz_smoke.sh $(FUZZ_BUILD) '$(FUZZ_SECONDS)' $(NPROC)

# Every test twice: a plain build and the AddressSanitizer + UBSan build; then
# the LAN benchmarks once and the fuzz smoke run on the sanitizer build's fuzz
# targets. What is missing is installed first, the npm peer of the
# interoperability tests among it. The LAN tests mostly wait on their network,
# so the sanitizer tree is built beside the plain tests and the fuzz smoke run
# beside the sanitizer tests, each niced: the tests keep the machine first (and
# a fuzz input starved by them may take up to two minutes before it is a hang).
test:
	@$(DEPS) test
	@$(MAKE) --no-print-directory build
	@tools/beside.sh $(BUILD)/asan-build.log '$(MAKE) --no-print-directory asan' \
		$(MAKE) --no-print-directory test-plain-run
	@SHOW=1 tools/beside.sh $(BUILD)/fuzz-smoke.log '$(MAKE) --no-print-directory test-fuzz-run FUZZ_TIMEOUT=120' \
		$(MAKE) --no-print-directory test-asan-run
	@$(MAKE) --no-print-directory test-bench-lan

# The LAN benchmarks once and briefly, to prove they still work: a tool that
# fails or a node that never answers fails the run, speed never does. Each load
# run lasts a second and the search gets a second to collect (a search that
# finds less than every object is run once more with four times as long, and
# says so); the service's benchmark waits for the service to answer. Every
# failure prints its cause. Without root and a usable ip netns it says it was skipped.
.PHONY: test-bench-lan
test-bench-lan: build
	@if [ "$$(id -u)" != 0 ] || ! ip netns add tavbench-$$$$-probe 2>/dev/null; then \
		echo "test-bench-lan: skipped, the LAN benchmarks need root and ip netns"; \
	else \
		ip netns del tavbench-$$$$-probe; \
		tools/bench_lan.sh --build=$(BUILD) --quick --seconds=1 --search-time=1000 && \
		tools/bench_service.sh --build=$(BUILD) --quick; \
	fi

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)

# Micro-benchmarks of the hot paths (needs Google Benchmark, libbenchmark-dev).
# Options go through BENCH_ARGS, e.g. `make bench BENCH_ARGS=--benchmark_filter=recv`.
bench:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRISK_WERROR=$(WERROR)
	@cmake --build $(BUILD) --target help | grep -q '^tavrisk_bench:' || \
		{ echo "make bench needs Google Benchmark (libbenchmark-dev)" >&2; exit 1; }
	cmake --build $(BUILD) --target tavrisk_bench
	./$(BUILD)/bench/tavrisk_bench $(BENCH_ARGS)

# Benchmarks on a virtual LAN (needs root): tavrisk -D, tavrisk-sim, an echo
# server and an npm echonet-lite node under load side by side, one-shot start
# to exit, and the all-device search. Options go through BENCH_ARGS, e.g.
# `make bench-lan BENCH_ARGS=--quick`; see tools/bench_lan.sh.
# What the home-energy service costs: CPU per poll cycle and RSS with 1, 8 and
# 32 simulated nodes, and a one-shot Get through its control socket (root).
.PHONY: bench-service
bench-service: programs
	$(if $(filter 0,$(shell id -u)),,$(error make bench-service needs root for network namespaces))
	tools/bench_service.sh --build=$(BUILD) $(BENCH_ARGS)

.PHONY: bench-history
bench-history: programs
	$(if $(filter 0,$(shell id -u)),,$(error make bench-history needs root for network namespaces))
	cmake --build $(BUILD) --target history_year
	d=$$(mktemp -d) && $(BUILD)/tools/history_year $$d $(or $(DAYS),365); s=$$?; rm -rf $$d; exit $$s
	tools/bench_history.sh --build=$(BUILD) $(BENCH_ARGS)

.PHONY: bench-lan
bench-lan:
	$(if $(filter 0,$(shell id -u)),,$(error make bench-lan needs root for network namespaces: run it as root (sudo make bench-lan)))
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	@targets="tavrisk loadgen echo_server oneshot_client"; \
	if cmake --build $(BUILD) --target help | grep -q '^tavrisk-sim:'; then targets="$$targets tavrisk-sim"; fi; \
	cmake --build $(BUILD) --target $$targets
	tools/bench_lan.sh --build=$(BUILD) $(BENCH_ARGS)

# The MQTT bridge and /metrics on a virtual LAN (needs root and mosquitto):
# announcement to publish, the service's CPU and memory over 32 nodes of 4
# objects, a scrape. `make bench-bridge BENCH_ARGS=--quick`; see tools/bench_bridge.sh.
.PHONY: bench-bridge
bench-bridge:
	$(if $(filter 0,$(shell id -u)),,$(error make bench-bridge needs root for network namespaces: run it as root (sudo make bench-bridge)))
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) --target tavrisk tavrisk-sim bridge_probe
	tools/bench_bridge.sh --build=$(BUILD) $(BENCH_ARGS)

# The whole suite once under valgrind's memcheck (slow, not in CI): the unit
# tests and the benchmark smoke run directly, and every tavrisk, tavrisk-sim
# and responder process the LAN tests start through TAVRISK_WRAPPER (LAN tests
# need root; their waits stretch by TAVRISK_TIME_SCALE, 30 unless set). Any
# memcheck error in any log fails the target; logs are kept in $(BUILD)/valgrind/.
# VALGRIND_LAN_FILTER narrows the LAN tests (a GoogleTest filter).
VALGRIND           ?= valgrind
VALGRIND_FLAGS     ?= --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite,indirect --track-fds=no
VALGRIND_LAN_FILTER ?= *
VALGRIND_BENCH      = $(VALGRIND) $(VALGRIND_FLAGS) --error-exitcode=99 --log-file=$(BUILD)/valgrind/bench.%p.log \
	$(BUILD)/bench/tavrisk_bench --benchmark_min_time=0.01
.PHONY: valgrind
valgrind:
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRISK_WERROR=$(WERROR)
	cmake --build $(BUILD) --target tavrisk tavrisk-sim tavrisk_unit_tests tavrisk_lan_tests
	rm -rf $(BUILD)/valgrind && mkdir -p $(BUILD)/valgrind
	$(VALGRIND) $(VALGRIND_FLAGS) --error-exitcode=99 --log-file=$(BUILD)/valgrind/unit.%p.log \
		$(BUILD)/tests/tavrisk_unit_tests
	@if cmake --build $(BUILD) --target help | grep -q '^tavrisk_bench:'; then \
		cmake --build $(BUILD) --target tavrisk_bench && echo "$(VALGRIND_BENCH)" && $(VALGRIND_BENCH) >/dev/null; \
	fi
	TAVRISK_WRAPPER="$$(command -v $(VALGRIND)) $(VALGRIND_FLAGS) --log-file=$(abspath $(BUILD))/valgrind/lan.%p.log" \
		$(BUILD)/tests/lan/tavrisk_lan_tests --gtest_filter='$(VALGRIND_LAN_FILTER)'
	@tools/valgrind_check.sh $(BUILD)/valgrind
