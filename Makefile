# Front door: `make` builds build/tallyrn, `make test` runs every test in a
# normal and a sanitizer build, `make demo` runs a day on a sample module.
JOBS ?= $(shell nproc)
# `make install` puts the programs under $(PREFIX)/games and their manual pages
# in section 6, below DESTDIR when it is given; `make package` builds the .deb.
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all build test test-normal test-sanitize demo bench install package clean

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

demo: build
	rm -rf build/demo
	build/tallyrn-sample build/demo
	cp build/tallyrn build/demo/tallyrn
	cd build/demo && ./tallyrn; echo "exit code: $$?"
	@echo "--- mail of the player at host position 1 (HOST/Mail1.DAT) ---"
	@tr -d '\r' < build/demo/HOST/Mail1.DAT
	@echo "--- the module after the run, as tallyrn-inspect shows it ---"
	@build/tallyrn-inspect -C build/demo || true

bench: build
	build/tallyrn_bench

install: build
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

package: build
	cmake --build build --target package

clean:
	rm -rf build build-sanitize
