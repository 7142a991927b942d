# Varno: build, run and test.
#
#   make            build the kernel image and the tests
#   make run        boot it in QEMU on the serial console
#                   (INITRD=archive, APPEND="extra command line", MEM=, MACHINE=, CPU=)
#   make test       build everything and run every test layer
#   make bench      run the benchmarks

BUILD ?= build
MEM ?= 256M
MACHINE ?= pc
CPU ?= qemu64
INITRD ?=
APPEND ?=
JOBS ?= $(shell nproc)

.PHONY: all setup configure build run test bench clean

all: build

setup:
	@sh scripts/setup.sh

# Configuring needs the set-up done (the dependency sources), also under -j.
$(BUILD)/build.ninja: CMakeLists.txt | setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null

configure: setup $(BUILD)/build.ninja

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@python3 scripts/run-qemu.py --kernel $(BUILD)/varno.elf --memory $(MEM) \
		--machine $(MACHINE) --cpu $(CPU) --initrd "$(INITRD)" --append "$(APPEND)"

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@sh bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
