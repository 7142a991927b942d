#pragma once
// Memory-type range registers: what drivers, the PAT code and the
// architecture's start-up call.
#include <varno/types.h>

struct cpuinfo_x86;

extern "C" {
// The effective memory type of [start, end), or 0xff when the registers
// are not read or not enabled.
u8 mtrr_type_lookup(u64 start, u64 end);

// Add or remove a variable register for a range, in bytes or in pages:
// the register used, or a negative error. `increment` takes another
// reference on a register that already covers the range with its type.
int mtrr_add(unsigned long base, unsigned long size, unsigned int type, bool increment);
int mtrr_add_page(unsigned long base, unsigned long size, unsigned int type, bool increment);
// reg -1 looks the register up by its exact base and size.
int mtrr_del(int reg, unsigned long base, unsigned long size);
int mtrr_del_page(int reg, unsigned long base, unsigned long size);

// Write-combining for a driver's range when PAT cannot give it: 0 (PAT
// does it), a handle for arch_phys_wc_del, or a negative error.
int arch_phys_wc_add(unsigned long base, unsigned long size);
void arch_phys_wc_del(int handle);
int phys_wc_to_mtrr_index(int handle);

// Start-up, processor bring-up and resume.
void mtrr_bp_init(void);
void mtrr_ap_init(void);
void mtrr_save_state(void);
void set_mtrr_aps_delayed_init(void);
void mtrr_aps_init(void);
void mtrr_bp_restore(void);
void mtrr_save_fixed_ranges(void *info);
// Reserves RAM the write-back registers leave uncovered: 1 when the
// memory map changed.
int mtrr_trim_uncached_memory(unsigned long end_pfn);
}
