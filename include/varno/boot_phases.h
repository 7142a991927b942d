// Where a boot spends its time, for the benchmarks: the cycle counter at
// the kernel's entry and when memory management is set up, and the cycles
// spent in the start-up waits that hardware set-up needs (calibrations
// against a reference timer, probes that wait for a device). One line
// gives them in the log just before the first user program starts; under
// QEMU's -icount the counter counts guest instructions, so bench/run.sh
// splits the boot into phases from it.
#pragma once

#include <asm/timex.h>
#include <varno/compiler.h>
#include <varno/types.h>

extern "C" {
// Set once each, at start-up.
extern u64 boot_entry_cycles;
extern u64 boot_memory_cycles;
extern u64 boot_wait_cycles;
extern u64 boot_memory_wait_cycles;

// Stamps the end of memory set-up, and prints the stamps.
void boot_phases_memory_done(void);
void boot_phases_print(void);
}

// Adds the cycles of one start-up wait to boot_wait_cycles. Waits do not
// nest: each guard sits at the outermost function of one wait.
class [[nodiscard]] BootWait {
public:
	BootWait() : start_(get_cycles()) {}
	~BootWait() { boot_wait_cycles += get_cycles() - start_; }
	BootWait(const BootWait &) = delete;
	BootWait &operator=(const BootWait &) = delete;

private:
	u64 start_;
};
