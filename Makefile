# Vorelin: two commands on a fresh Debian 12 machine.
#   make run    set up, build and start the program (under Xvfb without a display)
#   make test   set up, build and run every test
# Further targets: make build, make bench, make format, make clean.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup build run test bench format clean

all: build

setup:
	@scripts/setup.sh

build: setup
	@node scripts/assemble-vendor.mjs
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

run: build
	@scripts/run.sh

test: build
	@scripts/test.sh

bench: build
	@node bench/run.mjs

format:
	@clang-format -i $$(git ls-files 'backend/*.cpp' 'backend/*.h')

clean:
	rm -rf $(BUILD) dist/vendor dist/marked.min.js
