# Thin wrapper over CMake. `make run` and `make test` install what is missing,
# build, and then run the server in the foreground or every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test bench package image fuzz soak clean

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/zelkserver -d

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Debian packages (zelkserver, zelkserver-dev) into $(BUILD)/packages/.
package: build
	cmake --build $(BUILD) --target package

# The OCI image zelkserver:<version> with podman; BASE=IMAGE builds on a
# Debian 12 image of your own instead of one made here from the apt mirror.
# PODMAN="podman --root ..." passes options to podman.
BASE ?=
image: package
	packaging/container/build-image.sh $$(ls -t $(BUILD)/packages/zelkserver_*.deb | head -n1) $(BASE)

bench: build
	cmake --build $(BUILD) --target bench -j $(JOBS)

# Every fuzz target for FUZZ_SECONDS each, in FUZZ_JOBS processes side by
# side, in a clang build of its own.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_FUZZ=ON
	cmake --build build-fuzz --target fuzz_targets -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) tests/fuzz/run-fuzz.sh

# The real server with the soak plugins for SOAK_SECONDS, judged on memory
# and counts; the plot goes to $(BUILD)/soak/memory.png.
SOAK_SECONDS ?= 600
soak: build
	cmake --build $(BUILD) --target soak_parts -j $(JOBS)
	$(BUILD)/tests/soak_driver $(SOAK_SECONDS) $(BUILD)/zelkserver $(BUILD)/tests/soak_plugin.so \
	  $(BUILD)/tests/soak_small_ram.so $(BUILD)/soak

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
