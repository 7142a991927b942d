// Window trimming with this machine's memory map: memory windows lose the
// firmware ROM below 4 GiB and every map entry; other windows are kept.
#include <asm/e820.h>
#include <varno/ioport.h>
#include <varno/ktest.h>

namespace {

bool map_overlaps(u64 start, u64 end)
{
	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry &e = e820.map[i];
		if (e.size && e.addr <= end && e.addr + e.size - 1 >= start)
			return true;
	}
	return false;
}

} // namespace

KTEST(x86_resource, memory_windows_lose_the_firmware_rom)
{
	if (map_overlaps(0xffd00000, 0xffdfffff))
		KT_SKIP("the memory map has an entry below the firmware ROM");
	struct resource win = {};
	win.start = 0xffd00000;
	win.end = 0xffffffff;
	win.flags = RESF_MEM;
	arch_remove_reservations(&win);
	KT_EXPECT_EQ(win.start, 0xffd00000ULL);
	KT_EXPECT_EQ(win.end, 0xffdfffffULL);
}

// Every memory-map entry, RAM included, is taken out of a window that
// covers it.
KTEST(x86_resource, memory_windows_lose_the_map_entries)
{
	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry &e = e820.map[i];
		if (!e.size)
			continue;
		struct resource win = {};
		win.start = e.addr;
		win.end = e.addr + e.size - 1;
		win.flags = RESF_MEM;
		arch_remove_reservations(&win);
		KT_EXPECT(win.end < win.start);
	}
}

KTEST(x86_resource, port_windows_are_kept_whole)
{
	struct resource win = {};
	win.start = 0;
	win.end = 0xffff;
	win.flags = RESF_IO;
	arch_remove_reservations(&win);
	KT_EXPECT_EQ(win.start, 0ULL);
	KT_EXPECT_EQ(win.end, 0xffffULL);
}
