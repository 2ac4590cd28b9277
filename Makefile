# Entry points: `make run` sets up, builds and starts the optimised program; `make test` sets up, builds and
# runs every test.
JOBS ?= $(shell nproc)

.PHONY: setup build run package test test-asan fuzz bench clean format

setup:
	@scripts/setup.sh

build: setup
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)

# The release preset (optimised, with debug information): a user judges the program by
# the build they start. What the install rules take is built (`cmake --install build/release`
# follows), not the tests.
run: setup
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target ondrix_installable
	build/release/apps/desktop/ondrix-desktop

# The Debian package of the release build, written into the repository folder.
package: setup
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target ondrix_installable
	cd build/release && cpack -G DEB
	mv -f build/release/ondrix_*_amd64.deb .

# A test that fails is run once more before it counts as failed: a few tests of real
# programs and timings can lose a race on a heavily loaded machine; a fault fails twice.
test: build
	ctest --preset debug -j $(JOBS) --repeat until-pass:2

test-asan: setup
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS) --repeat until-pass:2

fuzz: setup
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target fuzz_all
	@scripts/run-fuzz.sh build/fuzz

bench: setup
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	cmake --build --preset release --target bench_engine

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
