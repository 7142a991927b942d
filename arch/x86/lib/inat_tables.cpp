// The opcode attribute tables: one attribute word per opcode of the
// one-byte map, the 0F, 0F 38 and 0F 3A maps (with their variants by last
// prefix 66, F3 or F2), and per ModRM reg field of the groups. They are
// built at compile time from rows of opcode ranges below and hold only what
// decoding needs: prefixes, escapes, groups, ModRM, immediates, forced
// 64-bit operands and which opcodes take (or need) a VEX prefix.
#include <asm/inat.h>

namespace {

struct opcode_table {
	insn_attr_t w[INAT_OPCODE_TABLE_SIZE];
};
struct group_table {
	insn_attr_t w[INAT_GROUP_TABLE_SIZE];
};

constexpr insn_attr_t M = INAT_MODRM;
constexpr insn_attr_t Ib = inat_make_imm(INAT_IMM_BYTE);
constexpr insn_attr_t Iw = inat_make_imm(INAT_IMM_WORD);
constexpr insn_attr_t Ap = inat_make_imm(INAT_IMM_PTR);
constexpr insn_attr_t Iz = inat_make_imm(INAT_IMM_VWORD32);
constexpr insn_attr_t Iv = inat_make_imm(INAT_IMM_VWORD);
constexpr insn_attr_t F64 = INAT_FORCE64;
constexpr insn_attr_t Ib2 = INAT_SCNDIMM; // a second one-byte immediate
constexpr insn_attr_t Mo = INAT_MOFFSET;
constexpr insn_attr_t V = INAT_VARIANT; // look in the last prefix's table
constexpr insn_attr_t Vx = INAT_VEXOK;
constexpr insn_attr_t Vo = INAT_VEXOK | INAT_VEXONLY;
constexpr insn_attr_t pfx(insn_attr_t id) { return inat_make_prefix(id); }
constexpr insn_attr_t esc(insn_attr_t id) { return inat_make_escape(id); }
constexpr insn_attr_t grp(insn_attr_t id) { return inat_make_group(id); }

// One row of a table: opcodes first..last share one word.
struct row {
	int first, last;
	insn_attr_t attr;
};

template <typename Table, int N>
constexpr Table make_table(const row (&rows)[N])
{
	Table t{};
	for (const row &r : rows)
		for (int op = r.first; op <= r.last; op++)
			t.w[op] = r.attr;
	return t;
}

// The one-byte map.
constexpr row primary_rows[] = {
	// add, or, adc, sbb, and, sub, xor, cmp: Eb,Gb Ev,Gv Gb,Eb Gv,Ev AL,Ib rAX,Iz
	{0x00, 0x03, M}, {0x04, 0x04, Ib}, {0x05, 0x05, Iz},
	{0x08, 0x0b, M}, {0x0c, 0x0c, Ib}, {0x0d, 0x0d, Iz}, {0x0f, 0x0f, esc(1)},
	{0x10, 0x13, M}, {0x14, 0x14, Ib}, {0x15, 0x15, Iz},
	{0x18, 0x1b, M}, {0x1c, 0x1c, Ib}, {0x1d, 0x1d, Iz},
	{0x20, 0x23, M}, {0x24, 0x24, Ib}, {0x25, 0x25, Iz}, {0x26, 0x26, pfx(INAT_PFX_ES)},
	{0x28, 0x2b, M}, {0x2c, 0x2c, Ib}, {0x2d, 0x2d, Iz}, {0x2e, 0x2e, pfx(INAT_PFX_CS)},
	{0x30, 0x33, M}, {0x34, 0x34, Ib}, {0x35, 0x35, Iz}, {0x36, 0x36, pfx(INAT_PFX_SS)},
	{0x38, 0x3b, M}, {0x3c, 0x3c, Ib}, {0x3d, 0x3d, Iz}, {0x3e, 0x3e, pfx(INAT_PFX_DS)},
	// REX (inc and dec in 32-bit mode), push and pop of registers.
	{0x40, 0x4f, pfx(INAT_PFX_REX)}, {0x50, 0x5f, F64},
	// bound, movsxd, the FS, GS, operand- and address-size prefixes.
	{0x62, 0x63, M}, {0x64, 0x64, pfx(INAT_PFX_FS)}, {0x65, 0x65, pfx(INAT_PFX_GS)},
	{0x66, 0x66, pfx(INAT_PFX_OPNDSZ)}, {0x67, 0x67, pfx(INAT_PFX_ADDRSZ)},
	// push Iz (66 makes it push Iw, so its operand size is not forced),
	// imul Gv,Ev,Iz, push Ib, imul Gv,Ev,Ib.
	{0x68, 0x68, Iz}, {0x69, 0x69, M | Iz}, {0x6a, 0x6a, Ib | F64}, {0x6b, 0x6b, M | Ib},
	// Jcc rel8.
	{0x70, 0x7f, Ib | F64},
	// Group 1 immediates, test, xchg, mov, mov Sreg, lea, pop Ev.
	{0x80, 0x80, grp(1) | M | Ib}, {0x81, 0x81, grp(1) | M | Iz}, {0x82, 0x83, grp(1) | M | Ib},
	{0x84, 0x8e, M}, {0x8f, 0x8f, grp(2) | M | F64},
	// call far, pushf, popf.
	{0x9a, 0x9a, Ap}, {0x9c, 0x9d, F64},
	// mov with a memory offset, test AL/rAX, mov reg, imm.
	{0xa0, 0xa3, Mo}, {0xa8, 0xa8, Ib}, {0xa9, 0xa9, Iz}, {0xb0, 0xb7, Ib}, {0xb8, 0xbf, Iv},
	// Shift group with Ib, ret Iw, ret, VEX (LES and LDS in 32-bit mode),
	// mov Eb,Ib and Ev,Iz, enter, leave, retf Iw, int Ib.
	{0xc0, 0xc1, grp(3) | M | Ib}, {0xc2, 0xc2, Iw | F64}, {0xc3, 0xc3, F64},
	{0xc4, 0xc4, pfx(INAT_PFX_VEX3) | M}, {0xc5, 0xc5, pfx(INAT_PFX_VEX2) | M},
	{0xc6, 0xc6, grp(4) | M | Ib}, {0xc7, 0xc7, grp(5) | M | Iz}, {0xc8, 0xc8, Iw | Ib2},
	{0xc9, 0xc9, F64}, {0xca, 0xca, Iw}, {0xcd, 0xcd, Ib},
	// Shift group by 1 and CL, aam, aad, x87 escapes.
	{0xd0, 0xd3, grp(3) | M}, {0xd4, 0xd5, Ib}, {0xd8, 0xdf, M},
	// loop and jcxz, in and out Ib, call and jmp rel32, jmp far, jmp rel8.
	{0xe0, 0xe3, Ib | F64}, {0xe4, 0xe7, Ib}, {0xe8, 0xe9, Iz | F64}, {0xea, 0xea, Ap},
	{0xeb, 0xeb, Ib | F64},
	{0xf0, 0xf0, pfx(INAT_PFX_LOCK)}, {0xf2, 0xf2, pfx(INAT_PFX_REPNE)}, {0xf3, 0xf3, pfx(INAT_PFX_REPE)},
	{0xf6, 0xf6, grp(6) | M}, {0xf7, 0xf7, grp(7) | M}, {0xfe, 0xfe, grp(8) | M}, {0xff, 0xff, grp(9) | M},
};

// The 0F map without a variant-selecting prefix (or the opcode's only
// form). V marks the opcodes whose 66, F3 or F2 forms are other
// instructions, looked up in the tables after this one.
constexpr row escape1_rows[] = {
	// Groups 6 and 7, lar, lsl, prefetch group, 3DNow! with its suffix byte.
	{0x00, 0x00, grp(10) | M}, {0x01, 0x01, grp(11) | M}, {0x02, 0x03, M},
	{0x0d, 0x0d, grp(12) | M}, {0x0f, 0x0f, M | Ib},
	// movups..movhps; hint nops and prefetches, endbr.
	{0x10, 0x17, M | V | Vx}, {0x18, 0x18, grp(13) | M}, {0x19, 0x1f, M},
	// mov to and from control and debug registers.
	{0x20, 0x23, M},
	// movaps, cvtpi2ps, movntps, cvttps2pi, cvtps2pi, ucomiss, comiss.
	{0x28, 0x29, M | V | Vx}, {0x2a, 0x2a, M | V}, {0x2b, 0x2b, M | V | Vx}, {0x2c, 0x2d, M | V},
	{0x2e, 0x2f, M | V | Vx},
	{0x38, 0x38, esc(2)}, {0x3a, 0x3a, esc(3)},
	// cmovcc.
	{0x40, 0x4f, M},
	// movmskps, sqrtps..maxps.
	{0x50, 0x5f, M | V | Vx},
	// MMX forms; their 66 forms are SSE2 (and VEX) ones.
	{0x60, 0x6b, M | V}, {0x6c, 0x6d, M | V}, {0x6e, 0x6f, M | V},
	{0x70, 0x70, M | Ib | V}, {0x71, 0x71, grp(14) | M | Ib}, {0x72, 0x72, grp(15) | M | Ib},
	{0x73, 0x73, grp(16) | M | Ib}, {0x74, 0x76, M | V},
	// emms (vzeroupper and vzeroall with VEX), vmread, vmwrite.
	{0x77, 0x77, Vx}, {0x78, 0x79, M | V}, {0x7c, 0x7d, M | V}, {0x7e, 0x7f, M | V},
	// Jcc rel32, setcc.
	{0x80, 0x8f, Iz | F64}, {0x90, 0x9f, M},
	// push and pop fs, bt, shld, push and pop gs, bts, shrd, group 15, imul.
	{0xa0, 0xa1, F64}, {0xa3, 0xa3, M}, {0xa4, 0xa4, M | Ib}, {0xa5, 0xa5, M},
	{0xa6, 0xa6, grp(17) | M}, {0xa7, 0xa7, grp(18) | M},
	{0xa8, 0xa9, F64}, {0xab, 0xab, M}, {0xac, 0xac, M | Ib}, {0xad, 0xad, M},
	{0xae, 0xae, grp(19) | M}, {0xaf, 0xaf, M},
	// cmpxchg, lss, btr, lfs, lgs, movzx; jmpe (popcnt with F3), group 10,
	// group 8, btc, bsf, bsr, movsx.
	{0xb0, 0xb7, M}, {0xb8, 0xb8, V}, {0xb9, 0xb9, grp(20) | M}, {0xba, 0xba, grp(21) | M | Ib},
	{0xbb, 0xbf, M},
	// xadd, cmpps, movnti, pinsrw, pextrw, shufps, group 9.
	{0xc0, 0xc1, M}, {0xc2, 0xc2, M | Ib | V | Vx}, {0xc3, 0xc3, M}, {0xc4, 0xc5, M | Ib | V},
	{0xc6, 0xc6, M | Ib | V | Vx}, {0xc7, 0xc7, grp(22) | M},
	// The MMX and SSE2 integer opcodes; ud0.
	{0xd0, 0xd0, V}, {0xd1, 0xd5, M | V}, {0xd6, 0xd6, V}, {0xd7, 0xdf, M | V},
	{0xe0, 0xe5, M | V}, {0xe6, 0xe6, V}, {0xe7, 0xef, M | V},
	{0xf0, 0xf0, V}, {0xf1, 0xfe, M | V}, {0xff, 0xff, M},
};

// The 0F map with 66.
constexpr row escape1_66_rows[] = {
	{0x10, 0x17, M | Vx}, {0x28, 0x29, M | Vx}, {0x2a, 0x2a, M}, {0x2b, 0x2b, M | Vx},
	{0x2c, 0x2d, M}, {0x2e, 0x2f, M | Vx}, {0x50, 0x51, M | Vx}, {0x54, 0x5f, M | Vx},
	{0x60, 0x6f, M | Vx}, {0x70, 0x70, M | Ib | Vx}, {0x74, 0x76, M | Vx},
	// extrq with two immediates, extrq by register.
	{0x78, 0x78, M | Ib | Ib2}, {0x79, 0x79, M}, {0x7c, 0x7f, M | Vx},
	{0xc2, 0xc2, M | Ib | Vx}, {0xc4, 0xc6, M | Ib | Vx},
	{0xd0, 0xef, M | Vx}, {0xf1, 0xfe, M | Vx},
};

// The 0F map with F3.
constexpr row escape1_f3_rows[] = {
	{0x10, 0x12, M | Vx}, {0x16, 0x16, M | Vx}, {0x2a, 0x2a, M | Vx}, {0x2c, 0x2d, M | Vx},
	{0x51, 0x53, M | Vx}, {0x58, 0x5f, M | Vx}, {0x6f, 0x6f, M | Vx}, {0x70, 0x70, M | Ib | Vx},
	{0x7e, 0x7f, M | Vx},
	// popcnt, cmpss, movq2dq, cvtdq2pd.
	{0xb8, 0xb8, M}, {0xc2, 0xc2, M | Ib | Vx}, {0xd6, 0xd6, M}, {0xe6, 0xe6, M | Vx},
};

// The 0F map with F2.
constexpr row escape1_f2_rows[] = {
	{0x10, 0x12, M | Vx}, {0x2a, 0x2a, M | Vx}, {0x2c, 0x2d, M | Vx}, {0x51, 0x51, M | Vx},
	{0x58, 0x5a, M | Vx}, {0x5c, 0x5f, M | Vx}, {0x70, 0x70, M | Ib | Vx},
	// insertq with two immediates, insertq by register, haddps, hsubps.
	{0x78, 0x78, M | Ib | Ib2}, {0x79, 0x79, M}, {0x7c, 0x7d, M | Vx},
	// cmpsd, addsubps, movdq2q, cvtpd2dq, lddqu.
	{0xc2, 0xc2, M | Ib | Vx}, {0xd0, 0xd0, M | Vx}, {0xd6, 0xd6, M}, {0xe6, 0xe6, M | Vx},
	{0xf0, 0xf0, M | Vx},
};

// The 0F 38 map: SSSE3 (with MMX forms), SHA, movbe, crc32 and the
// VEX-only BMI forms; everything else is a 66 form.
constexpr row escape2_rows[] = {
	{0x00, 0x0b, M | V}, {0x0c, 0x1b, V}, {0x1c, 0x1e, M | V}, {0x20, 0xbf, V},
	{0xc8, 0xcd, M}, {0xcf, 0xdf, V},
	// movbe (crc32 with F2), andn, the BMI group (VEX only, but which
	// members take VEX is the group table's to say), bzhi, adcx/adox/mulx,
	// bextr.
	{0xf0, 0xf1, M | V}, {0xf2, 0xf2, M | Vo}, {0xf3, 0xf3, grp(23) | M | INAT_VEXONLY},
	{0xf5, 0xf5, M | Vo | V}, {0xf6, 0xf6, V}, {0xf7, 0xf7, M | Vo | V},
	// movdir64b and enqcmd by prefix, movdiri.
	{0xf8, 0xf8, V}, {0xf9, 0xf9, M},
};

constexpr row escape2_66_rows[] = {
	{0x00, 0x0b, M | Vx}, {0x0c, 0x0f, M | Vo}, {0x10, 0x10, M}, {0x13, 0x13, M | Vo},
	{0x14, 0x15, M}, {0x16, 0x16, M | Vo}, {0x17, 0x17, M | Vx}, {0x18, 0x1a, M | Vo},
	{0x1c, 0x1e, M | Vx}, {0x20, 0x25, M | Vx}, {0x28, 0x2b, M | Vx}, {0x2c, 0x2f, M | Vo},
	{0x30, 0x35, M | Vx}, {0x36, 0x36, M | Vo}, {0x37, 0x41, M | Vx}, {0x45, 0x47, M | Vo},
	{0x58, 0x5a, M | Vo}, {0x78, 0x79, M | Vo}, {0x8c, 0x8c, M | Vo}, {0x8e, 0x8e, M | Vo},
	{0x90, 0x93, M | Vo}, {0x96, 0x9f, M | Vo}, {0xa6, 0xaf, M | Vo}, {0xb6, 0xbf, M | Vo},
	// invept, invvpid, invpcid.
	{0x80, 0x82, M}, {0xcf, 0xcf, M | Vx}, {0xdb, 0xdf, M | Vx},
	// movbe with a word operand, adcx, shlx, movdir64b.
	{0xf0, 0xf1, M}, {0xf6, 0xf6, M}, {0xf7, 0xf7, M | Vo}, {0xf8, 0xf8, M},
};

constexpr row escape2_f3_rows[] = {
	// pext, adox, sarx, enqcmds.
	{0xf5, 0xf5, M | Vo}, {0xf6, 0xf6, M}, {0xf7, 0xf7, M | Vo}, {0xf8, 0xf8, M},
};

constexpr row escape2_f2_rows[] = {
	// crc32, pdep, mulx, shrx, enqcmd.
	{0xf0, 0xf1, M}, {0xf5, 0xf7, M | Vo}, {0xf8, 0xf8, M},
};

// The 0F 3A map: palignr and sha1rnds4 have forms without a prefix, rorx
// is F2; everything else is a 66 form.
constexpr row escape3_rows[] = {
	{0x00, 0x0e, M | Ib | V}, {0x0f, 0x0f, M | Ib | V}, {0x14, 0xdf, M | Ib | V},
	{0xcc, 0xcc, M | Ib}, {0xf0, 0xf0, M | Ib | V},
};

constexpr row escape3_66_rows[] = {
	{0x00, 0x02, M | Ib | Vo}, {0x04, 0x06, M | Ib | Vo}, {0x08, 0x0f, M | Ib | Vx},
	{0x14, 0x17, M | Ib | Vx}, {0x18, 0x19, M | Ib | Vo}, {0x1d, 0x1d, M | Ib | Vo},
	{0x20, 0x22, M | Ib | Vx}, {0x38, 0x39, M | Ib | Vo}, {0x40, 0x42, M | Ib | Vx},
	{0x44, 0x44, M | Ib | Vx}, {0x46, 0x46, M | Ib | Vo}, {0x4a, 0x4c, M | Ib | Vo},
	{0x60, 0x63, M | Ib | Vx}, {0xce, 0xcf, M | Ib | Vx}, {0xdf, 0xdf, M | Ib | Vx},
};

constexpr row escape3_f2_rows[] = {
	{0xf0, 0xf0, M | Ib | Vo},
};

// Group words by ModRM reg field; they are merged with the opcode's own
// attributes, so a group whose members all share them has a table of zeros.
constexpr group_table no_extra{};
// F6 and F7: test takes an immediate, not, neg, mul, imul, div, idiv do not.
constexpr group_table grp6_table{{Ib, Ib}};
constexpr group_table grp7_table{{Iz, Iz}};
// FF: near call, near jmp and push default to 64-bit operands.
constexpr group_table grp9_table{{0, 0, F64, 0, F64, 0, F64, 0}};
// 0F 71, 0F 72, 0F 73: MMX shifts by immediate, SSE2 (and VEX) ones with 66.
constexpr group_table grp14_table{{0, 0, V, 0, V, 0, V, 0}};
constexpr group_table grp14_66_table{{0, 0, Vx, 0, Vx, 0, Vx, 0}};
constexpr group_table grp16_table{{0, 0, V, V, 0, 0, V, V}};
constexpr group_table grp16_66_table{{0, 0, Vx, Vx, 0, 0, Vx, Vx}};
// 0F AE: ldmxcsr and stmxcsr take VEX; with F3 the fs/gs base accesses.
constexpr group_table grp19_table{{V, V, V | Vx, V | Vx, 0, 0, 0, 0}};
// 0F C7: the VMX pointer forms and rdrand/rdseed differ by prefix.
constexpr group_table grp22_table{{0, 0, 0, 0, 0, 0, V, V}};
// 0F 38 F3: blsr, blsmsk, blsi.
constexpr group_table grp23_table{{0, Vo, Vo, Vo, 0, 0, 0, 0}};

template <const auto &Rows>
constexpr opcode_table table_of = make_table<opcode_table>(Rows);

constexpr opcode_table primary = table_of<primary_rows>;
constexpr opcode_table escape1 = table_of<escape1_rows>;
constexpr opcode_table escape1_66 = table_of<escape1_66_rows>;
constexpr opcode_table escape1_f3 = table_of<escape1_f3_rows>;
constexpr opcode_table escape1_f2 = table_of<escape1_f2_rows>;
constexpr opcode_table escape2 = table_of<escape2_rows>;
constexpr opcode_table escape2_66 = table_of<escape2_66_rows>;
constexpr opcode_table escape2_f3 = table_of<escape2_f3_rows>;
constexpr opcode_table escape2_f2 = table_of<escape2_f2_rows>;
constexpr opcode_table escape3 = table_of<escape3_rows>;
constexpr opcode_table escape3_66 = table_of<escape3_66_rows>;
constexpr opcode_table escape3_f2 = table_of<escape3_f2_rows>;

// Spot checks of the rows against the opcode map.
static_assert(primary.w[0x0f] == esc(1) && primary.w[0x66] == pfx(INAT_PFX_OPNDSZ));
static_assert(primary.w[0xf7] == (grp(7) | M) && primary.w[0xa1] == Mo && primary.w[0xb8] == Iv);
static_assert(escape1.w[0x38] == esc(2) && escape1.w[0x3a] == esc(3) && escape1.w[0xc7] == (grp(22) | M));
static_assert(escape1.w[0xcc] == 0 && escape2.w[0xf3] == (grp(23) | M | INAT_VEXONLY));
static_assert(escape3.w[0xcc] == (M | Ib) && escape3.w[0x0f] == (M | Ib | V));

} // namespace

const insn_attr_t (&inat_primary_table)[INAT_OPCODE_TABLE_SIZE] = primary.w;

const insn_attr_t *const inat_escape_tables[INAT_ESC_MAX + 1][INAT_LSTPFX_MAX + 1] = {
	{},
	{escape1.w, escape1_66.w, escape1_f3.w, escape1_f2.w},
	{escape2.w, escape2_66.w, escape2_f3.w, escape2_f2.w},
	{escape3.w, escape3_66.w, nullptr, escape3_f2.w},
};

// Indexed by group id and last-prefix id; groups 1, 2, 3, 12, 17, 18, 20
// and 21 have no table and keep the opcode's own attributes.
const insn_attr_t *const inat_group_tables[INAT_GRP_MAX + 1][INAT_LSTPFX_MAX + 1] = {
	{}, // 0
	{}, // 1
	{}, // 2
	{}, // 3
	{no_extra.w}, // 4
	{no_extra.w}, // 5
	{grp6_table.w}, // 6
	{grp7_table.w}, // 7
	{no_extra.w}, // 8
	{grp9_table.w}, // 9
	{no_extra.w}, // 10
	{no_extra.w}, // 11
	{}, // 12
	{no_extra.w}, // 13
	{grp14_table.w, grp14_66_table.w}, // 14
	{grp14_table.w, grp14_66_table.w}, // 15
	{grp16_table.w, grp16_66_table.w}, // 16
	{}, // 17
	{}, // 18
	{grp19_table.w, nullptr, no_extra.w}, // 19
	{}, // 20
	{}, // 21
	{grp22_table.w, no_extra.w, no_extra.w}, // 22
	{grp23_table.w}, // 23
	{}, // 24
	{}, // 25
	{}, // 26
	{}, // 27
	{}, // 28
	{}, // 29
	{}, // 30
	{}, // 31
};

// VEX map select 1, 2 and 3 are the 0F, 0F 38 and 0F 3A maps; pp selects
// the prefix variant as 66, F3 and F2 do.
const insn_attr_t *const inat_avx_tables[INAT_VEX_MAP_MAX + 1][INAT_LSTPFX_MAX + 1] = {
	{},
	{escape1.w, escape1_66.w, escape1_f3.w, escape1_f2.w},
	{escape2.w, escape2_66.w, escape2_f3.w, escape2_f2.w},
	{escape3.w, escape3_66.w, nullptr, escape3_f2.w},
};
