// The NetBurst event config: packing of the CCCR and ESCR images, the
// generic configs with their ESCR select, the ESCR and CCCR values an
// enabled event writes, the cycles alias, the thread-bit moves and the
// checks of raw configs.
#include <gtest/gtest.h>

#include "../../arch/x86/kernel/cpu/perf_event_p4_rules.h"

using namespace p4;

namespace {

TEST(P4Rules, PackingKeepsTheTwoImagesApart)
{
	const u64 config = p4_config_pack_escr(0x2600020c) | p4_config_pack_cccr(0x0403d000);
	EXPECT_EQ(config, 0x2600020c0403d000ULL);
	EXPECT_EQ(p4_config_unpack_escr(config), 0x2600020cU);
	EXPECT_EQ(p4_config_unpack_cccr(config), 0x0403d000U);
	EXPECT_EQ(p4_config_unpack_event(0x3000020000000200ULL), static_cast<unsigned int>(P4_EVENT_GLOBAL_POWER_EVENTS));
	EXPECT_EQ(p4_config_unpack_emask(0x4c000a0000000000ULL), 0x5U << P4_ESCR_EVENTMASK_SHIFT);
	EXPECT_EQ(p4_config_unpack_metric(0x4a0002000000a003ULL), 3U);
	EXPECT_TRUE(p4_is_ht_slave(P4_CONFIG_HT));
}

TEST(P4Rules, TellingRowsOfTheBindTable)
{
	const p4_event_bind &power = p4_event_bind_map[P4_EVENT_GLOBAL_POWER_EVENTS];
	EXPECT_EQ(power.opcode, 0x1306U);
	EXPECT_EQ(power.escr_msr[0], 0x3a2U);
	EXPECT_EQ(power.escr_msr[1], 0x3a3U);
	EXPECT_EQ(power.escr_emask, 0x200U);
	EXPECT_EQ(power.shared, 0U);
	EXPECT_EQ(power.cntr[0][0], 0);
	EXPECT_EQ(power.cntr[1][0], 2);
	const p4_event_bind &retired = p4_event_bind_map[P4_EVENT_INSTR_RETIRED];
	EXPECT_EQ(retired.opcode, 0x0204U);
	EXPECT_EQ(retired.escr_msr[0], 0x3b8U);
	EXPECT_EQ(retired.escr_emask, 0x1e00U);
	EXPECT_EQ(retired.cntr[0][2], 16);
	EXPECT_EQ(retired.cntr[1][2], 17);
	const p4_event_bind &deliver = p4_event_bind_map[P4_EVENT_TC_DELIVER_MODE];
	EXPECT_EQ(deliver.opcode, 0x0101U);
	EXPECT_EQ(deliver.escr_msr[0], 0x3c4U);
	EXPECT_EQ(deliver.shared, 1U);
	EXPECT_EQ(deliver.cntr[0][0], 4);
	EXPECT_EQ(deliver.cntr[1][1], 7);
}

TEST(P4Rules, TheEscrTableFindsEveryEscrAtItsIndex)
{
	EXPECT_EQ(p4_get_escr_idx(0x3a0), 0);
	EXPECT_EQ(p4_get_escr_idx(0x3e1), 65);
	EXPECT_EQ(p4_get_escr_idx(0x3bf), -1); // a hole
	EXPECT_EQ(p4_get_escr_idx(0x3d0), -1);
	EXPECT_EQ(p4_get_escr_idx(0x39f), -1);
	EXPECT_EQ(p4_get_escr_idx(0x3e2), -1);
	for (const p4_event_bind &b : p4_event_bind_map)
		for (u32 m : b.escr_msr)
			EXPECT_EQ(p4_escr_table.addr[m - MSR_P4_ESCR_FIRST], m);
}

TEST(P4Rules, GenericConfigsGetTheirEscrSelect)
{
	const struct {
		u64 generic, with_select;
	} cases[] = {
		{0x3000020000000200ULL, 0x300002000000c200ULL}, // cycles: select 6
		{0x4c000a0000000000ULL, 0x4c000a0000008000ULL}, // instructions: select 4
		{0x12007e0000000000ULL, 0x12007e000000e000ULL}, // cache references: select 7
		{0x38003c0000000000ULL, 0x38003c0000004000ULL}, // branches: select 2
		{0x1800060001040000ULL, 0x180006000104c000ULL}, // bus cycles: select 6
	};
	for (const auto &t : cases)
		EXPECT_EQ(p4_config_with_select(t.generic), t.with_select) << std::hex << t.generic;
}

TEST(P4Rules, EnabledEventsWriteHardwareCodesAndNoSoftwareBits)
{
	const struct {
		u64 config;
		u64 escr, cccr;
	} cases[] = {
		// Cycles on thread 0, both modes.
		{0x3000020c0403c200ULL, 0x2600020c, 0x0403d000},
		// Instructions retired, kernel only.
		{0x4c000a0804038000ULL, 0x04000a08, 0x04039000},
		// A replay event with its PEBS metric (software bits dropped).
		{0x4a0002040403a001ULL, 0x12000204, 0x0403b000},
		// Thread 1: the HT bit never reaches the ESCR.
		{0xb000020308038000ULL | P4_CONFIG_HT, 0x26000203, 0x08039000},
	};
	for (const auto &t : cases) {
		EXPECT_EQ(p4_escr_hw_value(t.config), t.escr) << std::hex << t.config;
		EXPECT_EQ(p4_cccr_hw_value(t.config), t.cccr) << std::hex << t.config;
	}
}

TEST(P4Rules, TheCyclesAliasKeepsThreadBitsAndTakesItsSelect)
{
	const u64 cycles = 0x3000020c0403c200ULL;
	const u64 alias = p4_get_alias_event(cycles);
	EXPECT_EQ(alias, 0x4801fe0c04ffa200ULL);
	EXPECT_EQ(p4_config_unpack_event(alias), static_cast<unsigned int>(P4_EVENT_EXECUTION_EVENT));
	// And back again.
	EXPECT_EQ(p4_get_alias_event(alias), cycles);
	// Without the aliasable bit, or for other events: none.
	EXPECT_EQ(p4_get_alias_event(cycles & ~static_cast<u64>(P4_CCCR_ALIASABLE)), 0U);
	EXPECT_EQ(p4_get_alias_event(0x4c000a0c04038200ULL), 0U);
}

TEST(P4Rules, ThreadSwapsMoveModeAndInterruptBits)
{
	const u64 t0 = p4_default_config(0, true, false, true); // kernel only
	EXPECT_EQ(t0, p4_config_pack_escr(P4_ESCR_T0_OS) | P4_CCCR_THREAD_ANY | P4_CCCR_OVF_PMI_T0);
	const u64 t1 = p4_config_ht_swap(t0, 1);
	EXPECT_EQ(t1, p4_config_pack_escr(P4_ESCR_T1_OS) | P4_CCCR_THREAD_ANY | P4_CCCR_OVF_PMI_T1 | P4_CONFIG_HT);
	EXPECT_EQ(t1, p4_default_config(1, true, false, true));
	EXPECT_EQ(p4_config_ht_swap(t1, 0), t0);
	// Without hyper-threading thread 1 carries no HT bit.
	EXPECT_FALSE(p4_is_ht_slave(p4_default_config(1, false, false, false)));
}

TEST(P4Rules, RawConfigChecks)
{
	const auto raw = [](unsigned int event, u32 emask_bits) {
		return p4_config_pack_escr((static_cast<u64>(event) << P4_ESCR_EVENT_SHIFT) |
					   (emask_bits << P4_ESCR_EVENTMASK_SHIFT));
	};
	const struct {
		u64 config;
		unsigned int model;
		bool ht, privileged;
		int err;
	} cases[] = {
		{raw(P4_EVENT_UOP_TYPE, 0x2), 2, false, false, 0},
		{raw(P4_EVENT_UOP_TYPE, 0x1), 2, false, false, -EINVAL},                     // mask bit not allowed
		{raw(P4_EVENT_UOP_TYPE, 0x2) | P4_CCCR_PEBS_ENABLE, 2, false, false, -EINVAL}, // PEBS enable
		{raw(P4_EVENT_UOP_TYPE, 0x2) | 10, 2, false, false, -EINVAL},                 // metric 10
		{raw(P4_EVENT_UOP_TYPE, 0x2) | 9, 2, false, false, 0},                        // metric 9
		{raw(46, 0), 2, false, false, -EINVAL},                                       // no such event
		{raw(P4_EVENT_INSTR_COMPLETED, 0x1), 2, false, false, -EINVAL},
		{raw(P4_EVENT_INSTR_COMPLETED, 0x1), 3, false, false, 0},
		{raw(P4_EVENT_TC_DELIVER_MODE, 0x1), 2, true, false, -EACCES},              // shared under HT
		{raw(P4_EVENT_TC_DELIVER_MODE, 0x1), 2, true, true, 0},
		{raw(P4_EVENT_TC_DELIVER_MODE, 0x1), 2, false, false, 0},
	};
	for (const auto &t : cases)
		EXPECT_EQ(p4_validate_raw_event(t.config, t.model, t.ht, t.privileged), t.err) << std::hex << t.config;
}

} // namespace
