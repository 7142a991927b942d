// FFH C-states: what CPUID 5 says of a firmware MWAIT hint, and when
// bus-master arbitration need not be disabled before C3.
#include <gtest/gtest.h>

#include "../../arch/x86/kernel/acpi/cstate_rules.h"

using namespace cstate_rules;

namespace {

constexpr u32 BOTH = CPUID5_ECX_EXTENSIONS_SUPPORTED | CPUID5_ECX_INTERRUPT_BREAK;

TEST(MwaitHint, DecodedAgainstTheSubStateCounts)
{
	struct row {
		const char *name;
		u32 hint, ecx, edx;
		MwaitCheck result;
		unsigned int type, substates;
		u32 edx_shifted;
	};
	// EDX 0x00002220: C0 none, C1 two, C2 two, C3 two sub-states.
	const row rows[] = {
		{"C1 hint", 0x00, BOTH, 0x00002220, MwaitCheck::usable, 1, 2, 0x222},
		{"C2 sub-state 1", 0x11, BOTH, 0x00002220, MwaitCheck::usable, 2, 2, 0x22},
		{"C3 type with counts", 0x20, BOTH, 0x00002220, MwaitCheck::usable, 3, 2, 0x2},
		{"C3 type without counts", 0x20, BOTH, 0x00000220, MwaitCheck::no_substates, 3, 0, 0x0},
		{"C6 with bits 31:28 only", 0x60, BOTH, 0x30000000, MwaitCheck::usable, 7, 3, 0x3},
		{"no interrupt break", 0x10, CPUID5_ECX_EXTENSIONS_SUPPORTED, 0x00002220, MwaitCheck::no_extensions, 2, 2,
		 0x22},
		{"no extensions", 0x10, CPUID5_ECX_INTERRUPT_BREAK, 0x00002220, MwaitCheck::no_extensions, 2, 2, 0x22},
		{"type 8 has no count field", 0x70, BOTH, 0xffffffff, MwaitCheck::no_substates, 8, 0, 0},
		{"type 16", 0xf0, BOTH, 0xffffffff, MwaitCheck::no_substates, 16, 0, 0},
		{"sub-state bits ignored", 0x2f, BOTH, 0x00002220, MwaitCheck::usable, 3, 2, 0x2},
	};
	for (const row &r : rows) {
		const mwait_hint_check c = mwait_check(r.hint, r.ecx, r.edx);
		EXPECT_EQ(c.result, r.result) << r.name;
		EXPECT_EQ(c.type, r.type) << r.name;
		EXPECT_EQ(c.substates, r.substates) << r.name;
		EXPECT_EQ(c.edx_shifted, r.edx_shifted) << r.name;
	}
}

TEST(BusMasterControl, NotNeededOnNewerIntel)
{
	EXPECT_TRUE(bm_control_unneeded(true, 6, 0xf));
	EXPECT_TRUE(bm_control_unneeded(true, 6, 0x3c));
	EXPECT_FALSE(bm_control_unneeded(true, 6, 0xe));
	EXPECT_FALSE(bm_control_unneeded(true, 0xf, 0x4));
	EXPECT_TRUE(bm_control_unneeded(true, 0x10, 0));
	EXPECT_FALSE(bm_control_unneeded(false, 0x17, 0x1));
	EXPECT_FALSE(bm_control_unneeded(false, 6, 0xf));
}

} // namespace
