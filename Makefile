# Front door: `make` builds build/tallyrn, `make test` runs every test in a
# normal and a sanitizer build, `make demo` runs a day on a sample module.
JOBS ?= $(shell nproc)

.PHONY: all build test test-normal test-sanitize demo clean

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

clean:
	rm -rf build build-sanitize
