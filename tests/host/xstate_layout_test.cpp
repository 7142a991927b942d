// The XSAVE area layout read from CPUID leaf 0xD: component slots of an
// enabled mask, and each component's place and size, from captured and
// synthetic CPUID tables.
#include "kapi.h"

#include <gtest/gtest.h>

#include "cpuid_dumps.h"
#include "kapi_rename_on.h"
#include <asm/fpu/xstate.h>
#include "kapi_rename_off.h"

namespace {

const cpuid_record *cur_table;
std::size_t cur_len;

template <std::size_t N>
void use_table(const cpuid_record (&t)[N])
{
	cur_table = t;
	cur_len = N;
}

} // namespace

// Sub-leaves not in the table answer zeros, as the processor does past its
// last component.
extern "C" void host_cpuid(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	for (std::size_t i = 0; i < cur_len; i++) {
		const cpuid_record &r = cur_table[i];
		if (r.leaf == *eax && r.sub == *ecx) {
			*eax = r.eax;
			*ebx = r.ebx;
			*ecx = r.ecx;
			*edx = r.edx;
			return;
		}
	}
	*eax = *ebx = *ecx = *edx = 0;
}

TEST(XstateLayout, FeatureSlotsArePositionOfHighestBitPlusOne)
{
	struct {
		u64 mask;
		unsigned int slots;
	} const cases[] = {
		{0x0, 0}, {0x1, 1}, {0x3, 2}, {0x7, 3}, {0x1f, 5}, {0xff, 8}, {0x21f, 10}, {0x80, 8},
		{1ULL << 63, 64},
	};
	for (const auto &c : cases)
		EXPECT_EQ(xstate_feature_slots(c.mask), c.slots) << std::hex << c.mask;
}

TEST(XstateLayout, MaxModelComponentsUpToTheFirstEmptySubLeaf)
{
	use_table(cpuid_max);
	unsigned int offsets[10], sizes[10];
	std::memset(offsets, 0xff, sizeof(offsets));
	std::memset(sizes, 0xff, sizeof(sizes));
	xstate_read_layout(10, offsets, sizes);
	// FP and SSE live in the legacy image: no entries of their own.
	EXPECT_EQ(offsets[0], 0u);
	EXPECT_EQ(sizes[1], 0u);
	EXPECT_EQ(offsets[2], 0x240u);
	EXPECT_EQ(sizes[2], 0x100u);
	EXPECT_EQ(offsets[3], 0x3c0u);
	EXPECT_EQ(sizes[3], 0x40u);
	// Sub-leaf 4 answers size 0: the walk stops, the rest stay 0.
	for (unsigned int k = 4; k < 10; k++) {
		EXPECT_EQ(offsets[k], 0u) << k;
		EXPECT_EQ(sizes[k], 0u) << k;
	}
}

TEST(XstateLayout, AvxAndAvx512Components)
{
	static constexpr cpuid_record avx512[] = {
		{0xd, 0, 0xe7, 0xa88, 0xa88, 0},
		{0xd, 2, 0x100, 0x240, 0, 0},
		{0xd, 3, 0x40, 0x3c0, 0, 0},
		{0xd, 4, 0x40, 0x400, 0, 0},
		{0xd, 5, 0x40, 0x440, 0, 0},
		{0xd, 6, 0x200, 0x480, 0, 0},
		{0xd, 7, 0x400, 0x680, 0, 0},
	};
	use_table(avx512);
	unsigned int offsets[8], sizes[8];
	xstate_read_layout(xstate_feature_slots(0xe7), offsets, sizes);
	const unsigned int want_offsets[8] = {0, 0, 0x240, 0x3c0, 0x400, 0x440, 0x480, 0x680};
	const unsigned int want_sizes[8] = {0, 0, 0x100, 0x40, 0x40, 0x40, 0x200, 0x400};
	for (unsigned int k = 0; k < 8; k++) {
		EXPECT_EQ(offsets[k], want_offsets[k]) << k;
		EXPECT_EQ(sizes[k], want_sizes[k]) << k;
	}
}

TEST(XstateLayout, FewerSlotsThanComponentsReadsOnlyThose)
{
	use_table(cpuid_skylake_client);
	unsigned int offsets[3] = {1, 1, 1}, sizes[3] = {1, 1, 1};
	xstate_read_layout(3, offsets, sizes);
	EXPECT_EQ(offsets[2], 0x240u);
	EXPECT_EQ(sizes[2], 0x100u);
	EXPECT_EQ(offsets[1], 0u);
}
