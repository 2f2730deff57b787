# The two commands: `make run` and `make test`. See README.md.
BUILD      ?= build
TEST_BUILD ?= build-test
JOBS       ?= $(shell nproc)

.PHONY: all deps build test run fuzz clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

# Sanitizer build (ASan + UBSan); every test registered with CTest runs.
test: deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVAX_SANITIZE=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)

# libFuzzer targets (clang); run one with fuzz/run NAME SECONDS.
fuzz:
	scripts/install-deps fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVAX_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS) --target fuzzers

# The demo: an installation under var/demo (user demo), private Dovecot and
# Postfix on loopback, kovaxd on http://127.0.0.1:8080/ until Ctrl-C.
run: build
	scripts/demo/run $(BUILD)

clean:
	rm -rf $(BUILD) $(TEST_BUILD) build-fuzz
