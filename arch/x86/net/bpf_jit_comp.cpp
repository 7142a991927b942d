// The filter compiler: internal filter programs become x86-64 code at
// attach time, in an executable allocation freed only after the filter's
// last user. Code generation is a series of passes over a byte buffer:
// the first ones measure with pessimistic jump forms, until the layout
// holds still; the last emits into the image.
#include <asm/cacheflush.h>
#include <asm/page.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/filter.h>
#include <varno/hexdump.h>
#include <varno/kernel.h>
#include <varno/module.h>
#include <varno/prandom.h>
#include <varno/printk.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/workqueue.h>

int bpf_jit_enable;

namespace {

constexpr int BPF_MAX_INSN_SIZE = 128;  // bytes of code per internal instruction
constexpr int BPF_MAX_PASSES = 10;
constexpr int BPF_INSN_SAFETY = 64;  // first estimate, bytes per instruction

// The auxiliary register r11, after the internal ones.
constexpr u8 AUX_REG = MAX_BPF_REG;

// The 3-bit x86 number of each register: R0 rax, R1 rdi, R2 rsi, R3 rdx,
// R4 rcx, R5 r8, R6 rbx, R7 r13, R8 r14, R9 r15, R10 rbp, AUX r11.
constexpr u8 reg2hex_table[] = {0, 7, 6, 2, 1, 0, 3, 5, 6, 7, 5, 3};
// Registers r8 to r15 need the REX extension bit.
constexpr bool is_ereg(u8 reg)
{
	return reg == BPF_REG_5 || reg == BPF_REG_7 || reg == BPF_REG_8 || reg == BPF_REG_9 || reg == AUX_REG;
}
constexpr u8 reg2hex(u8 reg)
{
	return reg2hex_table[reg];
}

// Frame below rbp: the program's stack, the load routines' buffer, then
// the saved callee registers.
constexpr int SCRATCH_SIZE = MAX_BPF_STACK + 8;
constexpr int STACKSIZE = SCRATCH_SIZE + 4 * 8;
static_assert(STACKSIZE == 552);
constexpr s32 SLOT_RBX = -STACKSIZE, SLOT_R13 = -STACKSIZE + 8, SLOT_R14 = -STACKSIZE + 16,
	      SLOT_R15 = -STACKSIZE + 24;

constexpr bool is_imm8(long v)
{
	return v <= 127 && v >= -128;
}
constexpr bool is_simm32(long long v)
{
	return v == static_cast<long long>(static_cast<s32>(v));
}

// REX prefix bits: B extends the r/m (or opcode) register, R the reg field.
constexpr u8 add_1mod(u8 byte, u8 reg)
{
	return is_ereg(reg) ? static_cast<u8>(byte | 1) : byte;
}
constexpr u8 add_2mod(u8 byte, u8 rm, u8 reg)
{
	if (is_ereg(rm))
		byte |= 1;
	if (is_ereg(reg))
		byte |= 4;
	return byte;
}
constexpr u8 add_1reg(u8 byte, u8 rm)
{
	return static_cast<u8>(byte + reg2hex(rm));
}
constexpr u8 add_2reg(u8 byte, u8 rm, u8 reg)
{
	return static_cast<u8>(byte + reg2hex(rm) + (reg2hex(reg) << 3));
}

// The code of one instruction, made in a small buffer.
struct Emitter {
	u8 buf[BPF_MAX_INSN_SIZE + 16];
	int cnt = 0;
	bool overflow = false;

	void b(u8 v)
	{
		if (cnt < static_cast<int>(sizeof(buf)))
			buf[cnt++] = v;
		else
			overflow = true;
	}
	void b(u8 v1, u8 v2) { b(v1), b(v2); }
	void b(u8 v1, u8 v2, u8 v3) { b(v1), b(v2), b(v3); }
	void b(u8 v1, u8 v2, u8 v3, u8 v4) { b(v1), b(v2), b(v3), b(v4); }
	void imm32(u32 v)
	{
		for (int i = 0; i < 4; i++)
			b(static_cast<u8>(v >> (8 * i)));
	}
	void imm16(u16 v) { b(static_cast<u8>(v), static_cast<u8>(v >> 8)); }
	// An optional REX prefix: emitted only when some bit is set.
	void rex(u8 bits)
	{
		if (bits != 0x40)
			b(bits);
	}
	// ModRM (and displacement) for [base + off], reg field reg.
	void mem(u8 base, u8 reg_field, s32 off)
	{
		if (is_imm8(off)) {
			b(static_cast<u8>(0x40 + reg2hex(base) + (reg_field << 3)), static_cast<u8>(off));
		} else {
			b(static_cast<u8>(0x80 + reg2hex(base) + (reg_field << 3)));
			imm32(static_cast<u32>(off));
		}
	}
	void mem_reg(u8 base, u8 reg, s32 off) { mem(base, reg2hex(reg), off); }

	// mov dst, src: 64-bit or 32-bit (which clears the upper half).
	void mov_reg(bool is64, u8 dst, u8 src)
	{
		rex(add_2mod(is64 ? 0x48 : 0x40, dst, src));
		b(0x89, add_2reg(0xC0, dst, src));
	}
	// mov dst, imm: the 32-bit move zero-extends, the 64-bit one
	// sign-extends.
	void mov_imm(bool sign_extend, u8 dst, s32 imm)
	{
		if (sign_extend && imm < 0) {
			b(add_1mod(0x48, dst), 0xC7, add_1reg(0xC0, dst));
		} else {
			rex(add_1mod(0x40, dst));
			b(add_1reg(0xB8, dst));
		}
		imm32(static_cast<u32>(imm));
	}
	// mov reg, [base + off], 64-bit.
	void load64(u8 reg, u8 base, s32 off)
	{
		b(add_2mod(0x48, base, reg), 0x8B);
		mem_reg(base, reg, off);
	}
	void store64(u8 base, u8 reg, s32 off)
	{
		b(add_2mod(0x48, base, reg), 0x89);
		mem_reg(base, reg, off);
	}
	// A jump or call with a 32-bit displacement.
	void rel32(u8 opcode, s32 disp)
	{
		b(opcode);
		imm32(static_cast<u32>(disp));
	}
};

// Callee registers the compiled code uses, and where they are kept.
void emit_restore_callee(Emitter &e)
{
	e.load64(BPF_REG_6, BPF_REG_10, SLOT_RBX);
	e.load64(BPF_REG_7, BPF_REG_10, SLOT_R13);
	e.load64(BPF_REG_8, BPF_REG_10, SLOT_R14);
	e.load64(BPF_REG_9, BPF_REG_10, SLOT_R15);
}

void emit_prologue(Emitter &e, bool load_setup)
{
	e.b(0x55);              // push rbp
	e.b(0x48, 0x89, 0xE5);  // mov rbp, rsp
	e.b(0x48, 0x81, 0xEC);  // sub rsp, STACKSIZE
	e.imm32(STACKSIZE);
	e.store64(BPF_REG_10, BPF_REG_6, SLOT_RBX);
	e.store64(BPF_REG_10, BPF_REG_7, SLOT_R13);
	e.store64(BPF_REG_10, BPF_REG_8, SLOT_R14);
	e.store64(BPF_REG_10, BPF_REG_9, SLOT_R15);
	e.b(0x31, 0xC0);        // xor eax, eax (A)
	e.b(0x4D, 0x31, 0xED);  // xor r13, r13 (X)
	if (load_setup) {
		// r9d = skb->len - skb->data_len; r10 = skb->data (skb in rdi).
		e.b(0x44, 0x8B);  // mov r9d, [rdi + len]
		e.mem(BPF_REG_1, 1, static_cast<s32>(__builtin_offsetof(struct sk_buff, len)));
		e.b(0x44, 0x2B);  // sub r9d, [rdi + data_len]
		e.mem(BPF_REG_1, 1, static_cast<s32>(__builtin_offsetof(struct sk_buff, data_len)));
		e.b(0x4C, 0x8B);  // mov r10, [rdi + data]
		e.mem(BPF_REG_1, 2, static_cast<s32>(__builtin_offsetof(struct sk_buff, data)));
	}
}

// The group-1 operation field of an ALU operation with a constant.
bool group1_field(u16 op, u8 *field)
{
	switch (op) {
	case BPF_ADD: *field = 0xC0; return true;
	case BPF_OR: *field = 0xC8; return true;
	case BPF_AND: *field = 0xE0; return true;
	case BPF_SUB: *field = 0xE8; return true;
	case BPF_XOR: *field = 0xF0; return true;
	default: return false;
	}
}

// The operation opcode of "op r/m, reg".
bool reg_opcode(u16 op, u8 *opcode)
{
	switch (op) {
	case BPF_ADD: *opcode = 0x01; return true;
	case BPF_SUB: *opcode = 0x29; return true;
	case BPF_AND: *opcode = 0x21; return true;
	case BPF_OR: *opcode = 0x09; return true;
	case BPF_XOR: *opcode = 0x31; return true;
	case BPF_MOV: *opcode = 0x89; return true;
	default: return false;
	}
}

// MUL, DIV and MOD go through rax and rdx, saved around the operation;
// a register divisor of zero ends the program with 0, as the interpreter
// does.
void emit_mul_div(Emitter &e, const struct sock_filter_int *insn, bool is64, int here, int cleanup_addr)
{
	const u8 dst = insn->dst_reg, src = insn->src_reg;
	const u16 op = bpf_op(insn->code);
	e.b(0x50);  // push rax
	e.b(0x52);  // push rdx
	if (bpf_src(insn->code) == BPF_X)
		e.mov_reg(is64, AUX_REG, src);  // mov r11, src
	else
		e.mov_imm(is64, AUX_REG, insn->imm);
	if (op != BPF_MUL && bpf_src(insn->code) == BPF_X) {
		// test r11, r11; jne over the exit (6 bytes)
		e.rex(is64 ? 0x4D : 0x45);
		e.b(0x85, 0xDB);
		e.b(0x75, 0x09);
		e.b(0x5A);        // pop rdx
		e.b(0x58);        // pop rax
		e.b(0x31, 0xC0);  // xor eax, eax
		const int end = here + e.cnt + 5;
		e.rel32(0xE9, cleanup_addr - end);
	}
	e.mov_reg(true, BPF_REG_0, dst);  // mov rax, dst
	if (op == BPF_MUL) {
		e.rex(is64 ? 0x49 : 0x41);
		e.b(0xF7, 0xE3);  // mul r11
	} else {
		e.b(0x31, 0xD2);  // xor edx, edx
		e.rex(is64 ? 0x49 : 0x41);
		e.b(0xF7, 0xF3);  // div r11
		if (op == BPF_MOD)
			e.b(0x49, 0x89, 0xD3);  // mov r11, rdx
	}
	if (op != BPF_MOD)
		e.b(0x49, 0x89, 0xC3);  // mov r11, rax
	e.b(0x5A);                      // pop rdx
	e.b(0x58);                      // pop rax
	e.mov_reg(is64, dst, AUX_REG);  // mov dst, r11
}

// One ALU instruction; false for one the compiler does not take.
bool emit_alu(Emitter &e, const struct sock_filter_int *insn, int here, int cleanup_addr)
{
	const u16 code = insn->code;
	const bool is64 = bpf_class(code) == BPF_ALU64;
	const u16 op = bpf_op(code);
	const u8 dst = insn->dst_reg, src = insn->src_reg;
	const u8 w = is64 ? 0x48 : 0x40;
	switch (op) {
	case BPF_ADD:
	case BPF_SUB:
	case BPF_AND:
	case BPF_OR:
	case BPF_XOR:
	case BPF_MOV:
		if (bpf_src(code) == BPF_X) {
			u8 opcode = 0;
			reg_opcode(op, &opcode);
			e.rex(add_2mod(w, dst, src));
			e.b(opcode, add_2reg(0xC0, dst, src));
			return true;
		}
		if (op == BPF_MOV) {
			e.mov_imm(is64, dst, insn->imm);
			return true;
		}
		{
			u8 field = 0;
			group1_field(op, &field);
			e.rex(add_1mod(w, dst));
			if (is_imm8(insn->imm)) {
				e.b(0x83, add_1reg(field, dst), static_cast<u8>(insn->imm));
			} else {
				e.b(0x81, add_1reg(field, dst));
				e.imm32(static_cast<u32>(insn->imm));
			}
		}
		return true;
	case BPF_NEG:
		if (bpf_src(code) != BPF_K)
			return false;
		e.rex(add_1mod(w, dst));
		e.b(0xF7, add_1reg(0xD8, dst));
		return true;
	case BPF_MUL:
	case BPF_DIV:
	case BPF_MOD:
		// A constant divisor of zero never comes from a checked
		// program; the interpreter keeps such a program.
		if (op != BPF_MUL && bpf_src(code) == BPF_K && insn->imm == 0)
			return false;
		emit_mul_div(e, insn, is64, here, cleanup_addr);
		return true;
	case BPF_LSH:
	case BPF_RSH:
	case BPF_ARSH: {
		if (bpf_src(code) != BPF_K)
			return false;  // shifts by a register stay interpreted
		if (op == BPF_ARSH && !is64)
			return false;  // as the interpreter has it: no such operation
		const u8 field = op == BPF_LSH ? 0xE0 : op == BPF_RSH ? 0xE8 : 0xF8;
		e.rex(add_1mod(w, dst));
		e.b(0xC1, add_1reg(field, dst), static_cast<u8>(insn->imm));
		return true;
	}
	case BPF_END:
		if (is64)
			return false;
		if (bpf_src(code) == BPF_TO_BE) {
			switch (insn->imm) {
			case 16:
				// ror dst16, 8; movzx dst, dst16
				e.b(0x66);
				e.rex(add_1mod(0x40, dst));
				e.b(0xC1, add_1reg(0xC8, dst), 8);
				e.rex(add_2mod(0x40, dst, dst));
				e.b(0x0F, 0xB7, add_2reg(0xC0, dst, dst));
				return true;
			case 32:
				e.rex(add_1mod(0x40, dst));
				e.b(0x0F, add_1reg(0xC8, dst));
				return true;
			case 64:
				e.b(add_1mod(0x48, dst), 0x0F, add_1reg(0xC8, dst));
				return true;
			default:
				return false;
			}
		}
		switch (insn->imm) {
		case 16:
			e.rex(add_2mod(0x40, dst, dst));
			e.b(0x0F, 0xB7, add_2reg(0xC0, dst, dst));
			return true;
		case 32:
			e.mov_reg(false, dst, dst);
			return true;
		case 64:
			return true;
		default:
			return false;
		}
	default:
		return false;
	}
}

// Loads and stores at register plus offset.
bool emit_mem(Emitter &e, const struct sock_filter_int *insn)
{
	const u16 code = insn->code;
	const u8 dst = insn->dst_reg, src = insn->src_reg;
	const s32 off = insn->off;
	switch (bpf_class(code)) {
	case BPF_LDX:
		if (bpf_mode(code) != BPF_MEM)
			return false;
		switch (bpf_size(code)) {
		case BPF_B:  // movzx dst, byte [src + off]
			e.b(add_2mod(0x48, src, dst), 0x0F, 0xB6);
			break;
		case BPF_H:  // movzx dst, word [src + off]
			e.b(add_2mod(0x48, src, dst), 0x0F, 0xB7);
			break;
		case BPF_W:  // mov dst32, [src + off]
			e.rex(add_2mod(0x40, src, dst));
			e.b(0x8B);
			break;
		default:
			e.b(add_2mod(0x48, src, dst), 0x8B);
			break;
		}
		e.mem_reg(src, dst, off);
		return true;
	case BPF_STX:
		if (bpf_mode(code) == BPF_XADD) {
			// lock add [dst + off], src
			e.b(0xF0);
			if (bpf_size(code) == BPF_W)
				e.rex(add_2mod(0x40, dst, src));
			else if (bpf_size(code) == BPF_DW)
				e.b(add_2mod(0x48, dst, src));
			else
				return false;
			e.b(0x01);
			e.mem_reg(dst, src, off);
			return true;
		}
		if (bpf_mode(code) != BPF_MEM)
			return false;
		switch (bpf_size(code)) {
		case BPF_B:  // the REX prefix reaches sil and dil
			e.b(add_2mod(0x40, dst, src), 0x88);
			break;
		case BPF_H:
			e.b(0x66);
			e.rex(add_2mod(0x40, dst, src));
			e.b(0x89);
			break;
		case BPF_W:
			e.rex(add_2mod(0x40, dst, src));
			e.b(0x89);
			break;
		default:
			e.b(add_2mod(0x48, dst, src), 0x89);
			break;
		}
		e.mem_reg(dst, src, off);
		return true;
	case BPF_ST:
		if (bpf_mode(code) != BPF_MEM)
			return false;
		switch (bpf_size(code)) {
		case BPF_B:
			e.rex(add_1mod(0x40, dst));
			e.b(0xC6);
			e.mem(dst, 0, off);
			e.b(static_cast<u8>(insn->imm));
			break;
		case BPF_H:
			e.b(0x66);
			e.rex(add_1mod(0x40, dst));
			e.b(0xC7);
			e.mem(dst, 0, off);
			e.imm16(static_cast<u16>(insn->imm));
			break;
		case BPF_W:
			e.rex(add_1mod(0x40, dst));
			e.b(0xC7);
			e.mem(dst, 0, off);
			e.imm32(static_cast<u32>(insn->imm));
			break;
		default:
			e.b(add_1mod(0x48, dst), 0xC7);
			e.mem(dst, 0, off);
			e.imm32(static_cast<u32>(insn->imm));
			break;
		}
		return true;
	default:
		return false;
	}
}

// A call with a 32-bit displacement from the end of the call; false when
// the target lies beyond reach. Without an image (a measuring pass) the
// place is unknown: the length is what counts.
bool emit_call(Emitter &e, const u8 *image, int here, const void *func)
{
	if (!image) {
		e.rel32(0xE8, 0);
		return true;
	}
	const long long disp = reinterpret_cast<long long>(func) -
			       reinterpret_cast<long long>(image + here + e.cnt + 5);
	if (!is_simm32(disp))
		return false;
	e.rel32(0xE8, static_cast<s32>(disp));
	return true;
}

// A jump by disp bytes from the end of the jump: nothing for 0 when
// unconditional, else the short form when it reaches.
void emit_jump(Emitter &e, u8 short_opcode, bool conditional, s32 disp)
{
	if (!conditional) {
		if (disp == 0)
			return;
		if (is_imm8(disp))
			e.b(0xEB, static_cast<u8>(disp));
		else
			e.rel32(0xE9, disp);
		return;
	}
	if (is_imm8(disp)) {
		e.b(short_opcode, static_cast<u8>(disp));
	} else {
		e.b(0x0F, static_cast<u8>(short_opcode + 0x10));
		e.imm32(static_cast<u32>(disp));
	}
}

u8 jcc_opcode(u16 op)
{
	switch (op) {
	case BPF_JEQ: return 0x74;
	case BPF_JNE: return 0x75;
	case BPF_JSET: return 0x75;
	case BPF_JGT: return 0x77;
	case BPF_JGE: return 0x73;
	case BPF_JSGT: return 0x7F;
	case BPF_JSGE: return 0x7D;
	default: return 0;
	}
}

void (*const load_routines[3][3])(void) = {
	// general, non-negative, negative offset
	{sk_load_word, sk_load_word_positive_offset, sk_load_word_negative_offset},
	{sk_load_half, sk_load_half_positive_offset, sk_load_half_negative_offset},
	{sk_load_byte, sk_load_byte_positive_offset, sk_load_byte_negative_offset},
};

// What an emitter answers for an instruction it does not know; errors are
// negative.
constexpr int unknown_opcode = 1;

// A packet load at an absolute or register-relative offset, through the
// load routine of its size.
int emit_ld(Emitter &e, const struct sock_filter_int *insn, u8 *image, int proglen, struct jit_context *ctx)
{
	const u16 code = insn->code;
	const u16 mode = bpf_mode(code);
	const int size = bpf_size(code) == BPF_W ? 0 : bpf_size(code) == BPF_H ? 1 : 2;
	if ((mode != BPF_ABS && mode != BPF_IND) || bpf_size(code) == BPF_DW)
		return unknown_opcode;
	ctx->seen_ld_abs = true;
	int entry = 0;
	if (mode == BPF_IND) {
		// mov esi, src; add esi, imm
		e.mov_reg(false, BPF_REG_2, insn->src_reg);
		if (insn->imm) {
			if (is_imm8(insn->imm)) {
				e.b(0x83, 0xC6, static_cast<u8>(insn->imm));
			} else {
				e.b(0x81, 0xC6);
				e.imm32(static_cast<u32>(insn->imm));
			}
		}
	} else {
		e.b(0xBE);  // mov esi, imm
		e.imm32(static_cast<u32>(insn->imm));
		if (insn->imm >= 0)
			entry = 1;
		else if (insn->imm >= SKF_LL_OFF)
			entry = 2;
	}
	if (!emit_call(e, image, proglen, reinterpret_cast<const void *>(load_routines[size][entry]))) {
		pr_err("unsupported bpf func %d addr %p image %p\n", insn->imm,
		       reinterpret_cast<const void *>(load_routines[size][entry]), image);
		return -EINVAL;
	}
	return 0;
}

// A call, the exit, or a conditional or plain jump to another instruction
// of the program (i is this one's index).
int emit_jmp(Emitter &e, const struct sock_filter_int *insn, int i, int insn_cnt, const int *addrs, u8 *image,
	     int proglen, struct jit_context *ctx)
{
	const u16 code = insn->code;
	const u16 op = bpf_op(code);
	if (op == BPF_CALL) {
		const auto *func = reinterpret_cast<const u8 *>(__bpf_call_base) + insn->imm;
		if (code != (BPF_JMP | BPF_CALL) || insn->imm == 0) {
			pr_err("unsupported bpf func %d addr %p image %p\n", insn->imm, func, image);
			return -EINVAL;
		}
		// The call keeps r9 and r10 for packet loads, and the stack
		// aligned to 16 bytes.
		if (ctx->seen_ld_abs)
			e.b(0x41, 0x51, 0x41, 0x52);  // push r9; push r10
		e.b(0x48, 0x83, 0xEC, 8);             // sub rsp, 8
		if (!emit_call(e, image, proglen, func)) {
			pr_err("unsupported bpf func %d addr %p image %p\n", insn->imm, func, image);
			return -EINVAL;
		}
		e.b(0x48, 0x83, 0xC4, 8);  // add rsp, 8
		if (ctx->seen_ld_abs)
			e.b(0x41, 0x5A, 0x41, 0x59);  // pop r10; pop r9
		return 0;
	}
	if (op == BPF_EXIT) {
		if (code != (BPF_JMP | BPF_EXIT))
			return unknown_opcode;
		if (i != insn_cnt - 1) {
			emit_jump(e, 0, false, ctx->cleanup_addr - addrs[i]);
			// The displacement assumed this length.
			return 0;
		}
		ctx->cleanup_addr = proglen;
		emit_restore_callee(e);
		e.b(0xC9);  // leave
		e.b(0xC3);  // ret
		return 0;
	}
	const u8 jcc = jcc_opcode(op);
	if (op != BPF_JA && !jcc)
		return unknown_opcode;
	// Targets lie inside the program, after its first instruction
	// (whose start no entry of addrs records).
	const long target = static_cast<long>(i) + 1 + insn->off;
	if (target < 1 || target >= insn_cnt)
		return unknown_opcode;
	const long long disp = static_cast<long long>(addrs[target - 1]) - addrs[i];
	if (!is_simm32(disp)) {
		pr_err("jmp gen bug %llx\n", static_cast<unsigned long long>(disp));
		return -EFAULT;
	}
	if (op != BPF_JA) {
		const u8 dst = insn->dst_reg, src = insn->src_reg;
		if (bpf_src(code) == BPF_X) {
			// cmp dst, src (test for JSET)
			e.b(add_2mod(0x48, dst, src), op == BPF_JSET ? 0x85 : 0x39,
			    add_2reg(0xC0, dst, src));
		} else if (op == BPF_JSET) {
			e.b(add_1mod(0x48, dst), 0xF7, add_1reg(0xC0, dst));
			e.imm32(static_cast<u32>(insn->imm));
		} else if (is_imm8(insn->imm)) {
			e.b(add_1mod(0x48, dst), 0x83, add_1reg(0xF8, dst), static_cast<u8>(insn->imm));
		} else {
			e.b(add_1mod(0x48, dst), 0x81, add_1reg(0xF8, dst));
			e.imm32(static_cast<u32>(insn->imm));
		}
	} else if (bpf_src(code) != BPF_K) {
		return unknown_opcode;
	}
	emit_jump(e, jcc, op != BPF_JA, static_cast<s32>(disp));
	return 0;
}

} // namespace

int do_jit(struct sk_filter *fp, int *addrs, u8 *image, int oldproglen, struct jit_context *ctx)
{
	const struct sock_filter_int *insns = fp->insnsi;
	const int insn_cnt = static_cast<int>(fp->len);
	const bool load_setup = oldproglen == 0 || ctx->seen_ld_abs;
	int proglen = 0;

	// The epilogue is the code of the last instruction, an exit.
	if (insn_cnt <= 0 || insns[insn_cnt - 1].code != (BPF_JMP | BPF_EXIT))
		return -EINVAL;

	Emitter pro;
	emit_prologue(pro, load_setup);
	if (image)
		memcpy(image, pro.buf, static_cast<size_t>(pro.cnt));
	proglen = pro.cnt;

	for (int i = 0; i < insn_cnt; i++) {
		const struct sock_filter_int *insn = &insns[i];
		const u16 code = insn->code;
		Emitter e;
		bool ok = true;
		int err = 0;
		switch (bpf_class(code)) {
		case BPF_ALU:
		case BPF_ALU64:
			ok = emit_alu(e, insn, proglen, ctx->cleanup_addr);
			break;
		case BPF_LDX:
		case BPF_STX:
		case BPF_ST:
			ok = emit_mem(e, insn);
			break;
		case BPF_LD:
			err = emit_ld(e, insn, image, proglen, ctx);
			break;
		case BPF_JMP:
			err = emit_jmp(e, insn, i, insn_cnt, addrs, image, proglen, ctx);
			break;
		default:
			ok = false;
			break;
		}
		if (err < 0)
			return err;
		if (!ok || err == unknown_opcode) {
			pr_err("bpf_jit: unknown opcode %02x\n", code);
			return -EINVAL;
		}
		if (e.overflow || e.cnt > BPF_MAX_INSN_SIZE) {
			pr_err("bpf_jit_compile fatal insn size error\n");
			return -EFAULT;
		}
		if (image) {
			// The image pass must lay each instruction where the
			// measured layout put it: every displacement relied on it.
			if (proglen + e.cnt > oldproglen || proglen + e.cnt != addrs[i]) {
				pr_err("bpf_jit_compile fatal error\n");
				return -EFAULT;
			}
			memcpy(image + proglen, e.buf, static_cast<size_t>(e.cnt));
		}
		proglen += e.cnt;
		addrs[i] = proglen;
	}
	return proglen;
}

namespace {

void free_image(struct bpf_binary_header *header)
{
	if (header)
		module_memfree(header);
}

} // namespace

extern "C" void bpf_jit_compile(struct sk_filter *) {}
EXPORT_SYMBOL(bpf_jit_compile);

extern "C" void bpf_int_jit_compile(struct sk_filter *prog)
{
	if (!bpf_jit_enable || !prog || !prog->len)
		return;
	const int count = static_cast<int>(prog->len);
	auto *addrs = static_cast<int *>(kmalloc(static_cast<size_t>(count) * sizeof(int), GFP_KERNEL));
	if (!addrs)
		return;

	// Pessimistic at first: every instruction takes 64 bytes.
	struct jit_context ctx = {};
	for (int i = 0; i < count; i++)
		addrs[i] = BPF_INSN_SAFETY * (i + 1);
	ctx.cleanup_addr = BPF_INSN_SAFETY * count;

	struct bpf_binary_header *header = nullptr;
	u8 *image = nullptr;
	int oldproglen = 0;
	int proglen = 0;
	bool done = false;
	for (int pass = 0; pass < BPF_MAX_PASSES; pass++) {
		proglen = do_jit(prog, addrs, image, oldproglen, &ctx);
		if (proglen <= 0)
			break;
		if (image) {
			if (proglen != oldproglen)
				pr_err("bpf_jit: proglen=%d != oldproglen=%d\n", proglen, oldproglen);
			else
				done = true;
			break;
		}
		if (proglen == oldproglen) {
			// The layout holds: allocate and emit into the image.
			const unsigned long size = PAGE_ALIGN(static_cast<unsigned long>(proglen) + 132);
			header = static_cast<struct bpf_binary_header *>(module_alloc(size));
			if (!header)
				break;
			memset(header, 0xCC, size);  // breakpoints around the code
			header->pages = static_cast<u32>(size / PAGE_SIZE);
			const unsigned long room = size - static_cast<unsigned long>(proglen) - 4;
			const unsigned long span = room < 4092 ? room : 4092;
			image = header->image + prandom_u32() % span;
		}
		oldproglen = proglen;
	}

	if (done) {
		if (bpf_jit_enable > 1) {
			pr_err("flen=%u proglen=%u pass=%u image=%pK\n", prog->len, static_cast<unsigned int>(proglen), 0U,
			       image);
			print_hex_dump(KERN_ERR, "JIT code: ", DUMP_PREFIX_OFFSET, 16, 1, image,
				       static_cast<size_t>(proglen), false);
		}
		set_memory_ro(reinterpret_cast<unsigned long>(header), static_cast<int>(header->pages));
		prog->bpf_func = reinterpret_cast<unsigned int (*)(const void *, const struct sock_filter_int *)>(image);
		prog->jited = 1;
	} else {
		free_image(header);
	}
	kfree(addrs);
}
EXPORT_SYMBOL(bpf_int_jit_compile);

extern "C" void bpf_jit_free_deferred(struct work_struct *work)
{
	struct sk_filter *fp = container_of(work, struct sk_filter, work);
	const unsigned long addr = reinterpret_cast<unsigned long>(fp->bpf_func) & PAGE_MASK;
	auto *header = reinterpret_cast<struct bpf_binary_header *>(addr);
	set_memory_rw(addr, static_cast<int>(header->pages));
	module_memfree(header);
	kfree(fp);
}

extern "C" void bpf_jit_free(struct sk_filter *fp)
{
	if (fp->jited) {
		INIT_WORK(&fp->work, bpf_jit_free_deferred);
		schedule_work(&fp->work);
	} else {
		kfree(fp);
	}
}
EXPORT_SYMBOL(bpf_jit_free);
