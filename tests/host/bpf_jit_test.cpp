// The filter compiler against the interpreter, run on the host as x86-64
// code: every classic program of the filter tables (through run_on in
// filter_test.cpp), internal programs using what the translation never
// makes, random classic programs, and the compiler's own rules (what stays
// interpreted, what is logged, when an image is freed).
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bpf_jit_host.h"
#include "skbuff_support.h"

// Stand-ins with the kernel's contracts: executable memory within 32-bit
// reach of the code (the module area), page protection, the system work
// queue (items wait until the test runs them) and the log.
namespace {

std::map<void *, size_t> live_images;
std::vector<struct work_struct *> queued_work;
std::string log_text;

void *map_near_code(size_t size)
{
	const auto code = reinterpret_cast<uintptr_t>(&sk_load_word) & ~static_cast<uintptr_t>(0xfff);
	for (uintptr_t step = 1; step < 64; step++) {
		const uintptr_t want = code - step * (16UL << 20);
		void *p = mmap(reinterpret_cast<void *>(want), size, PROT_READ | PROT_WRITE | PROT_EXEC,
			       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
		if (p == MAP_FAILED)
			continue;
		if (p == reinterpret_cast<void *>(want))
			return p;
		munmap(p, size);
	}
	return nullptr;
}

void run_queued_work()
{
	while (!queued_work.empty()) {
		struct work_struct *w = queued_work.back();
		queued_work.pop_back();
		w->func(w);
	}
}

} // namespace

extern "C" {

void *module_alloc(unsigned long size)
{
	void *p = map_near_code(size);
	if (p)
		live_images[p] = size;
	return p;
}

void module_memfree(void *region)
{
	auto it = live_images.find(region);
	ASSERT_NE(it, live_images.end());
	munmap(region, it->second);
	live_images.erase(it);
}

int set_memory_ro(unsigned long addr, int numpages)
{
	return mprotect(reinterpret_cast<void *>(addr), static_cast<size_t>(numpages) * 4096, PROT_READ | PROT_EXEC);
}

int set_memory_rw(unsigned long addr, int numpages)
{
	return mprotect(reinterpret_cast<void *>(addr), static_cast<size_t>(numpages) * 4096,
			PROT_READ | PROT_WRITE | PROT_EXEC);
}

bool queue_work_on(int, struct workqueue_struct *, struct work_struct *work)
{
	queued_work.push_back(work);
	return true;
}

int printk(const char *fmt, ...)
{
	char line[512];
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	log_text += line;
	return 0;
}

} // extern "C"

namespace jit_host {

bool compiled_agrees(const struct sock_filter *prog, unsigned int len, const void *ctx, unsigned int interpreted)
{
	const int saved = bpf_jit_enable;
	bpf_jit_enable = 1;
	struct sock_fprog_kern fprog = {static_cast<u16>(len), const_cast<struct sock_filter *>(prog)};
	struct sk_filter *fp = nullptr;
	const int err = sk_unattached_filter_create(&fp, &fprog);
	bpf_jit_enable = saved;
	EXPECT_EQ(err, 0);
	if (err)
		return false;
	const bool jited = fp->jited;
	if (jited) {
		EXPECT_EQ(SK_RUN_FILTER(fp, ctx), interpreted) << "compiled and interpreted runs differ";
	}
	sk_unattached_filter_destroy(fp);
	run_queued_work();
	EXPECT_TRUE(live_images.empty());
	return jited;
}

} // namespace jit_host

namespace {

using Program = std::vector<struct sock_filter>;
using Internal = std::vector<struct sock_filter_int>;

struct sock_filter cins(u16 code, u32 k, u8 jt = 0, u8 jf = 0)
{
	return {code, jt, jf, k};
}

// The kernel's own instruction maker, under a name short enough for the
// programs written out below.
constexpr auto &I = sk_filter_insn;

constexpr u16 ALU64 = BPF_ALU64, ALU = BPF_ALU;
const struct sock_filter_int EXIT = I(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
const struct sock_filter_int CTX = I(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_6, BPF_REG_1, 0, 0);

struct sk_buff *linear_packet(unsigned int len)
{
	struct sk_buff *skb = alloc_skb(len + 32, GFP_KERNEL);
	skb_reserve(skb, 32);
	u8 *p = skb_put(skb, len);
	for (unsigned int i = 0; i < len; i++)
		p[i] = static_cast<u8>(i * 7 + 3);
	skb_reset_network_header(skb);
	skb_reset_mac_header(skb);
	return skb;
}

// A filter object holding an internal program, compiled when the
// compiler takes it.
struct sk_filter *compile_internal(const Internal &prog)
{
	auto *fp = static_cast<struct sk_filter *>(std::calloc(1, sk_filter_size(static_cast<unsigned int>(prog.size()))));
	std::memcpy(fp->insnsi, prog.data(), prog.size() * sizeof(prog[0]));
	fp->len = static_cast<u32>(prog.size());
	atomic_set(&fp->refcnt, 1);
	fp->bpf_func = __sk_run_filter;
	const int saved = bpf_jit_enable;
	bpf_jit_enable = 1;
	bpf_int_jit_compile(fp);
	bpf_jit_enable = saved;
	return fp;
}

void free_internal(struct sk_filter *fp)
{
	if (fp->jited) {
		bpf_jit_free(fp);
		run_queued_work();
	} else {
		std::free(fp);
	}
}

TEST(FilterCompiler, internal_programs_agree_with_the_interpreter)
{
	struct sk_buff *skb = linear_packet(64);
	const s16 low = -8;  // a stack slot
	struct Case {
		const char *name;
		Internal prog;
		bool compiled;
	} cases[] = {
		{"64-bit add of a negative constant",
		 {I(ALU64 | BPF_MOV | BPF_K, BPF_REG_5, 0, 0, 1000), I(ALU64 | BPF_ADD | BPF_K, BPF_REG_5, 0, 0, -2000),
		  I(ALU64 | BPF_RSH | BPF_K, BPF_REG_5, 0, 0, 32), I(ALU64 | BPF_MOV | BPF_X, BPF_REG_0, BPF_REG_5, 0, 0),
		  EXIT},
		 true},
		{"64-bit move of a negative constant sign-extends",
		 {I(ALU64 | BPF_MOV | BPF_K, BPF_REG_9, 0, 0, -5), I(ALU64 | BPF_RSH | BPF_K, BPF_REG_9, 0, 0, 40),
		  I(ALU64 | BPF_MOV | BPF_X, BPF_REG_0, BPF_REG_9, 0, 0), EXIT},
		 true},
		{"32-bit operations clear the upper half",
		 {I(ALU64 | BPF_MOV | BPF_K, BPF_REG_8, 0, 0, -1), I(ALU | BPF_ADD | BPF_K, BPF_REG_8, 0, 0, 1000),
		  I(ALU64 | BPF_RSH | BPF_K, BPF_REG_8, 0, 0, 16), I(ALU64 | BPF_MOV | BPF_X, BPF_REG_0, BPF_REG_8, 0, 0),
		  EXIT},
		 true},
		{"each register, 32-bit constants",
		 {I(ALU64 | BPF_MOV | BPF_K, BPF_REG_1, 0, 0, 0x11111), I(ALU64 | BPF_MOV | BPF_K, BPF_REG_2, 0, 0, 0x2222),
		  I(ALU64 | BPF_MOV | BPF_K, BPF_REG_3, 0, 0, 0x333), I(ALU64 | BPF_MOV | BPF_K, BPF_REG_4, 0, 0, 0x44),
		  I(ALU64 | BPF_MOV | BPF_K, BPF_REG_5, 0, 0, 5), I(ALU64 | BPF_MOV | BPF_K, BPF_REG_7, 0, 0, 0x700000),
		  I(ALU64 | BPF_MOV | BPF_K, BPF_REG_8, 0, 0, 0x8000000), I(ALU64 | BPF_MOV | BPF_K, BPF_REG_9, 0, 0, 9),
		  I(ALU64 | BPF_XOR | BPF_X, BPF_REG_1, BPF_REG_2, 0, 0), I(ALU64 | BPF_SUB | BPF_X, BPF_REG_1, BPF_REG_3, 0, 0),
		  I(ALU64 | BPF_OR | BPF_X, BPF_REG_1, BPF_REG_4, 0, 0), I(ALU | BPF_AND | BPF_K, BPF_REG_1, 0, 0, 0x7fff7),
		  I(ALU64 | BPF_ADD | BPF_X, BPF_REG_1, BPF_REG_5, 0, 0), I(ALU64 | BPF_ADD | BPF_X, BPF_REG_1, BPF_REG_7, 0, 0),
		  I(ALU64 | BPF_SUB | BPF_X, BPF_REG_1, BPF_REG_8, 0, 0), I(ALU64 | BPF_XOR | BPF_X, BPF_REG_1, BPF_REG_9, 0, 0),
		  I(ALU64 | BPF_MOV | BPF_X, BPF_REG_0, BPF_REG_1, 0, 0), EXIT},
		 true},
		{"64-bit multiply", 
		 {I(ALU64 | BPF_MOV | BPF_K, BPF_REG_3, 0, 0, 0x12345), I(ALU64 | BPF_MUL | BPF_K, BPF_REG_3, 0, 0, 0x54321),
		  I(ALU64 | BPF_MUL | BPF_X, BPF_REG_3, BPF_REG_3, 0, 0), I(ALU64 | BPF_RSH | BPF_K, BPF_REG_3, 0, 0, 20),
		  I(ALU64 | BPF_MOV | BPF_X, BPF_REG_0, BPF_REG_3, 0, 0), EXIT},
		 true},
		{"multiply keeps rdx as a register",
		 {I(ALU64 | BPF_MOV | BPF_K, BPF_REG_3, 0, 0, 77), I(ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 3),
		  I(ALU | BPF_MUL | BPF_X, BPF_REG_0, BPF_REG_3, 0, 0), I(ALU64 | BPF_ADD | BPF_X, BPF_REG_0, BPF_REG_3, 0, 0),
		  EXIT},
		 true},
		{"64-bit division and modulo by registers",
		 {I(ALU64 | BPF_MOV | BPF_K, BPF_REG_4, 0, 0, -1), I(ALU64 | BPF_MOV | BPF_K, BPF_REG_3, 0, 0, 1000),
		  I(ALU64 | BPF_DIV | BPF_X, BPF_REG_4, BPF_REG_3, 0, 0), I(ALU64 | BPF_MOV | BPF_X, BPF_REG_0, BPF_REG_4, 0, 0),
		  I(ALU64 | BPF_MOD | BPF_K, BPF_REG_0, 0, 0, 99991), EXIT},
		 true},
		{"64-bit division by a zero register ends with 0",
		 {I(ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 5), I(ALU64 | BPF_MOV | BPF_K, BPF_REG_2, 0, 0, 0),
		  I(ALU64 | BPF_DIV | BPF_X, BPF_REG_0, BPF_REG_2, 0, 0), I(ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 9), EXIT},
		 true},
		{"32-bit division ignores the upper half of the divisor",
		 {I(ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 50), I(ALU64 | BPF_MOV | BPF_K, BPF_REG_2, 0, 0, 1),
		  I(ALU64 | BPF_LSH | BPF_K, BPF_REG_2, 0, 0, 32), I(ALU | BPF_MOD | BPF_X, BPF_REG_0, BPF_REG_2, 0, 0),
		  I(ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 9), EXIT},
		 true},
		{"shifts and negation",
		 {I(ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, -64), I(ALU64 | BPF_ARSH | BPF_K, BPF_REG_0, 0, 0, 3),
		  I(ALU64 | BPF_NEG, BPF_REG_0, 0, 0, 0), I(ALU | BPF_LSH | BPF_K, BPF_REG_0, 0, 0, 29),
		  I(ALU | BPF_NEG, BPF_REG_0, 0, 0, 0), EXIT},
		 true},
		{"byte order: big-endian 16",
		 {I(ALU | BPF_MOV | BPF_K, BPF_REG_7, 0, 0, 0x11223344), I(ALU | BPF_END | BPF_TO_BE, BPF_REG_7, 0, 0, 16),
		  I(ALU64 | BPF_MOV | BPF_X, BPF_REG_0, BPF_REG_7, 0, 0), EXIT},
		 true},
		{"byte order: big-endian 32 and 64",
		 {I(ALU | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 0x11223344), I(ALU | BPF_END | BPF_TO_BE, BPF_REG_0, 0, 0, 32),
		  I(ALU | BPF_END | BPF_TO_BE, BPF_REG_0, 0, 0, 64), I(ALU64 | BPF_RSH | BPF_K, BPF_REG_0, 0, 0, 24), EXIT},
		 true},
		{"byte order: little-endian 16, 32, 64",
		 {I(ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, -0x112234), I(ALU | BPF_END | BPF_TO_LE, BPF_REG_0, 0, 0, 64),
		  I(ALU | BPF_END | BPF_TO_LE, BPF_REG_0, 0, 0, 32), I(ALU | BPF_END | BPF_TO_LE, BPF_REG_0, 0, 0, 16), EXIT},
		 true},
		{"stores and loads of each size on the stack",
		 {I(ALU64 | BPF_MOV | BPF_K, BPF_REG_2, 0, 0, 0x1ff), I(BPF_STX | BPF_MEM | BPF_DW, BPF_REG_10, BPF_REG_2, low, 0),
		  I(BPF_STX | BPF_MEM | BPF_B, BPF_REG_10, BPF_REG_1, low, 0),
		  I(BPF_ST | BPF_MEM | BPF_H, BPF_REG_10, 0, -6, 0x7abc), I(BPF_ST | BPF_MEM | BPF_B, BPF_REG_10, 0, -3, 0x99),
		  I(BPF_LDX | BPF_MEM | BPF_DW, BPF_REG_0, BPF_REG_10, low, 0),
		  I(BPF_LDX | BPF_MEM | BPF_B, BPF_REG_3, BPF_REG_10, -6, 0), I(ALU64 | BPF_ADD | BPF_X, BPF_REG_0, BPF_REG_3, 0, 0),
		  I(BPF_LDX | BPF_MEM | BPF_H, BPF_REG_3, BPF_REG_10, -6, 0), I(ALU64 | BPF_ADD | BPF_X, BPF_REG_0, BPF_REG_3, 0, 0),
		  EXIT},
		 true},
		{"far stack slots, word and double-word constants",
		 {I(BPF_ST | BPF_MEM | BPF_W, BPF_REG_10, 0, -512, -7), I(BPF_ST | BPF_MEM | BPF_DW, BPF_REG_10, 0, -200, -7),
		  I(BPF_LDX | BPF_MEM | BPF_W, BPF_REG_9, BPF_REG_10, -512, 0),
		  I(BPF_LDX | BPF_MEM | BPF_DW, BPF_REG_0, BPF_REG_10, -200, 0),
		  I(ALU64 | BPF_RSH | BPF_K, BPF_REG_0, 0, 0, 8), I(ALU64 | BPF_ADD | BPF_X, BPF_REG_0, BPF_REG_9, 0, 0), EXIT},
		 true},
		{"locked adds",
		 {I(BPF_ST | BPF_MEM | BPF_DW, BPF_REG_10, 0, -16, 40), I(ALU64 | BPF_MOV | BPF_K, BPF_REG_5, 0, 0, 2),
		  I(BPF_STX | BPF_XADD | BPF_W, BPF_REG_10, BPF_REG_5, -16, 0),
		  I(BPF_STX | BPF_XADD | BPF_DW, BPF_REG_10, BPF_REG_5, -16, 0),
		  I(BPF_LDX | BPF_MEM | BPF_DW, BPF_REG_0, BPF_REG_10, -16, 0), EXIT},
		 true},
		{"packet record loads through the context", 
		 {CTX, I(BPF_LDX | BPF_MEM | BPF_W, BPF_REG_0, BPF_REG_6,
			 static_cast<s16>(__builtin_offsetof(struct sk_buff, len)), 0),
		  EXIT},
		 true},
		{"signed and unsigned comparisons",
		 {I(ALU64 | BPF_MOV | BPF_K, BPF_REG_2, 0, 0, -3), I(ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 0),
		  I(BPF_JMP | BPF_JSGT | BPF_K, BPF_REG_2, 0, 1, -4), I(ALU64 | BPF_ADD | BPF_K, BPF_REG_0, 0, 0, 1),
		  I(BPF_JMP | BPF_JSGE | BPF_K, BPF_REG_2, 0, 1, -3), I(ALU64 | BPF_ADD | BPF_K, BPF_REG_0, 0, 0, 2),
		  I(BPF_JMP | BPF_JGT | BPF_K, BPF_REG_2, 0, 1, 5), I(ALU64 | BPF_ADD | BPF_K, BPF_REG_0, 0, 0, 4),
		  I(BPF_JMP | BPF_JNE | BPF_X, BPF_REG_2, BPF_REG_0, 1, 0), I(ALU64 | BPF_ADD | BPF_K, BPF_REG_0, 0, 0, 8),
		  I(BPF_JMP | BPF_JSGT | BPF_X, BPF_REG_0, BPF_REG_2, 1, 0), I(ALU64 | BPF_ADD | BPF_K, BPF_REG_0, 0, 0, 16),
		  I(BPF_JMP | BPF_JSET | BPF_K, BPF_REG_2, 0, 1, 0x10000), I(ALU64 | BPF_ADD | BPF_K, BPF_REG_0, 0, 0, 32),
		  EXIT},
		 true},
		{"an exit inside the program",
		 {I(ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 3), I(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 1, 3), EXIT,
		  I(ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 4), EXIT},
		 true},
		{"a helper call",
		 {CTX, I(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 5), I(ALU64 | BPF_MOV | BPF_X, BPF_REG_8, BPF_REG_0, 0, 0),
		  I(BPF_JMP | BPF_CALL, 0, 0, 0,
		    static_cast<s32>(reinterpret_cast<long>(__get_random_u32) - reinterpret_cast<long>(__bpf_call_base))),
		  I(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 6), I(ALU64 | BPF_ADD | BPF_X, BPF_REG_0, BPF_REG_8, 0, 0), EXIT},
		 true},
		{"a call with no target stays interpreted",
		 {I(BPF_JMP | BPF_CALL, 0, 0, 0, 0), EXIT}, false},
		{"a shift by a register stays interpreted",
		 {I(ALU64 | BPF_LSH | BPF_X, BPF_REG_0, BPF_REG_1, 0, 0), EXIT}, false},
		{"32-bit arithmetic shift stays interpreted",
		 {I(ALU | BPF_ARSH | BPF_K, BPF_REG_0, 0, 0, 1), EXIT}, false},
		{"a program not ending in an exit stays interpreted",
		 {I(ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 1), EXIT, I(ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 2)},
		 false},
		{"a jump before the program stays interpreted",
		 {I(BPF_JMP | BPF_JA, 0, 0, -1, 0), EXIT}, false},
	};
	for (const Case &c : cases) {
		struct sk_filter *fp = compile_internal(c.prog);
		EXPECT_EQ(static_cast<bool>(fp->jited), c.compiled) << c.name;
		if (fp->jited) {
			EXPECT_EQ(SK_RUN_FILTER(fp, skb), __sk_run_filter(skb, fp->insnsi)) << c.name;
		}
		free_internal(fp);
	}
	EXPECT_TRUE(live_images.empty());
	kfree_skb(skb);
}

TEST(FilterCompiler, jumps_past_short_reach_use_long_forms)
{
	// 60 additions between a jump and its target: the displacement
	// needs 32 bits; the same program with 10 does not.
	for (int gap : {10, 60}) {
		Internal prog = {I(ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 1),
				 I(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, static_cast<s16>(gap + 1), 1),
				 I(BPF_JMP | BPF_JA, 0, 0, static_cast<s16>(gap), 0)};
		for (int i = 0; i < gap; i++)
			prog.push_back(I(ALU64 | BPF_ADD | BPF_K, BPF_REG_0, 0, 0, 1000 + i));
		prog.push_back(I(ALU64 | BPF_ADD | BPF_K, BPF_REG_0, 0, 0, 5));
		prog.push_back(EXIT);
		struct sk_filter *fp = compile_internal(prog);
		ASSERT_TRUE(fp->jited) << gap;
		EXPECT_EQ(SK_RUN_FILTER(fp, nullptr), 6u) << gap;
		prog[1].imm = 2;  // not taken: the jump always skips the additions
		struct sk_filter *fp2 = compile_internal(prog);
		ASSERT_TRUE(fp2->jited) << gap;
		EXPECT_EQ(SK_RUN_FILTER(fp2, nullptr), 6u) << gap;
		free_internal(fp);
		free_internal(fp2);
	}
}

TEST(FilterCompiler, classic_programs_compile_only_when_enabled)
{
	struct sk_buff *skb = linear_packet(64);
	struct sock_filter ret[] = {cins(BPF_RET | BPF_K, 0xabcd)};
	struct sock_fprog_kern fprog = {1, ret};
	struct sk_filter *fp = nullptr;

	bpf_jit_enable = 0;
	ASSERT_EQ(sk_unattached_filter_create(&fp, &fprog), 0);
	EXPECT_FALSE(fp->jited);
	EXPECT_TRUE(live_images.empty());
	EXPECT_EQ(SK_RUN_FILTER(fp, skb), 0xabcdu);
	sk_unattached_filter_destroy(fp);
	EXPECT_TRUE(queued_work.empty());

	bpf_jit_enable = 1;
	ASSERT_EQ(sk_unattached_filter_create(&fp, &fprog), 0);
	EXPECT_TRUE(fp->jited);
	EXPECT_EQ(live_images.size(), 1u);
	EXPECT_EQ(SK_RUN_FILTER(fp, skb), 0xabcdu);
	// The code lies inside the first page of its allocation, after the
	// header, and the image is read-only now.
	const auto code = reinterpret_cast<uintptr_t>(fp->bpf_func);
	const auto base = reinterpret_cast<uintptr_t>(live_images.begin()->first);
	EXPECT_GE(code, base + 4);
	EXPECT_LT(code, base + 4096);
	EXPECT_EQ(reinterpret_cast<struct bpf_binary_header *>(base)->pages, 1u);
	// Freed from the work item only, after the filter's last reference.
	sk_unattached_filter_destroy(fp);
	EXPECT_EQ(live_images.size(), 1u);
	ASSERT_EQ(queued_work.size(), 1u);
	run_queued_work();
	EXPECT_TRUE(live_images.empty());

	// A shift by X stays with the interpreter, and says why.
	log_text.clear();
	struct sock_filter shift[] = {cins(BPF_LDX | BPF_IMM, 2), cins(BPF_LD | BPF_IMM, 3),
				      cins(BPF_ALU | BPF_LSH | BPF_X, 0), cins(BPF_RET | BPF_A, 0)};
	struct sock_fprog_kern shift_prog = {4, shift};
	ASSERT_EQ(sk_unattached_filter_create(&fp, &shift_prog), 0);
	EXPECT_FALSE(fp->jited);
	EXPECT_TRUE(live_images.empty());
	EXPECT_NE(log_text.find("bpf_jit: unknown opcode 6c"), std::string::npos) << log_text;
	EXPECT_EQ(SK_RUN_FILTER(fp, skb), 12u);
	sk_unattached_filter_destroy(fp);

	// At 2 the image is printed.
	bpf_jit_enable = 2;
	log_text.clear();
	ASSERT_EQ(sk_unattached_filter_create(&fp, &fprog), 0);
	EXPECT_TRUE(fp->jited);
	EXPECT_NE(log_text.find("flen=3 proglen="), std::string::npos) << log_text;
	EXPECT_NE(log_text.find("JIT code: "), std::string::npos) << log_text;
	sk_unattached_filter_destroy(fp);
	run_queued_work();
	bpf_jit_enable = 0;
	EXPECT_TRUE(live_images.empty());
	kfree_skb(skb);
}

TEST(FilterCompiler, random_classic_programs_agree_with_the_interpreter)
{
	// Straight-line and branching programs over the whole classic set,
	// on a packet whose linear part ends before its last bytes.
	reset_pages();
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	u8 *p = skb_put(skb, 40);
	for (int i = 0; i < 40; i++)
		p[i] = static_cast<u8>(i * 13 + 1);
	struct page *page = take_page();
	for (int i = 0; i < 8; i++)
		page_bytes(page)[i] = static_cast<u8>(0xa0 + i);
	skb_add_rx_frag(skb, 0, page, 0, 8, 4096);
	skb_reset_network_header(skb);
	skb_reset_mac_header(skb);

	static const u16 codes[] = {
		0x00, 0x01, 0x02, 0x03, 0x04, 0x0c, 0x14, 0x1c, 0x24, 0x2c, 0x34, 0x3c, 0x44, 0x4c, 0x54, 0x5c,
		0x64, 0x74, 0x84, 0x94, 0x9c, 0xa4, 0xac, 0x05, 0x15, 0x1d, 0x25, 0x2d, 0x35, 0x3d, 0x45, 0x4d,
		0x16, 0x07, 0x87, 0x20, 0x28, 0x30, 0x40, 0x48, 0x50, 0x60, 0x61, 0x80, 0x81, 0xb1,
	};
	std::mt19937 rng(7201);
	auto pick = [&](u32 n) { return static_cast<u32>(rng() % n); };
	auto operand = [&]() -> u32 {
		switch (pick(5)) {
		case 0: return pick(50);                   // inside the packet
		case 1: return 0x80000000U + pick(100);    // top bit set
		case 2: return static_cast<u32>(SKF_NET_OFF) + pick(60);
		case 3: return static_cast<u32>(SKF_AD_OFF) + 4 * pick(15);
		default: return static_cast<u32>(rng());
		}
	};
	int compiled = 0, accepted = 0;
	for (int round = 0; round < 1500; round++) {
		const u32 len = 2 + pick(30);
		Program prog;
		for (u32 pc = 0; pc + 1 < len; pc++) {
			const u16 code = codes[pick(sizeof(codes) / sizeof(codes[0]))];
			struct sock_filter f = cins(code, operand());
			const u32 room = len - pc - 2;  // instructions after this one, before the return
			if (code == 0x02 || code == 0x03 || code == 0x60 || code == 0x61)
				f.k = pick(16);
			else if (code == 0x05)
				f.k = room ? pick(room + 1) : 0;
			else if (bpf_class(code) == BPF_JMP) {
				f.jt = static_cast<u8>(pick(room + 1));
				f.jf = static_cast<u8>(pick(room + 1));
			} else if ((code == 0x34 || code == 0x94) && f.k == 0)
				f.k = 3;
			prog.push_back(f);
		}
		prog.push_back(cins(pick(2) ? BPF_RET | BPF_A : BPF_RET | BPF_K, operand()));
		if (sk_chk_filter(prog.data(), static_cast<unsigned int>(prog.size())))
			continue;
		accepted++;
		int n = 0;
		ASSERT_EQ(sk_convert_filter(prog.data(), static_cast<int>(prog.size()), nullptr, &n), 0);
		Internal internal(static_cast<size_t>(n));
		ASSERT_EQ(sk_convert_filter(prog.data(), static_cast<int>(prog.size()), internal.data(), &n), 0);
		const unsigned int want = __sk_run_filter(skb, internal.data());
		if (jit_host::compiled_agrees(prog.data(), static_cast<unsigned int>(prog.size()), skb, want))
			compiled++;
		if (HasFailure()) {
			for (const auto &f : prog)
				ADD_FAILURE() << std::hex << f.code << " " << int(f.jt) << " " << int(f.jf) << " " << f.k;
			break;
		}
	}
	// Shifts by X are left out of the set, so every accepted program
	// compiles.
	EXPECT_GT(accepted, 300);
	EXPECT_EQ(compiled, accepted);
	kfree_skb(skb);
	EXPECT_TRUE(all_pages_returned());
}

} // namespace
