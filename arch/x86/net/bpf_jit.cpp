// The packet loads compiled filters call. Called with the packet in rbx,
// the offset in esi, the length of the linear data in r9d and the data in
// r10; the value comes back in eax in host order, r9 and r10 kept. Bytes
// in the linear data are read in place; others are copied by
// skb_copy_bits into the 8-byte buffer at rbp - 520 of the compiled
// code's frame; negative offsets go through the header-relative helper.
// A load that cannot be made returns 0 from the whole filter: the callee
// registers come back from the compiled code's frame, then leave and ret.
#include <varno/filter.h>
#include <varno/skbuff.h>

// The frame of compiled code this code reaches into (its compiler lays
// it out the same way), and the lowest header-relative offset.
static_assert(MAX_BPF_STACK + 8 == 520);
static_assert(SKF_LL_OFF == -0x200000);

// One load of SIZE bytes. FAST_LOAD reads from (%r10,%rsi), BUF_LOAD
// from the frame buffer, PTR_LOAD from (%rax); each leaves the value in
// host order in eax.
#define BPF_LOAD_ROUTINE(name, size, fast_load, buf_load, ptr_load)                                    \
	".globl sk_load_" #name "\n"                                                                   \
	".type sk_load_" #name ", @function\n"                                                         \
	"sk_load_" #name ":\n"                                                                         \
	"	test %esi, %esi\n"                                                                    \
	"	js sk_load_" #name "_negative_offset\n"                                                \
	".globl sk_load_" #name "_positive_offset\n"                                                   \
	".type sk_load_" #name "_positive_offset, @function\n"                                         \
	"sk_load_" #name "_positive_offset:\n"                                                         \
	"	mov %r9d, %eax\n"                                                                     \
	"	sub %esi, %eax\n"                                                                     \
	"	cmp $" #size ", %eax\n"                                                               \
	"	jl 1f\n" fast_load "	ret\n"                                                        \
	"1:	push %r9\n"                                                                           \
	"	push %r10\n"                                                                          \
	"	mov %rbx, %rdi\n"                                                                     \
	"	lea -520(%rbp), %rdx\n"                                                               \
	"	mov $" #size ", %ecx\n"                                                               \
	"	call skb_copy_bits@PLT\n"                                                             \
	"	pop %r10\n"                                                                           \
	"	pop %r9\n"                                                                            \
	"	test %eax, %eax\n"                                                                    \
	"	js bpf_load_error\n" buf_load "	ret\n"                                                \
	".size sk_load_" #name ", . - sk_load_" #name "\n"                                             \
	".size sk_load_" #name "_positive_offset, . - sk_load_" #name "_positive_offset\n"             \
	".globl sk_load_" #name "_negative_offset\n"                                                   \
	".type sk_load_" #name "_negative_offset, @function\n"                                         \
	"sk_load_" #name "_negative_offset:\n"                                                         \
	"	cmp $-0x200000, %esi\n"                                                               \
	"	jl bpf_load_error\n"                                                                  \
	"	push %r9\n"                                                                           \
	"	push %r10\n"                                                                          \
	"	mov %rbx, %rdi\n"                                                                     \
	"	mov $" #size ", %edx\n"                                                               \
	"	call bpf_internal_load_pointer_neg_helper@PLT\n"                                      \
	"	pop %r10\n"                                                                           \
	"	pop %r9\n"                                                                            \
	"	test %rax, %rax\n"                                                                    \
	"	jz bpf_load_error\n" ptr_load "	ret\n"                                                \
	".size sk_load_" #name "_negative_offset, . - sk_load_" #name "_negative_offset\n"

asm(".text\n"
    ".p2align 4\n"
    BPF_LOAD_ROUTINE(word, 4,
		     "	mov (%r10,%rsi), %eax\n	bswap %eax\n",
		     "	mov -520(%rbp), %eax\n	bswap %eax\n",
		     "	mov (%rax), %eax\n	bswap %eax\n")
    BPF_LOAD_ROUTINE(half, 2,
		     "	movzwl (%r10,%rsi), %eax\n	rol $8, %ax\n",
		     "	movzwl -520(%rbp), %eax\n	rol $8, %ax\n",
		     "	movzwl (%rax), %eax\n	rol $8, %ax\n")
    BPF_LOAD_ROUTINE(byte, 1,
		     "	movzbl (%r10,%rsi), %eax\n",
		     "	movzbl -520(%rbp), %eax\n",
		     "	movzbl (%rax), %eax\n")
    // The whole filter returns 0: the compiled code's epilogue.
    ".type bpf_load_error, @function\n"
    "bpf_load_error:\n"
    "	xor %eax, %eax\n"
    "	mov -552(%rbp), %rbx\n"
    "	mov -544(%rbp), %r13\n"
    "	mov -536(%rbp), %r14\n"
    "	mov -528(%rbp), %r15\n"
    "	leave\n"
    "	ret\n"
    ".size bpf_load_error, . - bpf_load_error\n");
