// The Intel debug-store and last-branch rules on tables: branch
// instructions classified by their bytes, the software filter and the
// select register per request, LBR entries per format, the PEBS data
// sources and transaction word, the IP fix-up walk and the buffer limits.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../../arch/x86/kernel/cpu/perf_event_intel_rules.h"

using namespace intel_ds;

namespace {

constexpr u64 KTEXT = 0xffffffff81000000ULL;
constexpr u64 UTEXT = 0x401000ULL;

// 16 readable bytes holding the instruction.
struct code {
	u8 bytes[MAX_INSN_SIZE];
	code(std::initializer_list<u8> b)
	{
		memset(bytes, 0x90, sizeof(bytes));
		std::copy(b.begin(), b.end(), bytes);
	}
};

TEST(PerfIntelRules, BranchInstructionsAreClassifiedByOpcode)
{
	const struct {
		code insn;
		u32 kind;
	} cases[] = {
		{{0x0f, 0x05}, X86_BR_SYSCALL},       {{0x0f, 0x34}, X86_BR_SYSCALL},
		{{0x0f, 0x07}, X86_BR_SYSRET},        {{0x0f, 0x35}, X86_BR_SYSRET},
		{{0x0f, 0x84, 0, 0, 0, 0}, X86_BR_JCC}, {{0x0f, 0xa2}, X86_BR_NONE}, // cpuid
		{{0x74, 0x10}, X86_BR_JCC},           {{0x7f, 0x10}, X86_BR_JCC},
		{{0xc3}, X86_BR_RET},                 {{0xc2, 8, 0}, X86_BR_RET},
		{{0xcb}, X86_BR_RET},                 {{0xcf}, X86_BR_IRET},
		{{0xcc}, X86_BR_INT},                 {{0xcd, 0x80}, X86_BR_INT},
		{{0xe8, 0, 0, 0, 0}, X86_BR_CALL},    {{0xe3, 0x10}, X86_BR_JCC},
		{{0xe9, 0, 0, 0, 0}, X86_BR_JMP},     {{0xeb, 0x10}, X86_BR_JMP},
		{{0xff, 0xd0}, X86_BR_IND_CALL},      {{0xff, 0x18}, X86_BR_IND_CALL}, // lcall *(%rax)
		{{0xff, 0xe0}, X86_BR_JMP},           {{0xff, 0x28}, X86_BR_JMP},
		{{0xff, 0xc0}, X86_BR_NONE},          // inc %eax
		{{0x48, 0x89, 0xf8}, X86_BR_NONE},    // mov %rdi, %rax
		{{0x41, 0xff, 0xd3}, X86_BR_IND_CALL}, // call *%r11
	};
	for (const auto &t : cases)
		EXPECT_EQ(branch_kind_of_insn(t.insn.bytes, true), t.kind) << std::hex << int(t.insn.bytes[0]);
}

TEST(PerfIntelRules, BranchTypeAddsPrivilegeAndFindsInterrupts)
{
	const code call{0xe8, 0, 0, 0, 0};
	const code syscall{0x0f, 0x05};
	const code int80{0xcd, 0x80};
	const code mov{0x48, 0x89, 0xf8};
	auto at = [](const code &c) { return [&c](u64) -> const u8 * { return c.bytes; }; };
	auto none = [](u64) -> const u8 * { return nullptr; };
	EXPECT_EQ(branch_type(KTEXT, KTEXT + 0x100, false, true, at(call)), X86_BR_CALL | X86_BR_KERNEL);
	EXPECT_EQ(branch_type(UTEXT, UTEXT + 0x100, false, true, at(call)), X86_BR_CALL | X86_BR_USER);
	EXPECT_EQ(branch_type(UTEXT, KTEXT, false, true, at(syscall)), X86_BR_SYSCALL | X86_BR_KERNEL);
	EXPECT_EQ(branch_type(UTEXT, KTEXT, false, true, at(int80)), X86_BR_INT | X86_BR_KERNEL);
	// Into the kernel without a system call: an interrupt, trap or fault.
	EXPECT_EQ(branch_type(UTEXT, KTEXT, false, true, at(mov)), X86_BR_IRQ | X86_BR_KERNEL);
	EXPECT_EQ(branch_type(UTEXT, KTEXT, false, true, at(call)), X86_BR_IRQ | X86_BR_KERNEL);
	// Aborts are not decoded; unreadable code and zero addresses are none.
	EXPECT_EQ(branch_type(KTEXT, UTEXT, true, true, none), X86_BR_ABORT | X86_BR_USER);
	EXPECT_EQ(branch_type(KTEXT, KTEXT, false, true, none), X86_BR_NONE);
	EXPECT_EQ(branch_type(0, KTEXT, false, true, at(call)), X86_BR_NONE);
	EXPECT_EQ(branch_type(KTEXT, 0, false, true, at(call)), X86_BR_NONE);
}

TEST(PerfIntelRules, RequestsMapToFilterBitsAndSelectValues)
{
	const struct {
		u64 request;
		u32 filter;
		s64 nhm, snb;
	} cases[] = {
		{0x1 | 0x2 | 0x8, X86_BR_ALL, 0, 0},
		{0x2 | 0x8, X86_BR_KERNEL | X86_BR_ANY, 0x2, 0x2},
		{0x2 | 0x10, X86_BR_KERNEL | X86_BR_ANY_CALL, 0x26, 0xe6},
		{0x1 | 0x20, X86_BR_USER | 0xa8, 0x1d, 0xdd},
		{0x1 | 0x40, X86_BR_USER | X86_BR_IND_CALL, 0x1ad, 0x1ed},
		{0x1 | 0x400, X86_BR_USER | X86_BR_JCC, 0x1f9, 0x1f9},
		{0x1 | 0x4 | 0x80 | 0x100 | 0x200, X86_BR_USER | X86_BR_ABORT | X86_BR_IN_TX | X86_BR_NO_TX, 0x1fd, 0x1fd},
	};
	for (const auto &t : cases) {
		EXPECT_EQ(lbr_software_filter(t.request), t.filter) << t.request;
		EXPECT_EQ(lbr_select_value(nhm_lbr_sel_map, LBR_SEL_MASK, t.request), t.nhm) << t.request;
		EXPECT_EQ(lbr_select_value(snb_lbr_sel_map, LBR_SEL_MASK, t.request), t.snb) << t.request;
	}
	const int unsupported[BRANCH_TYPE_BITS] = {0x2, 0x1, 0, -1};
	EXPECT_EQ(lbr_select_value(unsupported, LBR_SEL_MASK, 0x8), -1);
}

TEST(PerfIntelRules, EntriesAreReadPerFormat)
{
	const struct {
		unsigned int format;
		u64 from_reg, to_reg;
		u64 from, to;
		bool mispred, predicted, in_tx, abort;
	} cases[] = {
		{0, 0x0040200000401000ULL, 0, 0x401000, 0x402000, false, false, false, false},
		{1, KTEXT, KTEXT + 8, KTEXT, KTEXT + 8, false, false, false, false},
		{2, UTEXT, UTEXT + 8, UTEXT, UTEXT + 8, false, false, false, false},
		{3, (KTEXT & ~(1ULL << 63)), 1, KTEXT, 1, false, true, false, false},
		{3, (1ULL << 63) | UTEXT, 2, UTEXT, 2, true, false, false, false},
		{4, (KTEXT & ((1ULL << 61) - 1)) | (1ULL << 62), 3, KTEXT, 3, false, true, true, false},
		{4, (1ULL << 63) | (1ULL << 61) | UTEXT, 4, UTEXT, 4, true, false, false, true},
		{5, KTEXT, 5, KTEXT, 5, false, false, false, false}, // above 4: plain addresses
	};
	for (const auto &t : cases) {
		const lbr_entry e = lbr_decode(t.format, t.from_reg, t.to_reg);
		EXPECT_EQ(e.from, t.from) << t.format;
		EXPECT_EQ(e.to, t.to) << t.format;
		EXPECT_EQ(e.mispred, t.mispred) << t.format;
		EXPECT_EQ(e.predicted, t.predicted) << t.format;
		EXPECT_EQ(e.in_tx, t.in_tx) << t.format;
		EXPECT_EQ(e.abort, t.abort) << t.format;
	}
}

struct entry {
	u64 from, to;
	bool in_tx;
	u32 kind; // what the classifier answers
};

TEST(PerfIntelRules, TheFilterDropsWhatWasNotAskedForAndKeepsOrder)
{
	auto run = [](std::vector<entry> v, u32 br_sel) {
		const u64 nr = lbr_filter(v.data(), v.size(), br_sel, [](const entry &e) { return e.kind; });
		v.resize(nr);
		std::vector<u64> froms;
		for (const entry &e : v)
			froms.push_back(e.from);
		return froms;
	};
	const std::vector<entry> stack = {
		{1, 10, false, X86_BR_CALL | X86_BR_KERNEL},
		{2, 20, false, X86_BR_JMP | X86_BR_KERNEL},
		{3, 30, true, X86_BR_RET | X86_BR_USER},
		{4, 40, false, X86_BR_NONE},
		{5, 50, false, X86_BR_JCC | X86_BR_USER},
	};
	// Everything asked for: nothing classified or dropped, none included.
	EXPECT_EQ(run(stack, X86_BR_ALL), (std::vector<u64>{1, 2, 3, 4, 5}));
	EXPECT_EQ(run(stack, X86_BR_ANY | X86_BR_KERNEL), (std::vector<u64>{1, 2}));
	EXPECT_EQ(run(stack, X86_BR_ANY | X86_BR_USER), (std::vector<u64>{3, 5}));
	EXPECT_EQ(run(stack, X86_BR_ANY_CALL | X86_BR_PLM), (std::vector<u64>{1}));
	// Transaction bits: only entries in (or out of) a transaction.
	EXPECT_EQ(run(stack, X86_BR_ANY | X86_BR_USER | X86_BR_IN_TX), (std::vector<u64>{3}));
	EXPECT_EQ(run(stack, X86_BR_ANY | X86_BR_USER | X86_BR_NO_TX), (std::vector<u64>{5}));
}

TEST(PerfIntelRules, LoadAndStoreDataSources)
{
	// Loads: the source table, then TLB and lock by model.
	EXPECT_EQ(load_latency_data(0x1, true), 0x5100142u);
	EXPECT_EQ(load_latency_data(0x1, false), 0x68100142u);
	EXPECT_EQ(load_latency_data(0x10 | 0x3, false), 0x50100442u);
	EXPECT_EQ(load_latency_data(0x20 | 0x4, false), 0x6a100842u);
	EXPECT_EQ(load_latency_data(0xf, false), 0x68140042u);
	EXPECT_TRUE(pebs_no_tlb(6, 26) && pebs_no_tlb(6, 46) && !pebs_no_tlb(6, 37) && !pebs_no_tlb(15, 26));
	// Stores before Haswell.
	EXPECT_EQ(precise_store_data(0x1), 0x48080144u);
	EXPECT_EQ(precise_store_data(0x11), 0x50080144u);
	EXPECT_EQ(precise_store_data(0x0), 0x48080184u);
	EXPECT_EQ(precise_store_data(0x10), 0x50080184u);
	EXPECT_EQ(precise_store_data(0x21), 0x4a080144u);
	// Haswell stores.
	for (u64 code : {0x12d0ULL, 0x22d0ULL, 0x42d0ULL, 0x82d0ULL}) {
		EXPECT_EQ(precise_store_data_hsw(0x530000ULL | code, 1), 0x144u);
		EXPECT_EQ(precise_store_data_hsw(code, 0), 0x184u);
	}
	EXPECT_EQ(precise_store_data_hsw(0x01c2, 1), 0x24u);
	// The transaction word: an explicit abort's code from AX.
	EXPECT_EQ(pebs_transaction((6ULL << 32) | 99, (0x5aULL << 24) | 1), 6 | (0x5aULL << 32));
	EXPECT_EQ(pebs_transaction(4ULL << 32, (0x5aULL << 24) | 1), 4u);
	EXPECT_EQ(pebs_transaction(2ULL << 32, 0x5aULL << 24), 2u);
}

TEST(PerfIntelRules, TheIpFixupWalksBackOneInstruction)
{
	// mov %rdi,%rax (3); add $1,%rax (4); movabs $imm64,%rdx (10); ret (1)
	u8 buf[64];
	memset(buf, 0, sizeof(buf));
	const u8 text[] = {0x48, 0x89, 0xf8, 0x48, 0x83, 0xc0, 0x01, 0x48, 0xba, 1, 2, 3, 4, 5, 6, 7, 8, 0xc3};
	memcpy(buf, text, sizeof(text));
	const u64 to = KTEXT;
	EXPECT_EQ(fixup_walk(to + 3, to, buf, true), to);
	EXPECT_EQ(fixup_walk(to + 7, to, buf, true), to + 3);
	EXPECT_EQ(fixup_walk(to + 17, to, buf, true), to + 7);
	EXPECT_EQ(fixup_walk(to + 18, to, buf, true), to + 17);
	// Inside an instruction: the walk steps over it.
	EXPECT_EQ(fixup_walk(to + 5, to, buf, true), 0u);
	EXPECT_EQ(fixup_walk(to + 10, to, buf, true), 0u);
	// In reach: same side of the boundary, at most a page on.
	EXPECT_TRUE(fixup_in_reach(to + 4096, to));
	EXPECT_FALSE(fixup_in_reach(to + 4097, to));
	EXPECT_FALSE(fixup_in_reach(to - 1, to));
	EXPECT_FALSE(fixup_in_reach(UTEXT, to));
	EXPECT_TRUE(fixup_in_reach(UTEXT + 100, UTEXT));
}

TEST(PerfIntelRules, BufferLimitsAndRecordSizes)
{
	EXPECT_EQ(pebs_record_size(0), 144);
	EXPECT_EQ(pebs_record_size(1), 176);
	EXPECT_EQ(pebs_record_size(2), 192);
	EXPECT_EQ(pebs_record_size(3), 0);
	const buffer_limits bts = bts_limits(0x10000);
	EXPECT_EQ(bts.maximum, 0x10000u + 0xfff0u);
	EXPECT_EQ(bts.threshold, 0x10000u + 0xf000u);
	for (int format = 0; format <= 2; format++) {
		const u64 size = static_cast<u64>(pebs_record_size(static_cast<unsigned int>(format)));
		const buffer_limits p = pebs_limits(0x20000, size);
		EXPECT_EQ(p.threshold, 0x20000u + size);
		EXPECT_LE(p.maximum, 0x20000u + 4096u);
		EXPECT_GT(p.maximum + size, 0x20000u + 4096u);
	}
}

} // namespace
