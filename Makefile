# Varno: build, run and test.
#
#   make            build the kernel image and the tests
#   make image      build only the kernel image and its boot shim
#   make run        boot it in QEMU on the serial console (builds the image and,
#                   without INITRD=, the run archive whose /init is tests/user/hello.c)
#                   (INITRD=archive, APPEND="extra command line", MEM=, MACHINE=, CPU=, SMP=, NUMA=)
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
# Processors of the machine: more than one, so that a user sees them all run.
SMP ?= 2
# Memory nodes (0: none described): memory and processors split evenly.
NUMA ?= 0
INITRD ?=
APPEND ?=
JOBS ?= $(shell nproc)
# The system's interpreter when there is one: a version manager's shim in
# front of python3 can cost seconds per start.
PYTHON ?= $(firstword $(wildcard /usr/bin/python3) python3)

export VARNO_APPEND := $(value APPEND)
export VARNO_INITRD := $(value INITRD)
# Without an archive of the caller's, the run archive: a program of ours as
# /init that sets up a small system and starts busybox's shell.
ifeq ($(value INITRD),)
RUN_ARCHIVE := $(BUILD)/tests/user/run.cpio
export VARNO_INITRD := $(RUN_ARCHIVE)
endif

.PHONY: all setup configure build image run run-image test bench clean

all: build

setup:
	@sh scripts/setup.sh

# The set-up runs once per build directory (again when its scripts change),
# not on every make: it asks the package database about every package.
SETUP_STAMP := $(BUILD)/.setup-done
$(SETUP_STAMP): scripts/setup.sh scripts/fetch-deps.sh
	@sh scripts/setup.sh
	@mkdir -p $(BUILD) && touch $@

# Configuring needs the set-up done (the dependency sources), also under -j.
$(BUILD)/build.ninja: CMakeLists.txt | $(SETUP_STAMP)
	@echo "setup: [3/3] configuring the build in $(BUILD)/"
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null

configure: $(SETUP_STAMP) $(BUILD)/build.ninja

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Only what is booted: the image and its boot shim, not the tests.
image: configure
	@cmake --build $(BUILD) -j $(JOBS) --target varno

# What make run boots, brought up to date in one build call.
run-image: configure
	@cmake --build $(BUILD) -j $(JOBS) --target varno $(if $(filter 1,$(EFI)),varno_efi_image) \
		$(if $(RUN_ARCHIVE),run_archive)

# On a built tree make run goes straight to QEMU: the build is checked only
# when a file of the tree is newer than the start of the last build make run
# did, or the commit (which the image's version names) changed.
RUN_STAMP := $(BUILD)/.run-built$(if $(RUN_ARCHIVE),-with-archive)$(if $(filter 1,$(EFI)),-efi)
# (make splits paths on spaces: a relative build directory is taken as it
# stands, so that a checkout whose path has spaces works.)
BUILD_IN_TREE := ./$(if $(filter /%,$(BUILD)),$(patsubst $(CURDIR)/%,%,$(BUILD)),$(patsubst ./%,%,$(BUILD)))
run:
	@head=$$(git rev-parse -q HEAD 2>/dev/null); \
	if [ ! -f $(RUN_STAMP) ] || [ ! -f $(BUILD)/varno.elf ] || \
	   [ "$$head" != "$$(cat $(RUN_STAMP))" ] || \
	   [ -n "$$(find . -path ./.git -prune -o -path '$(BUILD_IN_TREE)' -prune -o \
		-newer $(RUN_STAMP) -print -quit)" ]; then \
		mkdir -p $(BUILD) && echo "$$head" >$(RUN_STAMP).new && \
		$(MAKE) --no-print-directory run-image && mv $(RUN_STAMP).new $(RUN_STAMP); \
	fi
	@$(PYTHON) scripts/run-qemu.py --kernel $(BUILD)/varno.elf $(if $(filter 1,$(EFI)),--efi) \
		--memory $(MEM) --machine $(MACHINE) --cpu $(CPU) --smp $(SMP) --numa $(NUMA) --append-from-env

# A failed run ends with a digest of why each failed test failed, since
# ctest prints a failing test's output among the others' lines. ctest has
# two slots for each of the JOBS processors: a busy test takes two, a
# long boot that idles half its time one (tests/test_weights.cmake).
test: build
	@cd $(BUILD) && ctest --output-on-failure -j $$((2 * $(JOBS))) || \
		{ status=$$?; $(PYTHON) "$(CURDIR)/scripts/test-failures.py" Testing/Temporary/LastTest.log; exit $$status; }

bench: configure
	@sh bench/run.sh $(BUILD) $(JOBS)

clean:
	rm -rf $(BUILD)
