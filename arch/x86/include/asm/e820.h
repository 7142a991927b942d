// The firmware memory map (e820): what each physical address range is,
// as the firmware reported it and as boot options and start-up corrected
// it; normalised into sorted, non-overlapping entries.
#pragma once

#include <asm/bootparam.h>
#include <varno/types.h>

// Range types.
#define E820_RAM 1
#define E820_RESERVED 2
#define E820_ACPI 3
#define E820_NVS 4
#define E820_UNUSABLE 5
// Usable RAM the kernel keeps for itself (setup-data records): RAM for
// memblock and the resource tree, but never given back by RAM operations.
#define E820_RESERVED_KERN 128

// 128 firmware entries plus 3 for each of 64 possible memory nodes.
#define E820_X_MAX (E820MAX + 3 * 64)

#define ISA_START_ADDRESS 0xa0000
#define ISA_END_ADDRESS 0x100000
#define BIOS_BEGIN 0x000a0000
#define BIOS_END 0x00100000
#define HIGH_MEMORY (1024 * 1024)

struct e820map {
	u32 nr_map;
	struct e820entry map[E820_X_MAX];
};
static_assert(sizeof(struct e820map) == 4 + 20 * E820_X_MAX);
static_assert(__builtin_offsetof(struct e820map, map) == 4);
static_assert(__builtin_offsetof(struct e820entry, size) == 8);
static_assert(__builtin_offsetof(struct e820entry, type) == 16);

extern "C" {
// Tests the RAM in [start, end) when "memtest" asked for it.
void early_memtest(unsigned long start, unsigned long end);

// The live map, and the copy taken right after the firmware map was read
// (handed to the firmware memory map and to a kexec'd kernel).
extern struct e820map e820;
extern struct e820map e820_saved;
// Start of the PCI memory window (0xaeedbabe until e820_setup_gap).
extern unsigned long pci_mem_start;
// Set when a "mem" or "memmap" option changed the map.
extern int userdef;

// Normalises count entries in place (capacity max_nr_map): sorted, no
// overlaps (the larger type wins), touching entries of one type merged,
// empty entries dropped. -1 (array untouched) when the count is below 2,
// above the capacity, or an entry's end overflows.
int sanitize_e820_map(struct e820entry *biosmap, int max_nr_map, u32 *pnr_map);
void e820_add_region(u64 start, u64 size, int type);
u64 e820_update_range(u64 start, u64 size, unsigned old_type, unsigned new_type);
u64 e820_remove_range(u64 start, u64 size, unsigned old_type, int checktype);
void update_e820(void);
void e820_print_map(const char *who);

int e820_any_mapped(u64 start, u64 end, unsigned type);
int e820_all_mapped(u64 start, u64 end, unsigned type);
// The lowest address at or above start in a RAM or kernel-reserved entry,
// ~0 when there is none.
u64 e820_next_memory(u64 start);
// RAM the firmware reported in all of [start, end) that the live map gives
// the kernel none of ("mem=", "memmap=size$start"): 1 or 0.
int e820_ram_left_out(u64 start, u64 end);
unsigned long e820_end_of_ram_pfn(void);
unsigned long e820_end_of_low_ram_pfn(void);

int e820_search_gap(unsigned long *gapstart, unsigned long *gapsize, unsigned long start_addr,
		    unsigned long long end_addr);
void e820_setup_gap(void);

void parse_e820_ext(u64 phys_addr, u32 data_len);
u64 early_reserve_e820(u64 size, u64 align);

const char *default_machine_specific_memory_setup(void);
void setup_memory_map(void);
void finish_e820_parsing(void);
void memblock_x86_fill(void);
void memblock_find_dma_reserve(void);
void e820_reserve_resources(void);
void e820_reserve_resources_late(void);
void e820_mark_nosave_regions(unsigned long limit_pfn);

// The early boot options "mem" and "memmap".
int parse_memopt(char *p);
int parse_memmap_opt(char *str);
}

// Whether slots of a table, asked about in upward order, hold RAM or
// kernel-reserved memory. The lowest such address at or above one slot
// answers every later slot that starts below it, so the map is walked
// again only for a slot that starts at it or past it, not once per slot.
// A slot starting at it must ask again: an entry of no size there counts
// only for a slot it lies strictly inside.
class E820SlotWalk {
public:
	bool has_memory(u64 start, u64 end)
	{
		if (!known_ || next_ <= start) {
			next_ = e820_next_memory(start);
			known_ = true;
		}
		return next_ < end;
	}

private:
	u64 next_ = 0;
	bool known_ = false;
};
