# Front door: `make` builds build/tallyrn, `make test` runs every test in a
# normal and a sanitizer build, `make demo` runs a day on a sample module.
JOBS ?= $(shell nproc)
# `make install` puts the programs under $(PREFIX)/games and their manual pages
# in section 6, below DESTDIR when it is given; `make package` builds the .deb.
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all build test test-normal test-sanitize crash-test demo bench install package clean
.PHONY: fuzz

# `make fuzz` builds the fuzz targets (fuzz/) with clang in FUZZ_BUILD and
# runs each for FUZZ_SECONDS on its seed corpus; a finding fails it, its
# input printed in base64.
FUZZ_SECONDS ?= 60
FUZZ_BUILD ?= build/fuzz

all: build

build:
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS)

test: test-normal test-sanitize

test-normal: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

test-sanitize:
	cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALLYRN_SANITIZE=ON
	cmake --build build-sanitize -j $(JOBS)
	ctest --test-dir build-sanitize --output-on-failure -j $(JOBS)

# `make crash-test` cuts the built program's night short at its file changes
# on loop-mounted ext4 (data=ordered, data=writeback, noauto_da_alloc) and XFS
# images and checks that the next runs on each image make it one night. It
# needs root, losetup, mkfs.ext4, mkfs.xfs and strace (skipped, saying why,
# without them) and takes a minute or two; CRASH_ARGS go to each test program
# (CRASH_FILE_SYSTEMS=xfs for one file system).
# The four file systems run side by side (the runs mostly wait), each
# writing its log, shown when all have ended.
CRASH_FILE_SYSTEMS = ext4_ordered ext4_writeback ext4_noauto_da_alloc xfs
crash-test: build
	@status=0; pids=""; \
	for fs in $(CRASH_FILE_SYSTEMS); do \
	  build/tallyrn_crash_tests --gtest_filter="*/$$fs" $(CRASH_ARGS) >build/crash-$$fs.log 2>&1 & pids="$$pids $$!"; \
	done; \
	for pid in $$pids; do wait $$pid || status=1; done; \
	for fs in $(CRASH_FILE_SYSTEMS); do cat build/crash-$$fs.log; done; \
	exit $$status

demo: build
	rm -rf build/demo
	build/tallyrn-sample build/demo
	cp build/tallyrn build/demo/tallyrn
	cd build/demo && ./tallyrn; echo "exit code: $$?"
	@echo "--- mail of the player at host position 1 (HOST/Mail1.DAT) ---"
	@tr -d '\r' < build/demo/HOST/Mail1.DAT
	@echo "--- the module after the run, as tallyrn-inspect shows it ---"
	@build/tallyrn-inspect -C build/demo || true

# `make bench` prints the benchmark's tables (a few minutes);
# TALLYRN_BENCH_SHORT=1 gives its short form, BENCH_ARGS its options.
bench: build
	build/tallyrn_bench $(BENCH_ARGS)

install: build
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

package: build
	cmake --build build --target package

fuzz:
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTALLYRN_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target tallyrn_fuzz_units tallyrn_fuzz_run
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf build build-sanitize
