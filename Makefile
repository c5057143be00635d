# make run   : the Wii build of the mic program, live in this terminal, a microphone in slot A
# make test  : every build (Wii, GameCube, both with sanitizers, big-endian PowerPC) and all tests
JOBS ?= $(shell nproc)
BUILDS := wii gamecube asan-wii asan-gamecube ppc

CONFIG_wii           := -DMIC_CONSOLE=wii -DCMAKE_BUILD_TYPE=RelWithDebInfo
CONFIG_gamecube      := -DMIC_CONSOLE=gamecube -DCMAKE_BUILD_TYPE=RelWithDebInfo
CONFIG_asan-wii      := -DMIC_CONSOLE=wii -DMIC_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1
CONFIG_asan-gamecube := -DMIC_CONSOLE=gamecube -DMIC_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1
CONFIG_ppc           := -DMIC_CONSOLE=wii -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIC_WAV=OFF \
                        -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/ppc-linux.cmake

.PHONY: all deps test run clean
.PRECIOUS: build/%/CMakeCache.txt

all: build-wii build-gamecube

deps:
	@bash scripts/install-deps.sh

build/%/CMakeCache.txt:
	cmake -S . -B build/$* $(CONFIG_$*) >/dev/null

build-%: build/%/CMakeCache.txt
	cmake --build build/$* -j$(JOBS)

check-%: build-%
	ctest --test-dir build/$* -j$(JOBS) --output-on-failure

# Every build first, then every build's tests; any failure fails the whole.
test: deps
	@for b in $(BUILDS); do $(MAKE) --no-print-directory build-$$b || exit 1; done
	@fail=0; for b in $(BUILDS); do \
	  echo "==== tests of build/$$b"; \
	  ctest --test-dir build/$$b -j$(JOBS) --output-on-failure || fail=1; \
	done; \
	if [ $$fail = 0 ]; then echo "make test: every build passed"; else echo "make test: FAILED"; fi; \
	exit $$fail

run: deps build-wii
	./build/wii/mic --slot-a mic

clean:
	rm -rf build
