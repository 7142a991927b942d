// Classic packet-filter programs: the instruction record and the checker
// that every user of such programs (sockets, secure computing) runs first.
#pragma once

#include <varno/compiler.h>
#include <varno/atomic.h>
#include <varno/rcupdate.h>
#include <varno/types.h>
#include <varno/workqueue.h>

// One classic instruction, as user space hands it over.
struct sock_filter {
	u16 code;
	u8 jt;
	u8 jf;
	u32 k;
};
static_assert(sizeof(sock_filter) == 8 && __builtin_offsetof(sock_filter, k) == 4);

// A program as user space describes it: the count, then the instructions.
struct sock_fprog {
	unsigned short len;
	struct sock_filter __user *filter;
};
static_assert(sizeof(sock_fprog) == 16 && __builtin_offsetof(sock_fprog, filter) == 8);

constexpr unsigned int BPF_MAXINSNS = 4096;
constexpr unsigned int BPF_MEMWORDS = 16;

// Opcode fields.
constexpr u16 bpf_class(u16 code) { return code & 0x07; }
constexpr u16 BPF_LD = 0x00, BPF_LDX = 0x01, BPF_ST = 0x02, BPF_STX = 0x03, BPF_ALU = 0x04, BPF_JMP = 0x05,
	      BPF_RET = 0x06, BPF_MISC = 0x07;

// Opcode fields shared by both instruction sets.
constexpr u16 bpf_size(u16 code) { return code & 0x18; }
constexpr u16 bpf_mode(u16 code) { return code & 0xe0; }
constexpr u16 bpf_op(u16 code) { return code & 0xf0; }
constexpr u16 bpf_src(u16 code) { return code & 0x08; }
constexpr u16 bpf_rval(u16 code) { return code & 0x18; }
constexpr u16 bpf_miscop(u16 code) { return code & 0xf8; }
constexpr u16 BPF_W = 0x00, BPF_H = 0x08, BPF_B = 0x10, BPF_DW = 0x18;
constexpr u16 BPF_IMM = 0x00, BPF_ABS = 0x20, BPF_IND = 0x40, BPF_MEM = 0x60, BPF_LEN = 0x80, BPF_MSH = 0xa0,
	      BPF_XADD = 0xc0;
constexpr u16 BPF_ADD = 0x00, BPF_SUB = 0x10, BPF_MUL = 0x20, BPF_DIV = 0x30, BPF_OR = 0x40, BPF_AND = 0x50,
	      BPF_LSH = 0x60, BPF_RSH = 0x70, BPF_NEG = 0x80, BPF_MOD = 0x90, BPF_XOR = 0xa0;
constexpr u16 BPF_JA = 0x00, BPF_JEQ = 0x10, BPF_JGT = 0x20, BPF_JGE = 0x30, BPF_JSET = 0x40;
constexpr u16 BPF_K = 0x00, BPF_X = 0x08;
constexpr u16 BPF_A = 0x10;  // return A
constexpr u16 BPF_TAX = 0x00, BPF_TXA = 0x80;

// The internal set adds a 64-bit ALU class and these operations.
constexpr u16 BPF_ALU64 = 0x07;
constexpr u16 BPF_MOV = 0xb0, BPF_ARSH = 0xc0, BPF_END = 0xd0;
constexpr u16 BPF_TO_LE = 0x00, BPF_TO_BE = 0x08;
constexpr u16 BPF_JNE = 0x50, BPF_JSGT = 0x60, BPF_JSGE = 0x70, BPF_CALL = 0x80, BPF_EXIT = 0x90;

// Registers of the internal set. R0 is the classic A, R7 the classic X,
// R6 keeps the context for packet loads, R8 is the translations' scratch
// and R10 the read-only frame pointer of a 512-byte stack.
enum : u8 {
	BPF_REG_0 = 0,
	BPF_REG_1,
	BPF_REG_2,
	BPF_REG_3,
	BPF_REG_4,
	BPF_REG_5,
	BPF_REG_6,
	BPF_REG_7,
	BPF_REG_8,
	BPF_REG_9,
	BPF_REG_10,
	MAX_BPF_REG,
};
constexpr unsigned int MAX_BPF_STACK = 512;

// Ancillary loads: absolute loads at SKF_AD_OFF plus one of these read
// packet metadata; SKF_NET_OFF and SKF_LL_OFF address the headers.
constexpr s32 SKF_AD_OFF = -0x1000;
constexpr s32 SKF_AD_PROTOCOL = 0, SKF_AD_PKTTYPE = 4, SKF_AD_IFINDEX = 8, SKF_AD_NLATTR = 12,
	      SKF_AD_NLATTR_NEST = 16, SKF_AD_MARK = 20, SKF_AD_QUEUE = 24, SKF_AD_HATYPE = 28, SKF_AD_RXHASH = 32,
	      SKF_AD_CPU = 36, SKF_AD_ALU_XOR_X = 40, SKF_AD_VLAN_TAG = 44, SKF_AD_VLAN_TAG_PRESENT = 48,
	      SKF_AD_PAY_OFFSET = 52, SKF_AD_RANDOM = 56, SKF_AD_MAX = 60;
constexpr s32 SKF_NET_OFF = -0x100000;
constexpr s32 SKF_LL_OFF = -0x200000;

// One internal instruction.
struct sock_filter_int {
	u8 code;
	u8 dst_reg : 4;
	u8 src_reg : 4;
	s16 off;  // jump displacement in instructions, or memory offset in bytes
	s32 imm;
};
static_assert(sizeof(sock_filter_int) == 8 && __builtin_offsetof(sock_filter_int, off) == 2 &&
	      __builtin_offsetof(sock_filter_int, imm) == 4);

// An internal instruction from its fields: the opcode's low byte, and the
// low four bits of each register number.
constexpr struct sock_filter_int sk_filter_insn(u16 code, u8 dst, u8 src, s16 off, s32 imm)
{
	struct sock_filter_int i = {};
	i.code = static_cast<u8>(code);
	i.dst_reg = dst & 0xf;
	i.src_reg = src & 0xf;
	i.off = off;
	i.imm = imm;
	return i;
}

// A program as given, kept with an attached filter to be read back.
struct sock_fprog_kern {
	u16 len;
	struct sock_filter *filter;
};

struct sk_buff;
struct sock;

// A checked, translated program. Shared by reference; the size charged to
// a socket is sk_filter_size(len).
struct sk_filter {
	atomic_t refcnt;
	u32 jited : 1;  // bpf_func is machine code
	u32 len : 31;   // instructions held
	struct sock_fprog_kern *orig_prog;
	struct callback_head rcu;
	unsigned int (*bpf_func)(const void *ctx, const struct sock_filter_int *insn);
	union {
		struct sock_filter insns[0];
		struct sock_filter_int insnsi[0];
		struct work_struct work;  // frees compiled code, once unused
	};
};

static inline unsigned int sk_filter_size(unsigned int proglen)
{
	const unsigned int held = __builtin_offsetof(struct sk_filter, insns) + proglen * sizeof(struct sock_filter);
	return held > sizeof(struct sk_filter) ? held : sizeof(struct sk_filter);
}

extern "C" {
// 0 when the program is safe to run: valid opcodes, jumps inside the
// program, scratch words written before they are read on every path, a
// final return; -EINVAL otherwise, -ENOMEM when the check cannot run.
int sk_chk_filter(const struct sock_filter *filter, unsigned int flen);
// Translates a checked classic program. With new_prog NULL only counts
// the internal instructions into *new_len; with a buffer of that size,
// fills it. 0, -EINVAL or -ENOMEM.
int sk_convert_filter(const struct sock_filter *prog, int len, struct sock_filter_int *new_prog, int *new_len);
// Runs an internal program on ctx (a packet, or secure computing's call
// record); the low 32 bits of R0 at exit, 0 on any fault.
unsigned int __sk_run_filter(const void *ctx, const struct sock_filter_int *insn);
// The byte of a packet record that holds pkt_type, or -1.
int pkt_type_offset(void);
// Header-relative loads: size bytes at the negative offset k, or NULL.
void *bpf_internal_load_pointer_neg_helper(const struct sk_buff *skb, int k, unsigned int size);
// The base call immediates count from, and the helpers programs call.
u64 __bpf_call_base(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 __skb_get_nlattr(u64 ctx, u64 a, u64 x, u64 r4, u64 r5);
u64 __skb_get_nlattr_nest(u64 ctx, u64 a, u64 x, u64 r4, u64 r5);
u64 __skb_get_pay_offset(u64 ctx, u64 a, u64 x, u64 r4, u64 r5);
u64 __get_raw_cpu_id(u64 ctx, u64 a, u64 x, u64 r4, u64 r5);
u64 __get_random_u32(u64 ctx, u64 a, u64 x, u64 r4, u64 r5);

// Filter objects.
void sk_filter_select_runtime(struct sk_filter *fp);
void sk_filter_free(struct sk_filter *fp);
void sk_filter_release(struct sk_filter *fp);
int sk_unattached_filter_create(struct sk_filter **pfp, struct sock_fprog_kern *fprog);
void sk_unattached_filter_destroy(struct sk_filter *fp);

// Sockets' filters: attach, detach and read back under the socket lock;
// sk_filter runs the socket's filter on a received packet (0: keep, maybe
// trimmed; negative: drop).
int sk_attach_filter(struct sock_fprog *fprog, struct sock *sk);
int sk_detach_filter(struct sock *sk);
int sk_get_filter(struct sock *sk, struct sock_filter __user *filter, unsigned int len);
int sk_filter(struct sock *sk, struct sk_buff *skb);
void sk_filter_charge(struct sock *sk, struct sk_filter *fp);
void sk_filter_uncharge(struct sock *sk, struct sk_filter *fp);

// The filter compiler (arch/x86/net). 0: filters stay interpreted; 1:
// every prepared filter is compiled; 2 or more: compiled and each image
// printed. Set through /proc/sys/net/core/bpf_jit_enable.
extern int bpf_jit_enable;
// Replaces the interpreter in fp->bpf_func by compiled code when the
// compiler is enabled; on any failure the interpreter stays.
void bpf_int_jit_compile(struct sk_filter *fp);
// The compiler hook for classic programs: nothing on this system.
void bpf_jit_compile(struct sk_filter *fp);
// Frees a filter object: a compiled one from a work item, which frees
// its image first; any other at once.
void bpf_jit_free(struct sk_filter *fp);
void bpf_jit_free_deferred(struct work_struct *work);

// The packet loads compiled code calls: packet in rbx, offset in esi,
// linear length in r9d and data in r10; the value in eax, r9 and r10
// kept. A load outside the packet returns 0 from the whole filter.
void sk_load_word(void);
void sk_load_half(void);
void sk_load_byte(void);
void sk_load_word_positive_offset(void);
void sk_load_half_positive_offset(void);
void sk_load_byte_positive_offset(void);
void sk_load_word_negative_offset(void);
void sk_load_half_negative_offset(void);
void sk_load_byte_negative_offset(void);
}

// The code of a compiled filter lies in an executable allocation that
// starts with this header, at a random offset inside its first page.
struct bpf_binary_header {
	u32 pages;  // size of the allocation in 4,096-byte pages
	u8 image[];
};

// What one code-generation pass carries to the next.
struct jit_context {
	int cleanup_addr;  // offset of the epilogue in the image
	bool seen_ld_abs;  // the program loads packet bytes
};

// One code-generation pass over fp's internal program: with image NULL
// it only measures. addrs[i] is the offset just after instruction i's
// code, from the previous pass; oldproglen the previous pass's length (0
// in the first). The code length, or a negative error.
int do_jit(struct sk_filter *fp, int *addrs, u8 *image, int oldproglen, struct jit_context *ctx);

static inline unsigned int SK_RUN_FILTER(const struct sk_filter *filter, const void *ctx)
{
	return filter->bpf_func(ctx, filter->insnsi);
}
