// Which frames a mapping of physical memory may name: those within both
// the processor's address width and the frame field of a page-table
// entry. A frame past either would lose its high bits in the entry and
// land on a lower frame, RAM included, that the access rules never saw.
#include <asm/devmem.h>
#include <asm/page.h>
#include <varno/ktest.h>

KTEST(devmem, frames_past_the_address_width_or_the_entry_field_are_refused)
{
	constexpr unsigned long page = 1UL << PAGE_SHIFT;
	const struct {
		unsigned int phys_bits;
		unsigned long pfn;
		unsigned long size;
		int fits;
	} cases[] = {
		{40, 0x200, page, 1},
		// The last frame of a 40-bit address space, and one past it.
		{40, (1UL << 28) - 1, page, 1},
		{40, 1UL << 28, page, 0},
		{40, (1UL << 28) - 1, 2 * page, 0},
		// A processor reporting more bits than an entry holds: bits 46
		// and 47 of an address would be dropped from the entry.
		{48, (1UL << 34) - 1, page, 1},
		{48, 1UL << 34, page, 0},
		{48, (1UL << 35) | 0x200, page, 0},
		{52, 1UL << 34, page, 0},
		{52, 1UL << 39, page, 0},
		// Sizes and frame numbers that would wrap a sum.
		{52, 0x200, ~0UL, 0},
		{52, ~0UL, page, 0},
	};
	for (const auto &c : cases) {
		KT_EXPECT_EQ(devmem_frames_within(c.pfn, c.size, c.phys_bits), c.fits);
	}
}
