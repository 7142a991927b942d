// Which user instructions a probe may replace and how each is run: the
// kernel's own classifier on a table of instruction bytes of both modes
// (refusals, emulated branches, repairs after a step, the RIP-relative
// rewrite onto a scratch register), and the conditions of the emulated
// conditional jumps.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include <asm/uprobes.h>
#include <varno/errno.h>

namespace {

constexpr bool MODE32 = false, MODE64 = true;

struct classified {
	struct arch_uprobe auprobe;
	enum uprobe_insn_kind kind = uprobe_insn_kind::stepped;
	int ret;

	classified(std::initializer_list<unsigned char> bytes, bool mode)
	{
		memset(&auprobe, 0, sizeof(auprobe));
		size_t i = 0;
		for (unsigned char b : bytes)
			auprobe.insn[i++] = b;
		ret = uprobe_classify_insn(&auprobe, mode, &kind);
	}
};

struct refusal_case {
	const char *what;
	bool mode;
	std::initializer_list<unsigned char> bytes;
	int ret;
};

TEST(UprobeClassify, RefusedInstructions)
{
	const refusal_case cases[] = {
		{"lock add", MODE64, {0xf0, 0x01, 0x07}, -ENOTSUPP},
		{"cs load", MODE64, {0x2e, 0x8b, 0x07}, -ENOTSUPP},
		{"es load", MODE64, {0x26, 0x8b, 0x07}, -ENOTSUPP},
		{"ss load", MODE64, {0x36, 0x8b, 0x07}, -ENOTSUPP},
		{"ds load", MODE32, {0x3e, 0x8b, 0x07}, -ENOTSUPP},
		{"int3", MODE64, {0xcc}, -ENOTSUPP},
		{"int3 32", MODE32, {0xcc}, -ENOTSUPP},
		{"hlt", MODE64, {0xf4}, -ENOTSUPP},
		{"cli", MODE64, {0xfa}, -ENOTSUPP},
		{"sti", MODE32, {0xfb}, -ENOTSUPP},
		{"in al, imm", MODE64, {0xe4, 0x60}, -ENOTSUPP},
		{"out imm, al", MODE64, {0xe6, 0x80}, -ENOTSUPP},
		{"in al, dx", MODE32, {0xec}, -ENOTSUPP},
		{"out dx, al", MODE64, {0xee}, -ENOTSUPP},
		{"int imm", MODE64, {0xcd, 0x80}, -ENOTSUPP},
		{"syscall", MODE64, {0x0f, 0x05}, -ENOTSUPP},
		{"ud2", MODE64, {0x0f, 0x0b}, -ENOTSUPP},
		{"push es in 64-bit", MODE64, {0x06}, -ENOTSUPP},
		{"arpl in 32-bit", MODE32, {0x63, 0xc0}, -ENOTSUPP},
		{"aam in 64-bit", MODE64, {0xd4, 0x0a}, -ENOTSUPP},
		{"16-bit call", MODE64, {0x66, 0xe8, 0x00, 0x00}, -ENOTSUPP},
		{"16-bit jmp", MODE32, {0x66, 0xeb, 0x00}, -ENOTSUPP},
		{"16-bit jcc", MODE64, {0x66, 0x75, 0x02}, -ENOTSUPP},
		{"prefixes past the length limit", MODE64,
		 {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66},
		 -ENOEXEC},
	};
	for (const auto &c : cases) {
		classified got(c.bytes, c.mode);
		EXPECT_EQ(got.ret, c.ret) << c.what;
	}
}

struct branch_case {
	const char *what;
	bool mode;
	std::initializer_list<unsigned char> bytes;
	unsigned char opc1;
	unsigned char ilen;
	int offs;
};

TEST(UprobeClassify, BranchesAreEmulated)
{
	const branch_case cases[] = {
		{"nop", MODE64, {0x90}, 0x90, 1, 0},
		{"jmp rel8", MODE64, {0xeb, 0x05}, 0xeb, 2, 5},
		{"jmp rel8 back", MODE32, {0xeb, 0xfe}, 0xeb, 2, -2},
		{"jmp rel32", MODE64, {0xe9, 0x10, 0x00, 0x00, 0x00}, 0xe9, 5, 16},
		{"call rel32", MODE64, {0xe8, 0x78, 0x56, 0x34, 0x12}, 0xe8, 5, 0x12345678},
		{"jne rel8", MODE64, {0x75, 0xfe}, 0x75, 2, -2},
		{"jo rel8", MODE32, {0x70, 0x10}, 0x70, 2, 16},
		{"jne rel32", MODE64, {0x0f, 0x85, 0x00, 0x01, 0x00, 0x00}, 0x75, 6, 256},
		{"jg rel32 back", MODE32, {0x0f, 0x8f, 0xf0, 0xff, 0xff, 0xff}, 0x7f, 6, -16},
	};
	for (const auto &c : cases) {
		classified got(c.bytes, c.mode);
		ASSERT_EQ(got.ret, 0) << c.what;
		EXPECT_EQ(got.kind, uprobe_insn_kind::branch) << c.what;
		EXPECT_EQ(got.auprobe.branch.opc1, c.opc1) << c.what;
		EXPECT_EQ(got.auprobe.branch.ilen, c.ilen) << c.what;
		EXPECT_EQ(got.auprobe.branch.offs, c.offs) << c.what;
	}
	// The slot's copy of a call never calls the probed target.
	classified call({0xe8, 0x78, 0x56, 0x34, 0x12}, MODE64);
	const unsigned char mangled[] = {0xe8, 0, 0, 0, 0};
	EXPECT_EQ(memcmp(call.auprobe.insn, mangled, sizeof(mangled)), 0);
}

struct step_case {
	const char *what;
	bool mode;
	std::initializer_list<unsigned char> bytes;
	unsigned char fixups;
	unsigned char ilen;
	// The copy after the rewrite (only the bytes given are compared).
	std::initializer_list<unsigned char> copy;
};

TEST(UprobeClassify, SteppedInstructionsAndTheirRepairs)
{
	constexpr unsigned char IP = UPROBE_FIX_IP, CALL = UPROBE_FIX_CALL, SETF = UPROBE_FIX_SETF,
			       SI = UPROBE_FIX_RIP_SI, DI = UPROBE_FIX_RIP_DI, BX = UPROBE_FIX_RIP_BX;
	const step_case cases[] = {
		{"lea", MODE64, {0x48, 0x8d, 0x04, 0x37}, IP, 4, {0x48, 0x8d, 0x04, 0x37}},
		{"cmp imm8", MODE64, {0x48, 0x83, 0xff, 0x01}, IP, 4, {}},
		{"push es in 32-bit", MODE32, {0x06}, IP, 1, {}},
		{"aam in 32-bit", MODE32, {0xd4, 0x0a}, IP, 2, {}},
		{"popf", MODE64, {0x9d}, IP | SETF, 1, {}},
		{"ret", MODE64, {0xc3}, 0, 1, {}},
		{"ret imm16", MODE64, {0xc2, 0x08, 0x00}, 0, 3, {}},
		{"lret", MODE32, {0xcb}, 0, 1, {}},
		{"far call", MODE32, {0x9a, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00}, CALL, 7, {}},
		{"call *%rcx", MODE64, {0xff, 0xd1}, CALL, 2, {0xff, 0xd1}},
		{"call far *(%eax)", MODE32, {0xff, 0x18}, CALL, 2, {}},
		{"jmp *%rax", MODE64, {0xff, 0xe0}, 0, 2, {}},
		{"imul two-byte", MODE64, {0x48, 0x0f, 0xaf, 0xc7}, IP, 4, {}},
		// RIP-relative: the operand moves onto rsi, rdi or rbx, whichever
		// the instruction does not use.
		{"mov rip, rax", MODE64, {0x48, 0x8b, 0x05, 0x10, 0x00, 0x00, 0x00}, IP | SI, 7,
		 {0x48, 0x8b, 0x86, 0x10, 0x00, 0x00, 0x00}},
		{"REX.B cleared", MODE64, {0x49, 0x8b, 0x05, 0x10, 0x00, 0x00, 0x00}, IP | SI, 7,
		 {0x48, 0x8b, 0x86}},
		{"mov rip, rsi", MODE64, {0x48, 0x8b, 0x35, 0x10, 0x00, 0x00, 0x00}, IP | DI, 7, {0x48, 0x8b, 0xb7}},
		{"call *rip", MODE64, {0xff, 0x15, 0x00, 0x01, 0x00, 0x00}, CALL | SI, 6, {0xff, 0x96}},
		{"jmp *rip", MODE64, {0xff, 0x25, 0x00, 0x01, 0x00, 0x00}, SI, 6, {0xff, 0xa6}},
		{"cmp imm to rip", MODE64, {0x83, 0x3d, 0x04, 0x00, 0x00, 0x00, 0x01}, IP | SI, 7, {0x83, 0xbe}},
		// VEX: vaddps xmm7, xmm6, [rip]: reg 7 and vvvv 6 leave rbx.
		{"two-byte VEX", MODE64, {0xc5, 0xc8, 0x58, 0x3d, 0x00, 0x00, 0x00, 0x00}, IP | BX, 8,
		 {0xc5, 0xc8, 0x58, 0xbb}},
		{"three-byte VEX, B set", MODE64, {0xc4, 0xc1, 0x48, 0x58, 0x3d, 0x00, 0x00, 0x00, 0x00}, IP | BX, 9,
		 {0xc4, 0xe1, 0x48, 0x58, 0xbb}},
		// Absolute in 32-bit mode: nothing to rewrite.
		{"absolute load in 32-bit", MODE32, {0x8b, 0x05, 0x00, 0x10, 0x00, 0x00}, IP, 6, {0x8b, 0x05}},
	};
	for (const auto &c : cases) {
		classified got(c.bytes, c.mode);
		ASSERT_EQ(got.ret, 0) << c.what;
		EXPECT_EQ(got.kind, uprobe_insn_kind::stepped) << c.what;
		EXPECT_EQ(got.auprobe.defparam.fixups, c.fixups) << c.what;
		EXPECT_EQ(got.auprobe.defparam.ilen, c.ilen) << c.what;
		size_t i = 0;
		for (unsigned char b : c.copy) {
			EXPECT_EQ(got.auprobe.insn[i], b) << c.what << " byte " << i;
			i++;
		}
	}
}

TEST(UprobeClassify, ConditionalJumps)
{
	constexpr unsigned long CF = 0x1, PF = 0x4, ZF = 0x40, SF = 0x80, OF = 0x800;
	const struct {
		unsigned char opc1;
		unsigned long flags;
		bool taken;
	} cases[] = {
		{0x70, OF, true},       {0x70, 0, false},      {0x71, OF, false},      {0x71, 0, true},
		{0x72, CF, true},       {0x73, CF, false},     {0x74, ZF, true},       {0x75, ZF, false},
		{0x75, 0, true},        {0x76, CF, true},      {0x76, ZF, true},       {0x76, 0, false},
		{0x77, 0, true},        {0x77, ZF, false},     {0x78, SF, true},       {0x79, SF, false},
		{0x7a, PF, true},       {0x7b, PF, false},     {0x7c, SF, true},       {0x7c, SF | OF, false},
		{0x7c, OF, true},       {0x7d, SF | OF, true}, {0x7d, SF, false},      {0x7e, ZF | SF | OF, true},
		{0x7e, SF, true},       {0x7e, 0, false},      {0x7f, 0, true},        {0x7f, SF | OF, true},
		{0x7f, ZF, false},      {0x7f, OF, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(uprobe_check_jmp_cond(c.opc1, c.flags), c.taken)
			<< std::hex << int(c.opc1) << " flags " << c.flags;
}

} // namespace
