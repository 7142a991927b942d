# Varno: build, run and test.
#
#   make            build the kernel image and the tests
#   make image      build only the kernel image and its boot shim
#   make run        boot it in QEMU on the serial console (builds the image and,
#                   without INITRD=, the run archive whose /init is tests/user/hello.c)
#                   (INITRD=archive, APPEND="extra command line", MEM=, MACHINE=, CPU=)
#   make test       build everything and run every test layer
#   make bench      time a clean build and a full test run, run the benchmarks,
#                   and print every figure in one table
#
# APPEND and INITRD reach the kernel and QEMU exactly as typed: they travel
# in the environment, never through a shell command line, so `$`, quotes
# and backticks in them are the kernel's to read.

BUILD ?= build
MEM ?= 256M
MACHINE ?= pc
CPU ?= qemu64
INITRD ?=
APPEND ?=
JOBS ?= $(shell nproc)

export VARNO_APPEND := $(value APPEND)
export VARNO_INITRD := $(value INITRD)
# Without an archive of the caller's, the run archive: a program of ours as
# /init that prints the kernel's name and memory and echoes what is typed.
ifeq ($(value INITRD),)
RUN_ARCHIVE := $(BUILD)/tests/user/run.cpio
export VARNO_INITRD := $(RUN_ARCHIVE)
endif

.PHONY: all setup configure build image run test bench clean

all: build

setup:
	@sh scripts/setup.sh

# Configuring needs the set-up done (the dependency sources), also under -j.
$(BUILD)/build.ninja: CMakeLists.txt | setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null

configure: setup $(BUILD)/build.ninja

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Only what is booted: the image and its boot shim, not the tests.
image: configure
	@cmake --build $(BUILD) -j $(JOBS) --target varno

run: image
	@$(if $(RUN_ARCHIVE),cmake --build $(BUILD) -j $(JOBS) --target run_archive,true)
	@python3 scripts/run-qemu.py --kernel $(BUILD)/varno.elf --memory $(MEM) \
		--machine $(MACHINE) --cpu $(CPU) --append-from-env

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: configure
	@sh bench/run.sh $(BUILD) $(JOBS)

clean:
	rm -rf $(BUILD)
