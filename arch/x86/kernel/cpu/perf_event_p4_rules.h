// The NetBurst (P4) driver's pure rules: one 64-bit event config carries a
// CCCR image (bits 0-31), an ESCR image (bits 32-62) and the "HT" bit (63,
// set up for the second logical thread); the bind table that says which
// ESCRs and counters count each event; the generic and cache configs; the
// cycles alias; the thread-bit moves; and the values written to the ESCR
// and CCCR. Shared by the driver and its host tests.
#pragma once

#include <asm/msr-index.h>
#include <varno/errno.h>
#include <varno/types.h>

namespace p4 {

// ---- CCCR image (config bits 0-31) ----
// Bits 0-11 are reserved in hardware and carry software data here.
inline constexpr u32 P4_CCCR_RESERVED = 0x00000fff;
inline constexpr u32 P4_CCCR_PEBS_METRIC_MASK = 0x3f; // bits 0-5
inline constexpr u32 P4_CCCR_PEBS_ENABLE = 1U << 7;
inline constexpr u32 P4_CCCR_ALIASABLE = 1U << 9;
inline constexpr u32 P4_CCCR_ENABLE = 1U << 12;
inline constexpr int P4_CCCR_ESCR_SELECT_SHIFT = 13;
inline constexpr u32 P4_CCCR_ESCR_SELECT_MASK = 0x7U << P4_CCCR_ESCR_SELECT_SHIFT;
inline constexpr u32 P4_CCCR_THREAD_ANY = 0x3U << 16;
inline constexpr u32 P4_CCCR_COMPARE = 1U << 18;
inline constexpr u32 P4_CCCR_COMPLEMENT = 1U << 19;
inline constexpr u32 P4_CCCR_THRESHOLD_MASK = 0xfU << 20;
inline constexpr u32 P4_CCCR_EDGE = 1U << 24;
inline constexpr u32 P4_CCCR_FORCE_OVF = 1U << 25;
inline constexpr u32 P4_CCCR_OVF_PMI_T0 = 1U << 26;
inline constexpr u32 P4_CCCR_OVF_PMI_T1 = 1U << 27;
inline constexpr u32 P4_CCCR_CASCADE = 1U << 30;
inline constexpr u32 P4_CCCR_OVF = 1U << 31;

// ---- ESCR image (config bits 32-62) ----
inline constexpr u32 P4_ESCR_T1_USR = 1U << 0;
inline constexpr u32 P4_ESCR_T1_OS = 1U << 1;
inline constexpr u32 P4_ESCR_T0_USR = 1U << 2;
inline constexpr u32 P4_ESCR_T0_OS = 1U << 3;
inline constexpr u32 P4_ESCR_TAG_ENABLE = 1U << 4;
inline constexpr int P4_ESCR_TAG_SHIFT = 5;
inline constexpr u32 P4_ESCR_TAG_MASK = 0xfU << P4_ESCR_TAG_SHIFT;
inline constexpr int P4_ESCR_EVENTMASK_SHIFT = 9;
inline constexpr u32 P4_ESCR_EVENTMASK_MASK = 0xffffU << P4_ESCR_EVENTMASK_SHIFT;
inline constexpr int P4_ESCR_EVENT_SHIFT = 25;
inline constexpr u32 P4_ESCR_EVENT_MASK = 0x3fU << P4_ESCR_EVENT_SHIFT;

inline constexpr u64 P4_CONFIG_HT = 1ULL << 63;
// What a raw config may set: ESCR event, event mask, tag value and tag
// enable; CCCR edge, threshold, complement, compare, thread mode and the
// software bits.
inline constexpr u64 P4_CONFIG_MASK = 0x7ffffff001ff0fffULL;

constexpr u64 p4_config_pack_escr(u64 v) { return v << 32; }
constexpr u64 p4_config_pack_cccr(u64 v) { return v & 0xffffffffULL; }
constexpr u32 p4_config_unpack_escr(u64 v) { return static_cast<u32>(v >> 32); }
constexpr u32 p4_config_unpack_cccr(u64 v) { return static_cast<u32>(v); }
constexpr unsigned int p4_config_unpack_event(u64 v)
{
	return (p4_config_unpack_escr(v) & P4_ESCR_EVENT_MASK) >> P4_ESCR_EVENT_SHIFT;
}
constexpr u32 p4_config_unpack_emask(u64 v) { return p4_config_unpack_escr(v) & P4_ESCR_EVENTMASK_MASK; }
constexpr unsigned int p4_config_unpack_metric(u64 v) { return p4_config_unpack_cccr(v) & P4_CCCR_PEBS_METRIC_MASK; }
constexpr bool p4_is_ht_slave(u64 config) { return (config & P4_CONFIG_HT) != 0; }

// ---- Events ----
enum P4_EVENTS {
	P4_EVENT_TC_DELIVER_MODE,
	P4_EVENT_BPU_FETCH_REQUEST,
	P4_EVENT_ITLB_REFERENCE,
	P4_EVENT_MEMORY_CANCEL,
	P4_EVENT_MEMORY_COMPLETE,
	P4_EVENT_LOAD_PORT_REPLAY,
	P4_EVENT_STORE_PORT_REPLAY,
	P4_EVENT_MOB_LOAD_REPLAY,
	P4_EVENT_PAGE_WALK_TYPE,
	P4_EVENT_BSQ_CACHE_REFERENCE,
	P4_EVENT_IOQ_ALLOCATION,
	P4_EVENT_IOQ_ACTIVE_ENTRIES,
	P4_EVENT_FSB_DATA_ACTIVITY,
	P4_EVENT_BSQ_ALLOCATION,
	P4_EVENT_BSQ_ACTIVE_ENTRIES,
	P4_EVENT_SSE_INPUT_ASSIST,
	P4_EVENT_PACKED_SP_UOP,
	P4_EVENT_PACKED_DP_UOP,
	P4_EVENT_SCALAR_SP_UOP,
	P4_EVENT_SCALAR_DP_UOP,
	P4_EVENT_64BIT_MMX_UOP,
	P4_EVENT_128BIT_MMX_UOP,
	P4_EVENT_X87_FP_UOP,
	P4_EVENT_TC_MISC,
	P4_EVENT_GLOBAL_POWER_EVENTS,
	P4_EVENT_TC_MS_XFER,
	P4_EVENT_UOP_QUEUE_WRITES,
	P4_EVENT_RETIRED_MISPRED_BRANCH_TYPE,
	P4_EVENT_RETIRED_BRANCH_TYPE,
	P4_EVENT_RESOURCE_STALL,
	P4_EVENT_WC_BUFFER,
	P4_EVENT_B2B_CYCLES,
	P4_EVENT_BNR,
	P4_EVENT_SNOOP,
	P4_EVENT_RESPONSE,
	P4_EVENT_FRONT_END_EVENT,
	P4_EVENT_EXECUTION_EVENT,
	P4_EVENT_REPLAY_EVENT,
	P4_EVENT_INSTR_RETIRED,
	P4_EVENT_UOPS_RETIRED,
	P4_EVENT_UOP_TYPE,
	P4_EVENT_BRANCH_RETIRED,
	P4_EVENT_MISPRED_BRANCH_RETIRED,
	P4_EVENT_X87_ASSIST,
	P4_EVENT_MACHINE_CLEAR,
	P4_EVENT_INSTR_COMPLETED,
	P4_EVENT_MAX,
};
static_assert(P4_EVENT_GLOBAL_POWER_EVENTS == 24 && P4_EVENT_INSTR_RETIRED == 38 && P4_EVENT_MAX == 46);

// The ESCR addresses.
inline constexpr u32 MSR_P4_BSU_ESCR0 = 0x3a0, MSR_P4_BSU_ESCR1 = 0x3a1;
inline constexpr u32 MSR_P4_FSB_ESCR0 = 0x3a2, MSR_P4_FSB_ESCR1 = 0x3a3;
inline constexpr u32 MSR_P4_FIRM_ESCR0 = 0x3a4, MSR_P4_FIRM_ESCR1 = 0x3a5;
inline constexpr u32 MSR_P4_FLAME_ESCR0 = 0x3a6, MSR_P4_FLAME_ESCR1 = 0x3a7;
inline constexpr u32 MSR_P4_DAC_ESCR0 = 0x3a8, MSR_P4_DAC_ESCR1 = 0x3a9;
inline constexpr u32 MSR_P4_MOB_ESCR0 = 0x3aa, MSR_P4_MOB_ESCR1 = 0x3ab;
inline constexpr u32 MSR_P4_PMH_ESCR0 = 0x3ac, MSR_P4_PMH_ESCR1 = 0x3ad;
inline constexpr u32 MSR_P4_SAAT_ESCR0 = 0x3ae, MSR_P4_SAAT_ESCR1 = 0x3af;
inline constexpr u32 MSR_P4_U2L_ESCR0 = 0x3b0, MSR_P4_U2L_ESCR1 = 0x3b1;
inline constexpr u32 MSR_P4_BPU_ESCR0 = 0x3b2, MSR_P4_BPU_ESCR1 = 0x3b3;
inline constexpr u32 MSR_P4_IS_ESCR0 = 0x3b4, MSR_P4_IS_ESCR1 = 0x3b5;
inline constexpr u32 MSR_P4_ITLB_ESCR0 = 0x3b6, MSR_P4_ITLB_ESCR1 = 0x3b7;
inline constexpr u32 MSR_P4_CRU_ESCR0 = 0x3b8, MSR_P4_CRU_ESCR1 = 0x3b9;
inline constexpr u32 MSR_P4_IQ_ESCR0 = 0x3ba, MSR_P4_IQ_ESCR1 = 0x3bb;
inline constexpr u32 MSR_P4_RAT_ESCR0 = 0x3bc, MSR_P4_RAT_ESCR1 = 0x3bd;
inline constexpr u32 MSR_P4_SSU_ESCR0 = 0x3be;
inline constexpr u32 MSR_P4_MS_ESCR0 = 0x3c0, MSR_P4_MS_ESCR1 = 0x3c1;
inline constexpr u32 MSR_P4_TBPU_ESCR0 = 0x3c2, MSR_P4_TBPU_ESCR1 = 0x3c3;
inline constexpr u32 MSR_P4_TC_ESCR0 = 0x3c4, MSR_P4_TC_ESCR1 = 0x3c5;
inline constexpr u32 MSR_P4_IX_ESCR0 = 0x3c8, MSR_P4_IX_ESCR1 = 0x3c9;
inline constexpr u32 MSR_P4_ALF_ESCR0 = 0x3ca, MSR_P4_ALF_ESCR1 = 0x3cb;
inline constexpr u32 MSR_P4_CRU_ESCR2 = 0x3cc, MSR_P4_CRU_ESCR3 = 0x3cd;
inline constexpr u32 MSR_P4_CRU_ESCR4 = 0x3e0, MSR_P4_CRU_ESCR5 = 0x3e1;

inline constexpr u32 MSR_P4_ESCR_FIRST = 0x3a0;
inline constexpr unsigned int P4_ESCR_TABLE_SIZE = 66;
inline constexpr u32 MSR_P4_PERFCTR0 = 0x300;
inline constexpr u32 MSR_P4_CCCR0 = 0x360;
inline constexpr u32 MSR_P4_PEBS_MATRIX_VERT = 0x3f2;
inline constexpr int P4_NUM_COUNTERS = 18;

struct p4_event_bind {
	u32 opcode;      // low byte: the ESCR select; next byte: the event code
	u32 escr_msr[2]; // on thread 0 and thread 1
	u32 escr_emask;  // the event-mask bits allowed, in ESCR position
	u32 shared;      // the ESCR counts for both threads
	s8 cntr[2][3];   // per thread, up to three counters; -1: none
};

constexpr u32 p4_opcode_select(u32 opcode) { return opcode & 0xff; }
constexpr u32 p4_opcode_event(u32 opcode) { return (opcode >> 8) & 0xff; }
// Event-mask bits in ESCR position.
inline constexpr int EM = P4_ESCR_EVENTMASK_SHIFT;

// The counter groups: BPU 0-3, MS 4-7, FLAME 8-11, IQ 12-17.
#define P4_CNTR_BPU {{0, 1, -1}, {2, 3, -1}}
#define P4_CNTR_MS {{4, 5, -1}, {6, 7, -1}}
#define P4_CNTR_FLAME {{8, 9, -1}, {10, 11, -1}}
#define P4_CNTR_IQ {{12, 13, 16}, {14, 15, 17}}

inline constexpr p4_event_bind p4_event_bind_map[P4_EVENT_MAX] = {
	{0x0101, {MSR_P4_TC_ESCR0, MSR_P4_TC_ESCR1}, 0xffU << EM, 1, P4_CNTR_MS},
	{0x0300, {MSR_P4_BPU_ESCR0, MSR_P4_BPU_ESCR1}, 0x1U << EM, 0, P4_CNTR_BPU},
	{0x1803, {MSR_P4_ITLB_ESCR0, MSR_P4_ITLB_ESCR1}, 0x7U << EM, 0, P4_CNTR_BPU},
	{0x0205, {MSR_P4_DAC_ESCR0, MSR_P4_DAC_ESCR1}, 0xcU << EM, 0, P4_CNTR_FLAME},
	{0x0802, {MSR_P4_SAAT_ESCR0, MSR_P4_SAAT_ESCR1}, 0x3U << EM, 0, P4_CNTR_FLAME},
	{0x0402, {MSR_P4_SAAT_ESCR0, MSR_P4_SAAT_ESCR1}, 0x2U << EM, 0, P4_CNTR_FLAME},
	{0x0502, {MSR_P4_SAAT_ESCR0, MSR_P4_SAAT_ESCR1}, 0x2U << EM, 0, P4_CNTR_FLAME},
	{0x0302, {MSR_P4_MOB_ESCR0, MSR_P4_MOB_ESCR1}, 0x3aU << EM, 0, P4_CNTR_BPU},
	{0x0104, {MSR_P4_PMH_ESCR0, MSR_P4_PMH_ESCR1}, 0x3U << EM, 0, P4_CNTR_BPU},
	{0x0c07, {MSR_P4_BSU_ESCR0, MSR_P4_BSU_ESCR1}, 0x73fU << EM, 0, P4_CNTR_BPU},
	{0x0306, {MSR_P4_FSB_ESCR0, MSR_P4_FSB_ESCR1}, 0xefe1U << EM, 0, P4_CNTR_BPU},
	{0x1a06, {MSR_P4_FSB_ESCR1, MSR_P4_FSB_ESCR1}, 0xefe1U << EM, 0, {{2, -1, -1}, {3, -1, -1}}},
	{0x1706, {MSR_P4_FSB_ESCR0, MSR_P4_FSB_ESCR1}, 0x3fU << EM, 0, P4_CNTR_BPU},
	{0x0507, {MSR_P4_BSU_ESCR0, MSR_P4_BSU_ESCR0}, 0x3fefU << EM, 0, {{0, -1, -1}, {1, -1, -1}}},
	{0x0607, {MSR_P4_BSU_ESCR1, MSR_P4_BSU_ESCR1}, 0x3fefU << EM, 0, {{2, -1, -1}, {3, -1, -1}}},
	{0x3401, {MSR_P4_FIRM_ESCR0, MSR_P4_FIRM_ESCR1}, 0x8000U << EM, 1, P4_CNTR_FLAME},
	{0x0801, {MSR_P4_FIRM_ESCR0, MSR_P4_FIRM_ESCR1}, 0x8000U << EM, 1, P4_CNTR_FLAME},
	{0x0c01, {MSR_P4_FIRM_ESCR0, MSR_P4_FIRM_ESCR1}, 0x8000U << EM, 1, P4_CNTR_FLAME},
	{0x0a01, {MSR_P4_FIRM_ESCR0, MSR_P4_FIRM_ESCR1}, 0x8000U << EM, 1, P4_CNTR_FLAME},
	{0x0e01, {MSR_P4_FIRM_ESCR0, MSR_P4_FIRM_ESCR1}, 0x8000U << EM, 1, P4_CNTR_FLAME},
	{0x0201, {MSR_P4_FIRM_ESCR0, MSR_P4_FIRM_ESCR1}, 0x8000U << EM, 1, P4_CNTR_FLAME},
	{0x1a01, {MSR_P4_FIRM_ESCR0, MSR_P4_FIRM_ESCR1}, 0x8000U << EM, 1, P4_CNTR_FLAME},
	{0x0401, {MSR_P4_FIRM_ESCR0, MSR_P4_FIRM_ESCR1}, 0x8000U << EM, 1, P4_CNTR_FLAME},
	{0x0601, {MSR_P4_TC_ESCR0, MSR_P4_TC_ESCR1}, 0x10U << EM, 0, P4_CNTR_MS},
	{0x1306, {MSR_P4_FSB_ESCR0, MSR_P4_FSB_ESCR1}, 0x1U << EM, 0, {{0, -1, -1}, {2, -1, -1}}},
	{0x0500, {MSR_P4_MS_ESCR0, MSR_P4_MS_ESCR1}, 0x1U << EM, 0, P4_CNTR_MS},
	{0x0900, {MSR_P4_MS_ESCR0, MSR_P4_MS_ESCR1}, 0x7U << EM, 0, P4_CNTR_MS},
	{0x0502, {MSR_P4_TBPU_ESCR0, MSR_P4_TBPU_ESCR1}, 0x1eU << EM, 0, P4_CNTR_MS},
	{0x0402, {MSR_P4_TBPU_ESCR0, MSR_P4_TBPU_ESCR1}, 0x1eU << EM, 0, P4_CNTR_MS},
	{0x0601, {MSR_P4_ALF_ESCR0, MSR_P4_ALF_ESCR1}, 0x20U << EM, 0, P4_CNTR_IQ},
	{0x0505, {MSR_P4_DAC_ESCR0, MSR_P4_DAC_ESCR1}, 0x3U << EM, 0, P4_CNTR_FLAME},
	{0x1603, {MSR_P4_FSB_ESCR0, MSR_P4_FSB_ESCR1}, 0x7eU << EM, 0, P4_CNTR_BPU},
	{0x0803, {MSR_P4_FSB_ESCR0, MSR_P4_FSB_ESCR1}, 0x7U << EM, 0, P4_CNTR_BPU},
	{0x0603, {MSR_P4_FSB_ESCR0, MSR_P4_FSB_ESCR1}, 0xc4U << EM, 0, P4_CNTR_BPU},
	{0x0403, {MSR_P4_FSB_ESCR0, MSR_P4_FSB_ESCR1}, 0x306U << EM, 0, P4_CNTR_BPU},
	{0x0805, {MSR_P4_CRU_ESCR2, MSR_P4_CRU_ESCR3}, 0x3U << EM, 0, P4_CNTR_IQ},
	{0x0c05, {MSR_P4_CRU_ESCR2, MSR_P4_CRU_ESCR3}, 0xffU << EM, 0, P4_CNTR_IQ},
	{0x0905, {MSR_P4_CRU_ESCR2, MSR_P4_CRU_ESCR3}, 0x3U << EM, 0, P4_CNTR_IQ},
	{0x0204, {MSR_P4_CRU_ESCR0, MSR_P4_CRU_ESCR1}, 0xfU << EM, 0, P4_CNTR_IQ},
	{0x0104, {MSR_P4_CRU_ESCR0, MSR_P4_CRU_ESCR1}, 0x3U << EM, 0, P4_CNTR_IQ},
	{0x0202, {MSR_P4_RAT_ESCR0, MSR_P4_RAT_ESCR1}, 0x6U << EM, 0, P4_CNTR_IQ},
	{0x0605, {MSR_P4_CRU_ESCR2, MSR_P4_CRU_ESCR3}, 0xfU << EM, 0, P4_CNTR_IQ},
	{0x0304, {MSR_P4_CRU_ESCR0, MSR_P4_CRU_ESCR1}, 0x1U << EM, 0, P4_CNTR_IQ},
	{0x0305, {MSR_P4_CRU_ESCR2, MSR_P4_CRU_ESCR3}, 0x1fU << EM, 0, P4_CNTR_IQ},
	{0x0205, {MSR_P4_CRU_ESCR2, MSR_P4_CRU_ESCR3}, 0x45U << EM, 0, P4_CNTR_IQ},
	{0x0704, {MSR_P4_CRU_ESCR0, MSR_P4_CRU_ESCR1}, 0x3U << EM, 0, P4_CNTR_IQ},
};
#undef P4_CNTR_BPU
#undef P4_CNTR_MS
#undef P4_CNTR_FLAME
#undef P4_CNTR_IQ

// Whether addr is an ESCR of the processor.
constexpr bool p4_is_escr(u32 addr)
{
	if (addr < MSR_P4_ESCR_FIRST || addr >= MSR_P4_ESCR_FIRST + P4_ESCR_TABLE_SIZE)
		return false;
	return addr != 0x3bf && addr != 0x3c6 && addr != 0x3c7 && !(addr >= 0x3ce && addr <= 0x3df);
}

// The ESCR address table: entry addr - 0x3a0 holds addr, holes hold 0.
struct p4_escr_table_t {
	u32 addr[P4_ESCR_TABLE_SIZE];
};
inline constexpr p4_escr_table_t p4_escr_table = [] {
	p4_escr_table_t t{};
	for (unsigned int i = 0; i < P4_ESCR_TABLE_SIZE; i++)
		t.addr[i] = p4_is_escr(MSR_P4_ESCR_FIRST + i) ? MSR_P4_ESCR_FIRST + i : 0;
	return t;
}();

// The index of an ESCR in the table, or -1 (outside or not listed).
constexpr int p4_get_escr_idx(u32 addr)
{
	const u32 idx = addr - MSR_P4_ESCR_FIRST;
	if (addr < MSR_P4_ESCR_FIRST || idx >= P4_ESCR_TABLE_SIZE || p4_escr_table.addr[idx] != addr)
		return -1;
	return static_cast<int>(idx);
}

// Every bind entry's ESCR is found at its own index.
static_assert([] {
	for (const p4_event_bind &b : p4_event_bind_map)
		for (u32 m : b.escr_msr)
			if (p4_get_escr_idx(m) < 0)
				return false;
	return true;
}());

// ---- PEBS metrics ----
enum P4_PEBS_METRIC {
	P4_PEBS_METRIC__none,
	P4_PEBS_METRIC__1stl_cache_load_miss_retired,
	P4_PEBS_METRIC__2ndl_cache_load_miss_retired,
	P4_PEBS_METRIC__dtlb_load_miss_retired,
	P4_PEBS_METRIC__dtlb_store_miss_retired,
	P4_PEBS_METRIC__dtlb_all_miss_retired,
	P4_PEBS_METRIC__tagged_mispred_branch,
	P4_PEBS_METRIC__mob_load_replay_retired,
	P4_PEBS_METRIC__split_load_retired,
	P4_PEBS_METRIC__split_store_retired,
	P4_PEBS_METRIC__max,
};

struct p4_pebs_bind {
	u32 metric_pebs;
	u32 metric_vert;
};
inline constexpr p4_pebs_bind p4_pebs_bind_map[P4_PEBS_METRIC__max] = {
	{0, 0},
	{0x1000001, 0x1},
	{0x1000002, 0x1},
	{0x1000004, 0x1},
	{0x1000004, 0x2},
	{0x1000004, 0x3},
	{0x1018000, 0x10},
	{0x1000200, 0x1},
	{0x1000400, 0x1},
	{0x1000400, 0x2},
};

// ---- Generic and cache events ----
inline constexpr u64 p4_general_events[10] = {
	0x3000020000000200ULL, // cycles: global power events, running, aliasable
	0x4c000a0000000000ULL, // instructions retired, non-bogus tagged and untagged
	0x12007e0000000000ULL, // cache references
	0x120e000000000000ULL, // cache misses
	0x38003c0000000000ULL, // retired branches: conditional, call, return, indirect
	0x5400020000000000ULL, // mispredicted branches retired, non-bogus
	0x1800060001040000ULL, // bus data activity, edge and compare
	0, 0, 0,
};

inline constexpr u64 P4_CACHE_NO = ~0ULL;

// The cycles alias: an event on the execution-event ESCR with compare,
// complement and threshold 15 counts every cycle, as global power events
// do on their own ESCR.
struct p4_event_alias {
	u64 original;
	u64 alternative;
};
inline constexpr p4_event_alias p4_event_aliases[] = {
	{0x3000020000000000ULL, 0x4801fe0000fc0000ULL},
};
inline constexpr u64 P4_ALIAS_COMPARE_MASK = 0x7ffffff001fc0000ULL;
// The bits an alias keeps from the old config.
inline constexpr u64 P4_ALIAS_KEEP = 0x8000000fce030200ULL;

// The config with CCCR bits 13-15 set to the ESCR select of its event.
constexpr u64 p4_config_with_select(u64 config)
{
	const unsigned int ev = p4_config_unpack_event(config);
	if (ev >= P4_EVENT_MAX)
		return config;
	const u64 sel = p4_opcode_select(p4_event_bind_map[ev].opcode);
	return (config & ~static_cast<u64>(P4_CCCR_ESCR_SELECT_MASK)) | (sel << P4_CCCR_ESCR_SELECT_SHIFT);
}

// The other config of an aliasable event, or 0 when it has none.
constexpr u64 p4_get_alias_event(u64 config)
{
	if (!(config & P4_CCCR_ALIASABLE))
		return 0;
	const u64 masked = config & P4_ALIAS_COMPARE_MASK;
	u64 alt = 0;
	for (const p4_event_alias &a : p4_event_aliases) {
		if (masked == a.original)
			alt = a.alternative;
		else if (masked == a.alternative)
			alt = a.original;
	}
	if (!alt)
		return 0;
	return p4_config_with_select((config & P4_ALIAS_KEEP) | alt);
}

// Moves the thread-specific bits to thread `thread` (0 or 1): the
// overflow interrupt bit, the other thread's OS and user ESCR bits, and
// the HT bit.
constexpr u64 p4_config_ht_swap(u64 config, int thread)
{
	u32 escr = p4_config_unpack_escr(config);
	u32 cccr = p4_config_unpack_cccr(config);
	if (thread) {
		const bool os = escr & P4_ESCR_T0_OS, usr = escr & P4_ESCR_T0_USR;
		escr &= ~(P4_ESCR_T0_OS | P4_ESCR_T0_USR);
		escr |= (os ? P4_ESCR_T1_OS : 0) | (usr ? P4_ESCR_T1_USR : 0);
		cccr = (cccr & ~P4_CCCR_OVF_PMI_T0) | P4_CCCR_OVF_PMI_T1;
		return p4_config_pack_escr(escr & 0x7fffffffU) | p4_config_pack_cccr(cccr) | P4_CONFIG_HT;
	}
	const bool os = escr & P4_ESCR_T1_OS, usr = escr & P4_ESCR_T1_USR;
	escr &= ~(P4_ESCR_T1_OS | P4_ESCR_T1_USR);
	escr |= (os ? P4_ESCR_T0_OS : 0) | (usr ? P4_ESCR_T0_USR : 0);
	cccr = (cccr & ~P4_CCCR_OVF_PMI_T1) | P4_CCCR_OVF_PMI_T0;
	return p4_config_pack_escr(escr & 0x7fffffffU) | p4_config_pack_cccr(cccr);
}

// The base config of an event on a thread: thread mode "any" with the
// thread's overflow interrupt, its OS and user bits unless excluded, and
// the HT bit for thread 1 under hyper-threading.
constexpr u64 p4_default_config(int thread, bool ht_active, bool exclude_kernel, bool exclude_user)
{
	u32 cccr = P4_CCCR_THREAD_ANY | (thread ? P4_CCCR_OVF_PMI_T1 : P4_CCCR_OVF_PMI_T0);
	u32 escr = 0;
	if (!exclude_kernel)
		escr |= thread ? P4_ESCR_T1_OS : P4_ESCR_T0_OS;
	if (!exclude_user)
		escr |= thread ? P4_ESCR_T1_USR : P4_ESCR_T0_USR;
	u64 config = p4_config_pack_escr(escr) | p4_config_pack_cccr(cccr);
	if (thread && ht_active)
		config |= P4_CONFIG_HT;
	return config;
}

// Checks a raw config (already cut to P4_CONFIG_MASK): 0, -EINVAL or
// -EACCES (a shared ESCR under hyper-threading without privilege).
constexpr int p4_validate_raw_event(u64 config, unsigned int model, bool ht_active, bool privileged)
{
	const unsigned int ev = p4_config_unpack_event(config);
	if (ev >= P4_EVENT_MAX)
		return -EINVAL;
	if (ev == P4_EVENT_INSTR_COMPLETED && model != 3 && model != 4 && model != 6)
		return -EINVAL;
	const p4_event_bind &bind = p4_event_bind_map[ev];
	if (ht_active && bind.shared && !privileged)
		return -EACCES;
	if (p4_config_unpack_emask(config) & ~bind.escr_emask)
		return -EINVAL;
	if (p4_config_unpack_cccr(config) & P4_CCCR_PEBS_ENABLE)
		return -EINVAL;
	if (p4_config_unpack_metric(config) >= P4_PEBS_METRIC__max)
		return -EINVAL;
	return 0;
}

// The ESCR value an enabled event writes: its image without the HT bit,
// with the event field holding the hardware event code.
constexpr u64 p4_escr_hw_value(u64 config)
{
	const unsigned int ev = p4_config_unpack_event(config);
	const u32 code = p4_opcode_event(p4_event_bind_map[ev < P4_EVENT_MAX ? ev : 0].opcode);
	u32 escr = p4_config_unpack_escr(config) & 0x7fffffffU;
	escr = (escr & ~P4_ESCR_EVENT_MASK) | (code << P4_ESCR_EVENT_SHIFT);
	return escr;
}

// The CCCR value an enabled event writes: the software bits cleared and
// the enable bit set.
constexpr u64 p4_cccr_hw_value(u64 config)
{
	return (p4_config_unpack_cccr(config) & ~P4_CCCR_RESERVED) | P4_CCCR_ENABLE;
}

} // namespace p4
