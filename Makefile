# The user's entry: `make` sets up, builds build/qv and runs the example;
# `make check` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build example check check-asan clean

all: build example

deps:
	@sh scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

example: build
	@sh examples/run.sh $(BUILD)/qv

check: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
check-asan:
	$(MAKE) check BUILD=build-asan CMAKE_FLAGS=-DCMAKE_BUILD_TYPE=Sanitize

clean:
	rm -rf build build-asan
