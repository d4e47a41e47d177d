# Front door: `make` builds build/tallyrn, `make test` runs every test in a
# normal and a sanitizer build, `make demo` runs a night on a sample module.
# Each target first makes sure the Debian packages it uses are there
# (tools/need-packages.sh: installed when run as root, else named with the
# command that installs them).
JOBS ?= $(shell nproc)
# Tests run two to a core: many spend their time in the night's waits (half a
# second a record), a lock's breaking age or a share's server, not the CPU.
TEST_JOBS ?= $(shell expr $(JOBS) \* 2)
NEED = tools/need-packages.sh
BUILD_PACKAGES = cmake ninja-build g++ nlohmann-json3-dev
# Everything the tests use, so that none of them is skipped for a missing
# program: the live terminal (tmux), the traced syncs (strace), two FUSE
# mounts of one module (bindfs), the two network shares (sshd and sshfs;
# smbd and smbnetfs) and the check of the packaged units (systemd-analyze).
TEST_PACKAGES = $(BUILD_PACKAGES) libgtest-dev tmux strace bindfs \
  openssh-server openssh-client sshfs samba smbnetfs systemd
BENCH_PACKAGES = $(BUILD_PACKAGES) libgtest-dev
CRASH_PACKAGES = $(BUILD_PACKAGES) libgtest-dev e2fsprogs xfsprogs btrfs-progs strace
# libFuzzer and the sanitizer runtimes of the distribution's clang.
FUZZ_PACKAGES = $(BUILD_PACKAGES) clang libclang-rt-dev
CONFIGURE = cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
# `make install` puts the programs under $(PREFIX)/games and their manual pages
# in section 6, below DESTDIR when it is given; `make package` builds the .deb.
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all build test test-normal test-sanitize crash-test demo bench install package clean
.PHONY: fuzz test-packages

# `make fuzz` builds the fuzz targets (fuzz/) with clang in FUZZ_BUILD and
# runs each for FUZZ_SECONDS on its seed corpus; a finding fails it, its
# input printed in base64.
FUZZ_SECONDS ?= 60
FUZZ_BUILD ?= build/fuzz

all: build

build:
	@$(NEED) make $(BUILD_PACKAGES)
	$(CONFIGURE)
	cmake --build build -j $(JOBS)

test: test-normal test-sanitize

# Once for both builds, also when they are made side by side (make -j).
test-packages:
	@$(NEED) "make test" $(TEST_PACKAGES)

test-normal: test-packages
	$(CONFIGURE)
	cmake --build build -j $(JOBS)
	ctest --test-dir build --output-on-failure -j $(TEST_JOBS)

test-sanitize: test-packages
	cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALLYRN_SANITIZE=ON
	# Only what ctest runs: the benchmark and the crash test run from build/.
	cmake --build build-sanitize -j $(JOBS) --target tallyrn_tests
	ctest --test-dir build-sanitize --output-on-failure -j $(TEST_JOBS)

# `make crash-test` cuts the built program's night short at its file changes
# on loop-mounted ext4 (data=ordered, data=writeback, noauto_da_alloc), XFS
# and Btrfs images and checks that the next runs on each image make it one
# night. It needs root, losetup, mkfs.ext4, mkfs.xfs, mkfs.btrfs and strace,
# and a kernel that mounts copies of one image side by side (skipped, saying
# why, without them) and takes a minute or two; CRASH_ARGS go to each test
# program (CRASH_FILE_SYSTEMS=btrfs for one file system).
# The five file systems run side by side (the runs mostly wait), each
# writing its log, shown when all have ended.
CRASH_FILE_SYSTEMS = ext4_ordered ext4_writeback ext4_noauto_da_alloc xfs btrfs
crash-test:
	@$(NEED) "make crash-test" $(CRASH_PACKAGES)
	$(CONFIGURE)
	cmake --build build -j $(JOBS) --target tallyrn_crash_tests
	@status=0; pids=""; \
	for fs in $(CRASH_FILE_SYSTEMS); do \
	  build/tallyrn_crash_tests --gtest_filter="*/$$fs" $(CRASH_ARGS) >build/crash-$$fs.log 2>&1 & pids="$$pids $$!"; \
	done; \
	for pid in $$pids; do wait $$pid || status=1; done; \
	for fs in $(CRASH_FILE_SYSTEMS); do cat build/crash-$$fs.log; done; \
	exit $$status

# `make demo` builds the three programs it runs, writes an ordinary night's
# module under build/demo and runs the night there with its run record in
# build/demo-run.log; then it shows the record, a debtor's statement, the
# inspector's view of the module and a key to it all (tools/demo-key.txt).
# It fails when the run does.
demo:
	@$(NEED) "make demo" $(BUILD_PACKAGES)
	$(CONFIGURE)
	cmake --build build -j $(JOBS) --target tallyrn tallyrn-sample tallyrn-inspect
	rm -rf build/demo build/demo-run.log
	build/tallyrn-sample --night build/demo
	cp build/tallyrn build/demo/tallyrn
	@echo "--- the night: the status screen as the run leaves it ---"
	@status=0; (cd build/demo && ./tallyrn --log ../demo-run.log) || status=$$?; \
	echo "--- the run record (build/demo-run.log) ---"; \
	if [ -f build/demo-run.log ]; then cat build/demo-run.log; else echo "(none: the run wrote no record)"; fi; \
	if [ $$status -ne 0 ]; then echo "make demo: the run ended with exit code $$status" >&2; exit $$status; fi
	@mail=$$(grep -l "Crane's Cauldron" build/demo/HOST/Mail*.DAT) && \
	echo "--- the statement mailed to Magda, in debt ($$mail) ---" && \
	tr -d '\r' <"$$mail"
	@echo "--- the module after the night, as tallyrn-inspect shows it ---"
	@build/tallyrn-inspect -C build/demo || [ $$? -eq 1 ]  # 1: problems found (the missing owner)
	@cat tools/demo-key.txt

# `make bench` prints the benchmark's tables (a few minutes);
# TALLYRN_BENCH_SHORT=1 gives its short form, BENCH_ARGS its options.
bench:
	@$(NEED) "make bench" $(BENCH_PACKAGES)
	$(CONFIGURE)
	cmake --build build -j $(JOBS) --target tallyrn_bench
	build/tallyrn_bench $(BENCH_ARGS)

install: build
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

# The package is made in a build of its own (PACKAGE_BUILD, no tests) from
# the two programs, their manual pages and the changelog alone, and left in
# build/.
PACKAGE_BUILD ?= build/package
package:
	@$(NEED) make $(BUILD_PACKAGES)
	cmake -S . -B $(PACKAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build $(PACKAGE_BUILD) -j $(JOBS) --target tallyrn tallyrn-inspect man_pages changelog
	cd $(PACKAGE_BUILD) && cpack -G DEB
	cp $(PACKAGE_BUILD)/tallyrn_*.deb build/

fuzz:
	@$(NEED) "make fuzz" $(FUZZ_PACKAGES)
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTALLYRN_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target tallyrn_fuzz_units tallyrn_fuzz_run
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf build build-sanitize
