// Classic packet-filter programs: the checker every user runs first, the
// translation into the internal instruction set, the interpreter that runs
// internal programs on a packet (or on secure computing's call record) and
// the helpers translated programs call.
#include <varno/bitops.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/filter.h>
#include <varno/flow_keys.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/prandom.h>
#include <varno/printk.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/percpu.h>
#include <varno/ratelimit.h>
#include <varno/string.h>

namespace {

// The opcodes a classic program may use.
constexpr u16 valid_codes[] = {
	0x00, 0x01, 0x02, 0x03, 0x04, 0x0c, 0x14, 0x1c, 0x24, 0x2c, 0x34, 0x3c, 0x44, 0x4c, 0x54, 0x5c, 0x64,
	0x6c, 0x74, 0x7c, 0x84, 0x94, 0x9c, 0xa4, 0xac, 0x05, 0x15, 0x1d, 0x25, 0x2d, 0x35, 0x3d, 0x45, 0x4d,
	0x06, 0x16, 0x07, 0x87, 0x20, 0x28, 0x30, 0x40, 0x48, 0x50, 0x60, 0x61, 0x80, 0x81, 0xb1,
};
static_assert(sizeof(valid_codes) / sizeof(valid_codes[0]) == 49);

constexpr bool valid_code(u16 code)
{
	for (u16 c : valid_codes)
		if (c == code)
			return true;
	return false;
}

constexpr bool is_conditional_jump(u16 code)
{
	return bpf_class(code) == BPF_JMP && code != 0x05;
}

// Packet metadata reached by absolute loads at 0xfffff000 plus these.
constexpr u32 ANCILLARY_BASE = 0xfffff000U;
constexpr u32 ANCILLARY_LAST = 56;

// Every path into each instruction must have stored a scratch word before
// the instruction loads it.
int check_load_and_stores(const struct sock_filter *filter, unsigned int flen)
{
	auto *masks = static_cast<u16 *>(kmalloc(flen * sizeof(u16), GFP_KERNEL));
	if (!masks)
		return -ENOMEM;
	for (unsigned int i = 0; i < flen; i++)
		masks[i] = 0xffff;

	int ret = 0;
	u16 memvalid = 0;
	for (unsigned int pc = 0; pc < flen; pc++) {
		const struct sock_filter *f = &filter[pc];
		memvalid &= masks[pc];
		switch (f->code) {
		case 0x02:
		case 0x03:
			memvalid |= static_cast<u16>(1U << f->k);
			break;
		case 0x60:
		case 0x61:
			if (!(memvalid & (1U << f->k)))
				ret = -EINVAL;
			break;
		case 0x05:
			masks[pc + 1 + f->k] &= memvalid;
			memvalid = 0xffff;
			break;
		default:
			if (is_conditional_jump(f->code)) {
				masks[pc + 1 + f->jt] &= memvalid;
				masks[pc + 1 + f->jf] &= memvalid;
				memvalid = 0xffff;
			}
			break;
		}
		if (ret)
			break;
	}
	kfree(masks);
	return ret;
}

} // namespace

extern "C" int sk_chk_filter(const struct sock_filter *filter, unsigned int flen)
{
	if (flen == 0 || flen > BPF_MAXINSNS)
		return -EINVAL;

	for (unsigned int pc = 0; pc < flen; pc++) {
		const struct sock_filter *f = &filter[pc];
		if (!valid_code(f->code))
			return -EINVAL;
		switch (f->code) {
		case 0x02:
		case 0x03:
		case 0x60:
		case 0x61:
			if (f->k >= BPF_MEMWORDS)
				return -EINVAL;
			break;
		case 0x05:
			if (f->k >= flen - pc - 1)
				return -EINVAL;
			break;
		case 0x20:
		case 0x28:
		case 0x30:
			if (f->k >= ANCILLARY_BASE) {
				u32 off = f->k - ANCILLARY_BASE;
				if (off > ANCILLARY_LAST || off % 4)
					return -EINVAL;
			}
			break;
		case 0x34:
		case 0x94:
			if (f->k == 0)
				return -EINVAL;
			break;
		default:
			if (is_conditional_jump(f->code) && (pc + f->jt + 1 >= flen || pc + f->jf + 1 >= flen))
				return -EINVAL;
			break;
		}
	}

	u16 last = filter[flen - 1].code;
	if (last != 0x06 && last != 0x16)
		return -EINVAL;
	return check_load_and_stores(filter, flen);
}
EXPORT_SYMBOL(sk_chk_filter);

namespace {

constexpr u8 BPF_REG_A = BPF_REG_0;
constexpr u8 BPF_REG_X = BPF_REG_7;
constexpr u8 BPF_REG_TMP = BPF_REG_8;
constexpr u8 BPF_REG_CTX = BPF_REG_6;
constexpr u8 BPF_REG_ARG1 = BPF_REG_1;
constexpr u8 BPF_REG_ARG2 = BPF_REG_2;
constexpr u8 BPF_REG_ARG3 = BPF_REG_3;
constexpr u8 BPF_REG_FP = BPF_REG_10;

constexpr struct sock_filter_int mov64_reg(u8 dst, u8 src)
{
	return sk_filter_insn(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0);
}
constexpr struct sock_filter_int mov32_reg(u8 dst, u8 src)
{
	return sk_filter_insn(BPF_ALU | BPF_MOV | BPF_X, dst, src, 0, 0);
}
constexpr struct sock_filter_int mov32_imm(u8 dst, u32 imm)
{
	return sk_filter_insn(BPF_ALU | BPF_MOV | BPF_K, dst, 0, 0, static_cast<s32>(imm));
}
constexpr struct sock_filter_int alu32_imm(u16 op, u8 dst, u32 imm)
{
	return sk_filter_insn(BPF_ALU | op | BPF_K, dst, 0, 0, static_cast<s32>(imm));
}
constexpr struct sock_filter_int ldx_mem(u16 size, u8 dst, u8 src, s16 off)
{
	return sk_filter_insn(BPF_LDX | size | BPF_MEM, dst, src, off, 0);
}
constexpr struct sock_filter_int stx_mem(u16 size, u8 dst, u8 src, s16 off)
{
	return sk_filter_insn(BPF_STX | size | BPF_MEM, dst, src, off, 0);
}
constexpr struct sock_filter_int exit_insn()
{
	return sk_filter_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
}

// Where the classic scratch word k lives below the frame pointer.
constexpr s16 scratch_offset(u32 k)
{
	return static_cast<s16>(-static_cast<int>((BPF_MEMWORDS - k) * 4));
}

s32 call_imm(u64 (*fn)(u64, u64, u64, u64, u64))
{
	return static_cast<s32>(reinterpret_cast<long>(fn) - reinterpret_cast<long>(__bpf_call_base));
}

template <typename Field>
constexpr s16 ctx_offset(Field offset)
{
	return static_cast<s16>(offset);
}

// The internal sequence of an ancillary load; false when the offset names
// none (the load is then an ordinary packet load).
bool convert_bpf_extensions(const struct sock_filter *fp, struct sock_filter_int **insnp)
{
	struct sock_filter_int *out = *insnp;
	switch (static_cast<s32>(fp->k) - SKF_AD_OFF) {
	case SKF_AD_PROTOCOL:
		*out++ = ldx_mem(BPF_H, BPF_REG_A, BPF_REG_CTX, ctx_offset(__builtin_offsetof(struct sk_buff, protocol)));
		*out = sk_filter_insn(BPF_ALU | BPF_END | BPF_TO_BE, BPF_REG_A, 0, 0, 16);
		break;
	case SKF_AD_PKTTYPE: {
		const int off = pkt_type_offset();
		if (off < 0)
			return false;
		*out++ = ldx_mem(BPF_B, BPF_REG_A, BPF_REG_CTX, static_cast<s16>(off));
		*out = alu32_imm(BPF_AND, BPF_REG_A, 7);
		break;
	}
	case SKF_AD_IFINDEX:
	case SKF_AD_HATYPE:
		// A packet without a device ends the program with A as it is.
		*out++ = ldx_mem(BPF_DW, BPF_REG_TMP, BPF_REG_CTX, ctx_offset(__builtin_offsetof(struct sk_buff, dev)));
		*out++ = sk_filter_insn(BPF_JMP | BPF_JNE | BPF_K, BPF_REG_TMP, 0, 1, 0);
		*out++ = exit_insn();
		if (static_cast<s32>(fp->k) - SKF_AD_OFF == SKF_AD_IFINDEX)
			*out = ldx_mem(BPF_W, BPF_REG_A, BPF_REG_TMP,
				       ctx_offset(__builtin_offsetof(struct net_device, ifindex)));
		else
			*out = ldx_mem(BPF_H, BPF_REG_A, BPF_REG_TMP,
				       ctx_offset(__builtin_offsetof(struct net_device, type)));
		break;
	case SKF_AD_MARK:
		*out = ldx_mem(BPF_W, BPF_REG_A, BPF_REG_CTX, ctx_offset(__builtin_offsetof(struct sk_buff, mark)));
		break;
	case SKF_AD_RXHASH:
		*out = ldx_mem(BPF_W, BPF_REG_A, BPF_REG_CTX, ctx_offset(__builtin_offsetof(struct sk_buff, hash)));
		break;
	case SKF_AD_QUEUE:
		*out = ldx_mem(BPF_H, BPF_REG_A, BPF_REG_CTX,
			       ctx_offset(__builtin_offsetof(struct sk_buff, queue_mapping)));
		break;
	case SKF_AD_VLAN_TAG:
	case SKF_AD_VLAN_TAG_PRESENT:
		*out++ = ldx_mem(BPF_H, BPF_REG_A, BPF_REG_CTX, ctx_offset(__builtin_offsetof(struct sk_buff, vlan_tci)));
		if (static_cast<s32>(fp->k) - SKF_AD_OFF == SKF_AD_VLAN_TAG) {
			*out = alu32_imm(BPF_AND, BPF_REG_A, ~0x1000U);
		} else {
			*out++ = alu32_imm(BPF_RSH, BPF_REG_A, 12);
			*out = alu32_imm(BPF_AND, BPF_REG_A, 1);
		}
		break;
	case SKF_AD_PAY_OFFSET:
	case SKF_AD_NLATTR:
	case SKF_AD_NLATTR_NEST:
	case SKF_AD_CPU:
	case SKF_AD_RANDOM: {
		u64 (*fn)(u64, u64, u64, u64, u64) = nullptr;
		switch (static_cast<s32>(fp->k) - SKF_AD_OFF) {
		case SKF_AD_PAY_OFFSET: fn = __skb_get_pay_offset; break;
		case SKF_AD_NLATTR: fn = __skb_get_nlattr; break;
		case SKF_AD_NLATTR_NEST: fn = __skb_get_nlattr_nest; break;
		case SKF_AD_CPU: fn = __get_raw_cpu_id; break;
		default: fn = __get_random_u32; break;
		}
		*out++ = mov64_reg(BPF_REG_ARG1, BPF_REG_CTX);
		*out++ = mov64_reg(BPF_REG_ARG2, BPF_REG_A);
		*out++ = mov64_reg(BPF_REG_ARG3, BPF_REG_X);
		*out = sk_filter_insn(BPF_JMP | BPF_CALL, 0, 0, 0, call_imm(fn));
		break;
	}
	case SKF_AD_ALU_XOR_X:
		*out = sk_filter_insn(BPF_ALU | BPF_XOR | BPF_X, BPF_REG_A, BPF_REG_X, 0, 0);
		break;
	default:
		return false;
	}
	*insnp = out;
	return true;
}

// Every translation fits this many internal instructions.
constexpr int MAX_INSNS_PER_CLASSIC = 6;

// The translation of one classic instruction into internal ones, made in
// a small buffer; out ends at the last instruction made.
struct insn_translation {
	const struct sock_filter *prog;
	int len;
	const int *addrs; // where each classic instruction starts, once known
	int pos;          // where this translation starts
	struct sock_filter_int tmp[MAX_INSNS_PER_CLASSIC] = {};
	struct sock_filter_int *out = tmp;

	// Makes the instruction at out jump to the classic target.
	bool jump_to(long target)
	{
		if (target < 0 || target >= len)
			return false;
		const int here = pos + static_cast<int>(out - tmp);
		out->off = static_cast<s16>(addrs ? addrs[target] - here - 1 : 0);
		return true;
	}

	bool conditional_jump(const struct sock_filter *fp, int i)
	{
		const u16 code = fp->code;
		u16 src;
		if (bpf_src(code) == BPF_K && static_cast<s32>(fp->k) < 0) {
			// Internal immediates are sign-extended, classic
			// constants are not: compare with a register.
			*out++ = mov32_imm(BPF_REG_TMP, fp->k);
			out->dst_reg = BPF_REG_A;
			out->src_reg = BPF_REG_TMP;
			src = BPF_X;
		} else {
			out->dst_reg = BPF_REG_A;
			out->src_reg = BPF_REG_X;
			out->imm = static_cast<s32>(fp->k);
			src = bpf_src(code);
		}
		if (fp->jf == 0) {
			out->code = static_cast<u8>(BPF_JMP | bpf_op(code) | src);
			return jump_to(i + 1L + fp->jt);
		}
		if (fp->jt == 0 && bpf_op(code) == BPF_JEQ) {
			out->code = static_cast<u8>(BPF_JMP | BPF_JNE | src);
			return jump_to(i + 1L + fp->jf);
		}
		// Both ways jump: the true one, then an unconditional false one.
		out->code = static_cast<u8>(BPF_JMP | bpf_op(code) | src);
		if (!jump_to(i + 1L + fp->jt))
			return false;
		out++;
		out->code = BPF_JMP | BPF_JA;
		return jump_to(i + 1L + fp->jf);
	}

	// False for an instruction that has no translation.
	bool translate(int i)
	{
		const struct sock_filter *fp = &prog[i];
		const u16 code = fp->code;
		switch (code) {
		case BPF_ALU | BPF_ADD | BPF_X: case BPF_ALU | BPF_ADD | BPF_K:
		case BPF_ALU | BPF_SUB | BPF_X: case BPF_ALU | BPF_SUB | BPF_K:
		case BPF_ALU | BPF_AND | BPF_X: case BPF_ALU | BPF_AND | BPF_K:
		case BPF_ALU | BPF_OR | BPF_X: case BPF_ALU | BPF_OR | BPF_K:
		case BPF_ALU | BPF_LSH | BPF_X: case BPF_ALU | BPF_LSH | BPF_K:
		case BPF_ALU | BPF_RSH | BPF_X: case BPF_ALU | BPF_RSH | BPF_K:
		case BPF_ALU | BPF_XOR | BPF_X: case BPF_ALU | BPF_XOR | BPF_K:
		case BPF_ALU | BPF_MUL | BPF_X: case BPF_ALU | BPF_MUL | BPF_K:
		case BPF_ALU | BPF_DIV | BPF_X: case BPF_ALU | BPF_DIV | BPF_K:
		case BPF_ALU | BPF_MOD | BPF_X: case BPF_ALU | BPF_MOD | BPF_K:
		case BPF_ALU | BPF_NEG:
		case BPF_LD | BPF_ABS | BPF_W: case BPF_LD | BPF_ABS | BPF_H: case BPF_LD | BPF_ABS | BPF_B:
		case BPF_LD | BPF_IND | BPF_W: case BPF_LD | BPF_IND | BPF_H: case BPF_LD | BPF_IND | BPF_B:
			if (bpf_class(code) == BPF_LD && bpf_mode(code) == BPF_ABS &&
			    static_cast<s32>(fp->k) >= SKF_AD_OFF && static_cast<s32>(fp->k) < 0 &&
			    convert_bpf_extensions(fp, &out))
				break;
			*out = sk_filter_insn(code, BPF_REG_A, BPF_REG_X, 0, static_cast<s32>(fp->k));
			break;
		case BPF_JMP | BPF_JA:
			out->code = static_cast<u8>(code);
			return jump_to(i + 1L + fp->k);
		case BPF_JMP | BPF_JEQ | BPF_K: case BPF_JMP | BPF_JEQ | BPF_X:
		case BPF_JMP | BPF_JGT | BPF_K: case BPF_JMP | BPF_JGT | BPF_X:
		case BPF_JMP | BPF_JGE | BPF_K: case BPF_JMP | BPF_JGE | BPF_X:
		case BPF_JMP | BPF_JSET | BPF_K: case BPF_JMP | BPF_JSET | BPF_X:
			return conditional_jump(fp, i);
		case BPF_LDX | BPF_MSH | BPF_B:
			*out++ = mov64_reg(BPF_REG_TMP, BPF_REG_A);
			*out++ = sk_filter_insn(BPF_LD | BPF_ABS | BPF_B, BPF_REG_A, BPF_REG_X, 0, static_cast<s32>(fp->k));
			*out++ = alu32_imm(BPF_AND, BPF_REG_A, 0xf);
			*out++ = alu32_imm(BPF_LSH, BPF_REG_A, 2);
			*out++ = mov64_reg(BPF_REG_X, BPF_REG_A);
			*out = mov64_reg(BPF_REG_A, BPF_REG_TMP);
			break;
		case BPF_RET | BPF_A:
		case BPF_RET | BPF_K:
			if (bpf_rval(code) == BPF_K)
				*out++ = mov32_imm(BPF_REG_A, fp->k);
			else
				*out++ = mov32_reg(BPF_REG_A, BPF_REG_A);
			*out = exit_insn();
			break;
		case BPF_ST:
		case BPF_STX:
			if (fp->k >= BPF_MEMWORDS)
				return false;
			*out = stx_mem(BPF_W, BPF_REG_FP, bpf_class(code) == BPF_ST ? BPF_REG_A : BPF_REG_X,
				       scratch_offset(fp->k));
			break;
		case BPF_LD | BPF_MEM:
		case BPF_LDX | BPF_MEM:
			if (fp->k >= BPF_MEMWORDS)
				return false;
			*out = ldx_mem(BPF_W, bpf_class(code) == BPF_LD ? BPF_REG_A : BPF_REG_X, BPF_REG_FP,
				       scratch_offset(fp->k));
			break;
		case BPF_LD | BPF_IMM:
		case BPF_LDX | BPF_IMM:
			*out = mov32_imm(bpf_class(code) == BPF_LD ? BPF_REG_A : BPF_REG_X, fp->k);
			break;
		case BPF_MISC | BPF_TAX:
			*out = mov64_reg(BPF_REG_X, BPF_REG_A);
			break;
		case BPF_MISC | BPF_TXA:
			*out = mov64_reg(BPF_REG_A, BPF_REG_X);
			break;
		case BPF_LD | BPF_W | BPF_LEN:
		case BPF_LDX | BPF_W | BPF_LEN:
			*out = ldx_mem(BPF_W, bpf_class(code) == BPF_LD ? BPF_REG_A : BPF_REG_X, BPF_REG_CTX,
				       ctx_offset(__builtin_offsetof(struct sk_buff, len)));
			break;
		case BPF_LDX | BPF_ABS | BPF_W:
			// Secure computing's load of a word of its record; its
			// checker bounds k.
			if (fp->k > 0x7fff)
				return false;
			*out = ldx_mem(BPF_W, BPF_REG_A, BPF_REG_CTX, static_cast<s16>(fp->k));
			break;
		default:
			return false;
		}
		return true;
	}
};

// One pass over the program, into new_prog when there is one; returns the
// count of internal instructions, or -EINVAL.
int convert_pass(const struct sock_filter *prog, int len, struct sock_filter_int *new_prog, int *addrs)
{
	int pos = 1;
	if (new_prog)
		new_prog[0] = mov64_reg(BPF_REG_CTX, BPF_REG_ARG1);
	for (int i = 0; i < len; i++) {
		if (addrs)
			addrs[i] = pos;
		insn_translation t{prog, len, addrs, pos};
		if (!t.translate(i))
			return -EINVAL;
		const int n = static_cast<int>(t.out + 1 - t.tmp);
		if (new_prog)
			memcpy(new_prog + pos, t.tmp, sizeof(t.tmp[0]) * static_cast<size_t>(n));
		pos += n;
	}
	return pos;
}

} // namespace

extern "C" int sk_convert_filter(const struct sock_filter *prog, int len, struct sock_filter_int *new_prog,
				 int *new_len)
{
	if (len <= 0 || len > static_cast<int>(BPF_MAXINSNS))
		return -EINVAL;
	int *addrs = nullptr;
	if (new_prog) {
		addrs = static_cast<int *>(kcalloc(static_cast<size_t>(len), sizeof(*addrs), GFP_KERNEL));
		if (!addrs)
			return -ENOMEM;
	}
	int new_flen = 0;
	int ret = -EINVAL;
	// Forward displacements come from the index table, which the first
	// pass with a buffer only fills: passes repeat until the count holds.
	for (int pass = 0;; pass++) {
		const int pos = convert_pass(prog, len, new_prog, addrs);
		if (pos < 0)
			break;
		if (!new_prog) {
			*new_len = pos;
			return 0;
		}
		if (new_flen == pos && pass > 0) {
			BUG_ON(*new_len != new_flen);
			ret = 0;
			break;
		}
		if (pass >= 2)
			break;
		new_flen = pos;
	}
	kfree(addrs);
	return ret;
}
EXPORT_SYMBOL(sk_convert_filter);

namespace {

// A packet load: size bytes at k, from the linear data when they lie
// there, else copied into buf; header-relative for negative offsets.
const void *load_pointer(const struct sk_buff *skb, int k, unsigned int size, void *buf)
{
	if (k >= 0)
		return skb_header_pointer(skb, k, static_cast<int>(size), buf);
	return bpf_internal_load_pointer_neg_helper(skb, k, size);
}

u32 load_be32(const void *p)
{
	const u8 *b = static_cast<const u8 *>(p);
	return (static_cast<u32>(b[0]) << 24) | (static_cast<u32>(b[1]) << 16) | (static_cast<u32>(b[2]) << 8) | b[3];
}

u16 load_be16(const void *p)
{
	const u8 *b = static_cast<const u8 *>(p);
	return static_cast<u16>((b[0] << 8) | b[1]);
}

template <typename T>
T load_mem(u64 addr)
{
	T v;
	memcpy(&v, reinterpret_cast<const void *>(addr), sizeof(v));
	return v;
}

template <typename T>
void store_mem(u64 addr, u64 value)
{
	const T v = static_cast<T>(value);
	memcpy(reinterpret_cast<void *>(addr), &v, sizeof(v));
}

} // namespace

namespace {

enum class Step { next, fault, unknown };

u64 byte_swap(u64 v, s32 bits)
{
	switch (bits) {
	case 16: return __builtin_bswap16(static_cast<u16>(v));
	case 32: return __builtin_bswap32(static_cast<u32>(v));
	default: return __builtin_bswap64(v);
	}
}

// One ALU instruction. Shift counts are taken modulo the operand width, as
// the processor takes them, so that a classic shift by 32 or more has one
// defined result; division by zero is a fault.
Step alu(const struct sock_filter_int *insn, u64 *regs)
{
	const u16 code = insn->code;
	const u16 op = bpf_op(code);
	u64 &dst = regs[insn->dst_reg];
	const u64 s = bpf_src(code) == BPF_X ? regs[insn->src_reg] : static_cast<u64>(static_cast<s64>(insn->imm));
	if (bpf_class(code) == BPF_ALU64) {
		switch (op) {
		case BPF_ADD: dst += s; return Step::next;
		case BPF_SUB: dst -= s; return Step::next;
		case BPF_MUL: dst *= s; return Step::next;
		case BPF_DIV: if (!s) return Step::fault; dst /= s; return Step::next;
		case BPF_MOD: if (!s) return Step::fault; dst %= s; return Step::next;
		case BPF_OR: dst |= s; return Step::next;
		case BPF_AND: dst &= s; return Step::next;
		case BPF_XOR: dst ^= s; return Step::next;
		case BPF_LSH: dst <<= (s & 63); return Step::next;
		case BPF_RSH: dst >>= (s & 63); return Step::next;
		case BPF_ARSH: dst = static_cast<u64>(static_cast<s64>(dst) >> (s & 63)); return Step::next;
		case BPF_MOV: dst = s; return Step::next;
		case BPF_NEG:
			if (bpf_src(code) != BPF_K)
				return Step::unknown;
			dst = -dst;
			return Step::next;
		default: return Step::unknown;
		}
	}
	const u32 d = static_cast<u32>(dst), s32v = static_cast<u32>(s);
	u32 r;
	switch (op) {
	case BPF_ADD: r = d + s32v; break;
	case BPF_SUB: r = d - s32v; break;
	case BPF_MUL: r = d * s32v; break;
	case BPF_DIV: if (!s32v) return Step::fault; r = d / s32v; break;
	case BPF_MOD: if (!s32v) return Step::fault; r = d % s32v; break;
	case BPF_OR: r = d | s32v; break;
	case BPF_AND: r = d & s32v; break;
	case BPF_XOR: r = d ^ s32v; break;
	case BPF_LSH: r = d << (s32v & 31); break;
	case BPF_RSH: r = d >> (s32v & 31); break;
	case BPF_MOV: r = s32v; break;
	case BPF_NEG:
		if (bpf_src(code) != BPF_K)
			return Step::unknown;
		r = -d;
		break;
	case BPF_END:
		if (insn->imm != 16 && insn->imm != 32 && insn->imm != 64)
			return Step::unknown;
		if (bpf_src(code) == BPF_TO_BE)
			dst = byte_swap(insn->imm == 64 ? dst : (insn->imm == 32 ? d : static_cast<u16>(d)), insn->imm);
		else if (insn->imm == 16)
			dst = static_cast<u16>(dst);
		else if (insn->imm == 32)
			dst = d;
		return Step::next;
	default:
		return Step::unknown;
	}
	dst = r;
	return Step::next;
}

bool jump_taken(const struct sock_filter_int *insn, const u64 *regs, bool *known)
{
	const u16 code = insn->code;
	const u64 d = regs[insn->dst_reg];
	const u64 s = bpf_src(code) == BPF_X ? regs[insn->src_reg] : static_cast<u64>(static_cast<s64>(insn->imm));
	*known = true;
	switch (bpf_op(code)) {
	case BPF_JA: return true;
	case BPF_JEQ: return d == s;
	case BPF_JNE: return d != s;
	case BPF_JGT: return d > s;
	case BPF_JGE: return d >= s;
	case BPF_JSGT: return static_cast<s64>(d) > static_cast<s64>(s);
	case BPF_JSGE: return static_cast<s64>(d) >= static_cast<s64>(s);
	case BPF_JSET: return (d & s) != 0;
	default: *known = false; return false;
	}
}

unsigned int access_size(u16 code)
{
	switch (bpf_size(code)) {
	case BPF_W: return 4;
	case BPF_H: return 2;
	case BPF_B: return 1;
	default: return 8;
	}
}

u64 load_sized(u64 addr, unsigned int size)
{
	switch (size) {
	case 1: return load_mem<u8>(addr);
	case 2: return load_mem<u16>(addr);
	case 4: return load_mem<u32>(addr);
	default: return load_mem<u64>(addr);
	}
}

void store_sized(u64 addr, unsigned int size, u64 value)
{
	switch (size) {
	case 1: store_mem<u8>(addr, value); break;
	case 2: store_mem<u16>(addr, value); break;
	case 4: store_mem<u32>(addr, value); break;
	default: store_mem<u64>(addr, value); break;
	}
}

unsigned int unknown_opcode(u8 code)
{
	printk_ratelimited(KERN_WARNING "unknown opcode %02x\n", code);
	return 0;
}

} // namespace

// The translation makes loads and stores only relative to the context and
// to the frame, and calls only the helpers above; every packet access goes
// through load_pointer, so no fault escapes.
extern "C" unsigned int __sk_run_filter(const void *ctx, const struct sock_filter_int *insn)
{
	u64 stack[MAX_BPF_STACK / sizeof(u64)];
	u64 regs[MAX_BPF_REG] = {};
	regs[BPF_REG_1] = reinterpret_cast<u64>(ctx);
	regs[BPF_REG_FP] = reinterpret_cast<u64>(&stack[MAX_BPF_STACK / sizeof(u64)]);
	for (;; insn++) {
		const u8 code = insn->code;
		switch (bpf_class(code)) {
		case BPF_ALU:
		case BPF_ALU64:
			switch (alu(insn, regs)) {
			case Step::next: break;
			case Step::fault: return 0;
			case Step::unknown: return unknown_opcode(code);
			}
			break;
		case BPF_JMP:
			if (bpf_op(code) == BPF_EXIT) {
				if (code != (BPF_JMP | BPF_EXIT))
					return unknown_opcode(code);
				return static_cast<u32>(regs[BPF_REG_0]);
			}
			if (bpf_op(code) == BPF_CALL) {
				auto *fn = reinterpret_cast<u64 (*)(u64, u64, u64, u64, u64)>(
					reinterpret_cast<long>(__bpf_call_base) + insn->imm);
				regs[BPF_REG_0] = fn(regs[BPF_REG_1], regs[BPF_REG_2], regs[BPF_REG_3], regs[BPF_REG_4],
						     regs[BPF_REG_5]);
				break;
			}
			{
				bool known;
				const bool taken = jump_taken(insn, regs, &known);
				if (!known)
					return unknown_opcode(code);
				if (taken)
					insn += insn->off;
			}
			break;
		case BPF_LDX:
			if (bpf_mode(code) != BPF_MEM)
				return unknown_opcode(code);
			regs[insn->dst_reg] = load_sized(regs[insn->src_reg] + static_cast<u64>(static_cast<s64>(insn->off)),
							 access_size(code));
			break;
		case BPF_STX:
			if (bpf_mode(code) == BPF_MEM) {
				store_sized(regs[insn->dst_reg] + static_cast<u64>(static_cast<s64>(insn->off)),
					    access_size(code), regs[insn->src_reg]);
			} else if (bpf_mode(code) == BPF_XADD && (bpf_size(code) == BPF_W || bpf_size(code) == BPF_DW)) {
				const u64 addr = regs[insn->dst_reg] + static_cast<u64>(static_cast<s64>(insn->off));
				if (bpf_size(code) == BPF_W)
					__atomic_fetch_add(reinterpret_cast<u32 *>(addr), static_cast<u32>(regs[insn->src_reg]),
							   __ATOMIC_SEQ_CST);
				else
					__atomic_fetch_add(reinterpret_cast<u64 *>(addr), regs[insn->src_reg], __ATOMIC_SEQ_CST);
			} else {
				return unknown_opcode(code);
			}
			break;
		case BPF_ST:
			if (bpf_mode(code) != BPF_MEM)
				return unknown_opcode(code);
			store_sized(regs[insn->dst_reg] + static_cast<u64>(static_cast<s64>(insn->off)), access_size(code),
				    static_cast<u64>(static_cast<s64>(insn->imm)));
			break;
		case BPF_LD: {
			if ((bpf_mode(code) != BPF_ABS && bpf_mode(code) != BPF_IND) || bpf_size(code) == BPF_DW)
				return unknown_opcode(code);
			u32 off = static_cast<u32>(insn->imm);
			if (bpf_mode(code) == BPF_IND)
				off += static_cast<u32>(regs[insn->src_reg]);
			const unsigned int size = access_size(code);
			u8 buf[4];
			const void *p = load_pointer(reinterpret_cast<const struct sk_buff *>(regs[BPF_REG_6]),
						     static_cast<int>(off), size, buf);
			if (!p)
				return 0;
			regs[BPF_REG_0] = size == 4 ? load_be32(p) : size == 2 ? load_be16(p) : *static_cast<const u8 *>(p);
			break;
		}
		default:
			return unknown_opcode(code);
		}
	}
}
EXPORT_SYMBOL(__sk_run_filter);

extern "C" void *bpf_internal_load_pointer_neg_helper(const struct sk_buff *skb, int k, unsigned int size)
{
	unsigned long base;
	if (k >= SKF_NET_OFF)
		base = static_cast<unsigned long>(skb->network_header) + static_cast<unsigned long>(k - SKF_NET_OFF);
	else if (k >= SKF_LL_OFF)
		base = static_cast<unsigned long>(skb->mac_header) + static_cast<unsigned long>(k - SKF_LL_OFF);
	else
		return nullptr;
	// Measured as offsets from head, so that no pointer is formed outside
	// the buffer.
	if (base + size > skb->tail)
		return nullptr;
	return skb->head + base;
}

extern "C" int pkt_type_offset(void)
{
	struct sk_buff skb_probe;
	memset(&skb_probe, 0, sizeof(skb_probe));
	skb_probe.pkt_type = 7;
	const auto *bytes = reinterpret_cast<const u8 *>(&skb_probe);
	for (unsigned int i = 0; i < sizeof(skb_probe); i++)
		if (bytes[i] == 7)
			return static_cast<int>(i);
	static bool warned;
	if (!warned) {
		warned = true;
		pr_err("Please fix %s, as pkt_type couldn't be found!\n", "pkt_type_offset");
	}
	return -1;
}

extern "C" u64 __bpf_call_base(u64, u64, u64, u64, u64)
{
	return 0;
}
EXPORT_SYMBOL(__bpf_call_base);

extern "C" u64 __skb_get_nlattr(u64 ctx, u64 a, u64 x, u64, u64)
{
	const auto *skb = reinterpret_cast<const struct sk_buff *>(ctx);
	if (skb_is_nonlinear(skb) || skb->len < sizeof(struct nlattr) || a > skb->len - sizeof(struct nlattr))
		return 0;
	const struct nlattr *nla = nla_find(reinterpret_cast<const struct nlattr *>(&skb->data[a]),
					    static_cast<int>(skb->len - a), static_cast<int>(x));
	return nla ? static_cast<u64>(reinterpret_cast<const u8 *>(nla) - skb->data) : 0;
}

extern "C" u64 __skb_get_nlattr_nest(u64 ctx, u64 a, u64 x, u64, u64)
{
	const auto *skb = reinterpret_cast<const struct sk_buff *>(ctx);
	if (skb_is_nonlinear(skb) || skb->len < sizeof(struct nlattr) || a > skb->len - sizeof(struct nlattr))
		return 0;
	const auto *nla = reinterpret_cast<const struct nlattr *>(&skb->data[a]);
	if (nla->nla_len > skb->len - a)
		return 0;
	nla = nla_find_nested(nla, static_cast<int>(x));
	return nla ? static_cast<u64>(reinterpret_cast<const u8 *>(nla) - skb->data) : 0;
}

// Where the transport payload starts, as the flow dissector finds it; 0
// when it cannot tell.
extern "C" u64 __skb_get_pay_offset(u64 ctx, u64, u64, u64, u64)
{
	return __skb_get_poff(reinterpret_cast<const struct sk_buff *>(ctx));
}

extern "C" u64 __get_raw_cpu_id(u64, u64, u64, u64, u64)
{
	return static_cast<u64>(raw_smp_processor_id());
}

extern "C" u64 __get_random_u32(u64, u64, u64, u64, u64)
{
	return prandom_u32();
}
