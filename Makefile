# make run   : the Wii build of the mic program, live in this terminal, a microphone in slot A
# make test  : every build (Wii, GameCube, both with sanitizers, big-endian PowerPC), all tests,
#              and the same runs compared across the builds (make compare)
# make soak  : the seeded soak for 10 simulated hours on each of build/wii and build/gamecube, in
#              parallel processes (SEED=N to choose the seed, SOAK_HOURS=H for another length)
# make bench : the benchmark figures of build/wii (README.md shows those of one run)
JOBS ?= $(shell nproc)
BUILDS := wii gamecube asan-wii asan-gamecube ppc

CONFIG_wii           := -DMIC_CONSOLE=wii -DCMAKE_BUILD_TYPE=RelWithDebInfo
CONFIG_gamecube      := -DMIC_CONSOLE=gamecube -DCMAKE_BUILD_TYPE=RelWithDebInfo
CONFIG_asan-wii      := -DMIC_CONSOLE=wii -DMIC_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1
CONFIG_asan-gamecube := -DMIC_CONSOLE=gamecube -DMIC_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1
CONFIG_ppc           := -DMIC_CONSOLE=wii -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIC_WAV=OFF -DMIC_VIEW=OFF \
                        -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/ppc-linux.cmake

.PHONY: all deps deps-host test run clean soak bench compare
.PRECIOUS: build/%/CMakeCache.txt

all: build-wii build-gamecube

# What every build needs; `make run` needs only the host's part (no cross compiler).
deps:
	@bash scripts/install-deps.sh host ppc

deps-host:
	@bash scripts/install-deps.sh host

build/%/CMakeCache.txt:
	cmake -S . -B build/$* $(CONFIG_$*) >/dev/null

build-%: build/%/CMakeCache.txt
	cmake --build build/$* -j$(JOBS)

check-%: build-%
	ctest --test-dir build/$* -j$(JOBS) --output-on-failure

# Every build first, then every build's tests, then the runs compared across builds;
# any failure fails the whole.
test: deps
	@for b in $(BUILDS); do $(MAKE) --no-print-directory build-$$b || exit 1; done
	@fail=0; for b in $(BUILDS); do \
	  echo "==== tests of build/$$b"; \
	  ctest --test-dir build/$$b -j$(JOBS) --output-on-failure || fail=1; \
	done; \
	echo "==== the same runs in every build"; \
	bash scripts/compare-builds.sh || fail=1; \
	if [ $$fail = 0 ]; then echo "make test: every build passed"; else echo "make test: FAILED"; fi; \
	exit $$fail

# The scenarios of tests/across_builds run on every build: screens, logs and audio must
# be the same, byte for byte.
compare: $(addprefix build-,$(BUILDS))
	@bash scripts/compare-builds.sh

run: deps-host build-wii
	./build/wii/mic --slot-a mic

clean:
	rm -rf build

SOAK_HOURS ?= 10

# Both builds side by side, each on half the cores; one seed for both, printed first, and
# each process's own seed printed with its result.
soak: build-wii build-gamecube
	@seed=$${SEED:-$$(od -An -N8 -tu8 /dev/urandom | tr -d ' ')}; \
	jobs=$$(( ($(JOBS) + 1) / 2 )); \
	echo "make soak: seed $$seed, $(SOAK_HOURS) simulated hours on each of build/wii and build/gamecube"; \
	./build/wii/tests/soak/mic_soak --seed $$seed --hours $(SOAK_HOURS) --jobs $$jobs >build/wii/soak.log 2>&1 & wii=$$!; \
	./build/gamecube/tests/soak/mic_soak --seed $$seed --hours $(SOAK_HOURS) --jobs $$jobs >build/gamecube/soak.log 2>&1 & gc=$$!; \
	wait $$wii; rw=$$?; wait $$gc; rg=$$?; \
	cat build/wii/soak.log build/gamecube/soak.log; \
	if [ $$rw = 0 ] && [ $$rg = 0 ]; then echo "make soak: passed (seed $$seed)"; \
	else echo "make soak: FAILED (seed $$seed; each failure above shows how to run it again)"; exit 1; fi

bench: build-wii
	./build/wii/bench/mic_bench
