// Which user instructions a probe may replace, and how each is run out of
// line: branches are emulated, everything else is stepped from a slot and
// repaired afterwards. Pure byte work, shared with the host tests.
#include <asm/insn.h>
#include <asm/uprobes.h>
#include <varno/errno.h>

namespace {

// A 256-bit set of opcode bytes, built from inclusive ranges.
struct opcode_set {
	u32 bits[8] = {};
	constexpr bool has(u8 op) const { return (bits[op / 32] >> (op % 32)) & 1; }
};

struct opcode_range {
	u8 first, last;
};

template <size_t N>
constexpr opcode_set make_set(const opcode_range (&ranges)[N])
{
	opcode_set s;
	for (const auto &r : ranges)
		for (unsigned int op = r.first; op <= r.last; op++)
			s.bits[op / 32] |= 1U << (op % 32);
	return s;
}

// One-byte opcodes a 64-bit process may probe.
constexpr opcode_range good_64_ranges[] = {
	{0x00, 0x05}, {0x08, 0x0d}, {0x10, 0x15}, {0x18, 0x1d}, {0x20, 0x25}, {0x28, 0x2d},
	{0x30, 0x35}, {0x38, 0x3d}, {0x50, 0x5f}, {0x63, 0x65}, {0x68, 0x6b}, {0x70, 0x81},
	{0x83, 0xc3}, {0xc6, 0xcb}, {0xd0, 0xd3}, {0xd7, 0xe3}, {0xe8, 0xeb}, {0xf2, 0xf3},
	{0xf5, 0xf9}, {0xfc, 0xff},
};
// One-byte opcodes a 32-bit process may probe.
constexpr opcode_range good_32_ranges[] = {
	{0x00, 0x06}, {0x08, 0x0e}, {0x10, 0x16}, {0x18, 0x1e}, {0x20, 0x25}, {0x27, 0x2d},
	{0x2f, 0x35}, {0x37, 0x3d}, {0x3f, 0x62}, {0x64, 0x65}, {0x68, 0x6b}, {0x70, 0xcb},
	{0xd0, 0xd5}, {0xd7, 0xe3}, {0xe8, 0xeb}, {0xf2, 0xf3}, {0xf5, 0xf9}, {0xfc, 0xff},
};
// Second bytes after 0x0f, both modes.
constexpr opcode_range good_2byte_ranges[] = {
	{0x0e, 0x17}, {0x19, 0x23}, {0x28, 0x2f}, {0x31, 0x33}, {0x40, 0x77}, {0x7e, 0xa5},
	{0xa8, 0xad}, {0xaf, 0xb7}, {0xb9, 0xcf}, {0xd1, 0xef}, {0xf1, 0xfe},
};

constexpr opcode_set good_insns_64 = make_set(good_64_ranges);
constexpr opcode_set good_insns_32 = make_set(good_32_ranges);
constexpr opcode_set good_2byte_insns = make_set(good_2byte_ranges);

static_assert(good_insns_64.has(0x90) && !good_insns_64.has(0xcc) && !good_insns_64.has(0x06));
static_assert(good_insns_32.has(0x06) && !good_insns_32.has(0x63) && !good_insns_32.has(0xf4));
static_assert(good_2byte_insns.has(0xaf) && !good_2byte_insns.has(0x05) && !good_2byte_insns.has(0xff));

bool has_prefix(const struct insn *insn, u8 prefix)
{
	for (u8 b : insn->prefixes.bytes)
		if (b == prefix)
			return true;
	return false;
}

// Byte positions of the parts inside the copy.
unsigned int modrm_offset(const struct insn *insn)
{
	return insn->prefixes.nbytes + insn->rex_prefix.nbytes + insn->vex_prefix.nbytes + insn->opcode.nbytes;
}

unsigned int immediate_offset(const struct insn *insn)
{
	return modrm_offset(insn) + insn->modrm.nbytes + insn->sib.nbytes + insn->displacement.nbytes;
}

bool is_good_insn(const struct insn *insn, bool x86_64)
{
	const u8 op = u8(insn->opcode.bytes[0]);
	const opcode_set &one = x86_64 ? good_insns_64 : good_insns_32;
	if (insn->opcode.nbytes == 2 && op == 0x0f)
		return good_2byte_insns.has(u8(insn->opcode.bytes[1]));
	return one.has(op);
}

// A RIP-relative operand addresses code near the probe; from the slot it
// must address the same byte. The copy instead addresses through a
// scratch register, loaded with the address RIP would have held, that
// neither operand of the instruction uses.
void riprel_analyze(struct arch_uprobe *auprobe, struct insn *insn)
{
	if (!insn_rip_relative(insn))
		return;
	// REX.B would extend the base register to r14 or r15.
	if (insn->rex_prefix.nbytes)
		auprobe->insn[insn->prefixes.nbytes] &= ~0x01;
	// The inverted VEX.B likewise.
	if (insn->vex_prefix.nbytes == 3)
		auprobe->insn[insn->prefixes.nbytes + insn->rex_prefix.nbytes + 1] |= 0x20;

	const u8 reg = insn_modrm_reg(insn);
	u8 reg2 = 0;
	if (insn->vex_prefix.nbytes)
		reg2 = u8(((insn->vex_prefix.bytes[insn->vex_prefix.nbytes - 1] >> 3) & 7) ^ 7);

	u8 scratch;
	if (reg != 6 && reg2 != 6) {
		scratch = 6;
		auprobe->defparam.fixups |= UPROBE_FIX_RIP_SI;
	} else if (reg != 7 && reg2 != 7) {
		scratch = 7;
		auprobe->defparam.fixups |= UPROBE_FIX_RIP_DI;
	} else {
		scratch = 3;
		auprobe->defparam.fixups |= UPROBE_FIX_RIP_BX;
	}
	// mod 10 (32-bit displacement), the same reg, r/m the scratch register.
	auprobe->insn[modrm_offset(insn)] = u8(0x80 | reg << 3 | scratch);
}

int branch_setup(struct arch_uprobe *auprobe, struct insn *insn)
{
	u8 opc1 = u8(insn->opcode.bytes[0]);
	switch (opc1) {
	case 0xeb: // jmp rel8
	case 0xe9: // jmp rel32
	case 0x90: // nop: a jump by nothing
		break;
	case 0xe8: // call: the slot copy must never call the probed target
		for (unsigned int i = 0; i < insn->immediate.nbytes; i++)
			auprobe->insn[immediate_offset(insn) + i] = 0;
		break;
	case 0x0f:
		if (insn->opcode.nbytes != 2)
			return -ENOSYS;
		// 0f 8x jcc rel32: the same condition as the short 7x form.
		opc1 = u8(insn->opcode.bytes[1] - 0x10);
		if (opc1 < 0x70 || opc1 > 0x7f)
			return -ENOSYS;
		break;
	default:
		if (opc1 < 0x70 || opc1 > 0x7f)
			return -ENOSYS;
		break;
	}
	// A 16-bit operand would truncate the new ip.
	if (has_prefix(insn, 0x66))
		return -ENOTSUPP;
	auprobe->branch.opc1 = opc1;
	auprobe->branch.ilen = insn->length;
	auprobe->branch.offs = insn->immediate.nbytes ? insn->immediate.value : 0;
	return 0;
}

} // namespace

extern "C" int uprobe_classify_insn(struct arch_uprobe *auprobe, bool x86_64, enum uprobe_insn_kind *kind)
{
	struct insn insn;
	insn_init(&insn, auprobe->insn, x86_64 ? 1 : 0);
	insn_get_length(&insn);
	if (!insn.length)
		return -ENOEXEC;

	// Segment overrides and lock are never probed.
	static constexpr u8 refused_prefixes[] = {0x26, 0x2e, 0x36, 0x3e, 0xf0};
	for (u8 prefix : refused_prefixes)
		if (has_prefix(&insn, prefix))
			return -ENOTSUPP;
	if (!is_good_insn(&insn, x86_64))
		return -ENOTSUPP;

	const int branch = branch_setup(auprobe, &insn);
	if (branch != -ENOSYS) {
		if (branch)
			return branch;
		*kind = uprobe_insn_kind::branch;
		return 0;
	}

	u8 fix_ip = UPROBE_FIX_IP, fix_call = 0, fix_flags = 0;
	bool riprel = true;
	switch (u8(insn.opcode.bytes[0])) {
	case 0x9d: // popf
		fix_flags = UPROBE_FIX_SETF;
		break;
	case 0xc3: // ret and lret: ip is where they went
	case 0xcb:
	case 0xc2:
	case 0xca:
	case 0xea: // far jmp
		fix_ip = 0;
		riprel = false;
		break;
	case 0x9a: // far call
		fix_ip = 0;
		fix_call = UPROBE_FIX_CALL;
		riprel = false;
		break;
	case 0xff: {
		const u8 reg = insn_modrm_reg(&insn);
		if (reg == 2 || reg == 3) { // indirect call
			fix_ip = 0;
			fix_call = UPROBE_FIX_CALL;
		} else if (reg == 4 || reg == 5) { // indirect jmp
			fix_ip = 0;
		}
		break;
	}
	default:
		break;
	}
	auprobe->defparam.fixups = u8(fix_ip | fix_call | fix_flags);
	if (riprel && x86_64)
		riprel_analyze(auprobe, &insn);
	auprobe->defparam.ilen = insn.length;
	*kind = uprobe_insn_kind::stepped;
	return 0;
}

extern "C" bool uprobe_check_jmp_cond(u8 opc1, unsigned long flags)
{
	constexpr unsigned long CF = 0x0001, PF = 0x0004, ZF = 0x0040, SF = 0x0080, OF = 0x0800;
	const bool cf = flags & CF, pf = flags & PF, zf = flags & ZF, sf = flags & SF, of = flags & OF;
	bool cond;
	// Each pair is a condition and its negation.
	switch ((opc1 & 0x0f) >> 1) {
	case 0: cond = of; break;               // jo
	case 1: cond = cf; break;               // jb
	case 2: cond = zf; break;               // je
	case 3: cond = cf || zf; break;         // jbe
	case 4: cond = sf; break;               // js
	case 5: cond = pf; break;               // jp
	case 6: cond = sf != of; break;         // jl
	default: cond = zf || sf != of; break;  // jle
	}
	return (opc1 & 1) ? !cond : cond;
}
