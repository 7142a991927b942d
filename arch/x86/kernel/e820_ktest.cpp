// The firmware memory map on the running kernel: its shape after start-up,
// agreement with memblock, and the extension records of the boot protocol.
#include <asm/bootparam.h>
#include <asm/e820.h>
#include <asm/page.h>
#include <varno/compiler.h>
#include <varno/init.h>
#include <varno/ktest.h>
#include <varno/memblock.h>
#include <varno/string.h>

// Whether RAM-like entries (types 1 and 128) cover all of [start, end).
static bool ram_covers(u64 start, u64 end)
{
	for (u32 i = 0; i < e820.nr_map && start < end; i++) {
		const e820entry &e = e820.map[i];
		if (e.type != E820_RAM && e.type != E820_RESERVED_KERN)
			continue;
		if (e.addr + e.size <= start)
			continue;
		if (e.addr > start)
			return false;
		start = e.addr + e.size;
	}
	return start >= end;
}

KTEST(e820, map_is_sorted_and_disjoint_and_memblock_holds_only_its_ram)
{
	KT_EXPECT(e820.nr_map >= 2);
	for (u32 i = 0; i < e820.nr_map; i++) {
		KT_EXPECT(e820.map[i].size != 0);
		if (i + 1 < e820.nr_map)
			KT_EXPECT(e820.map[i].addr + e820.map[i].size <= e820.map[i + 1].addr);
	}
	for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
		const memblock_region &r = memblock.memory.regions[i];
		KT_EXPECT(ram_covers(r.base, r.base + r.size));
	}
	// The first page is never RAM to the allocator, nor the BIOS hole.
	KT_EXPECT(!memblock_is_memory(0));
	KT_EXPECT(!memblock_is_memory(0xa0000));
	KT_EXPECT(e820_any_mapped(0, PAGE_SIZE, E820_RESERVED));
}

KTEST(e820, image_is_ram_and_the_pci_window_lies_in_a_gap)
{
	KT_EXPECT(e820_all_mapped(__pa_symbol(_text), __pa_symbol(_end), E820_RAM));
	KT_EXPECT(pci_mem_start != 0xaeedbabe);
	KT_EXPECT(!e820_any_mapped(pci_mem_start, pci_mem_start + 1, 0));
}

static struct e820map ktest_saved_map;
static u8 ktest_record[PAGE_SIZE] __aligned(PAGE_SIZE);

KTEST(e820, extension_record_entries_join_the_map)
{
	memcpy(&ktest_saved_map, &e820, sizeof(e820));

	auto *sd = reinterpret_cast<setup_data *>(ktest_record);
	const e820entry extra[] = {
		{0x7000000000ULL, 0x100000, E820_RAM},
		{0x7000100000ULL, 0x1000, E820_NVS},
	};
	sd->next = 0;
	sd->type = SETUP_E820_EXT;
	sd->len = sizeof(extra);
	memcpy(sd->data, extra, sizeof(extra));

	u32 before = e820.nr_map;
	parse_e820_ext(__pa_symbol(ktest_record), sizeof(setup_data) + sd->len);
	KT_EXPECT_EQ(e820.nr_map, before + 2);
	KT_EXPECT(e820_all_mapped(0x7000000000ULL, 0x7000100000ULL, E820_RAM));
	KT_EXPECT(e820_all_mapped(0x7000100000ULL, 0x7000101000ULL, E820_NVS));

	// A record claiming more than it holds adds only what lies inside it.
	sd->len = 0x10000000;
	parse_e820_ext(__pa_symbol(ktest_record), sizeof(setup_data) + sizeof(extra));
	KT_EXPECT_EQ(e820.nr_map, before + 2);

	memcpy(&e820, &ktest_saved_map, sizeof(e820));
}
