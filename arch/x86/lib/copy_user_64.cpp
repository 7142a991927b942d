// The copy bodies of the user copies: a register loop for any processor,
// a string-move form for processors whose 8-byte string moves are fast
// (rep_good), and a single byte string move for those with enhanced
// string moves (ERMS); the start-up patcher makes copy_user_generic call
// the best one. Plus the copy that bypasses the cache.
//
// Each body runs with user memory open and the range already checked. A
// fault in a covered instruction leaves the asm with the bytes that remain
// from the faulting step (whole blocks or words not done, plus the rest);
// copy_user_handle_tail then retries them a byte at a time, so that the
// count is exact to the byte. A fault in a byte step needs no retry: the
// count is exact already, and retrying would only fault again (asking a
// file system to make the page writable a second time, for one). A kernel
// destination is zero-filled behind the copied part, so that a copy from
// user memory leaves no stale kernel bytes; a user destination is not
// written beyond what was copied.
#include <asm/copy_user.h>
#include <asm/uaccess.h>
#include <varno/export.h>
#include <varno/extable.h>
#include <varno/types.h>
#include <varno/uaccess.h>

namespace {

// One byte moved; false when the load or the store faulted.
bool copy_one_byte(char *to, const char *from)
{
	int faulted = 1;
	char byte;
	asm volatile("1:	movb (%[from]), %[byte]\n"
		     "2:	movb %[byte], (%[to])\n"
		     "	xorl %[faulted], %[faulted]\n"
		     "3:\n"
		     EX_TABLE_ENTRY(1b, 3b)
		     EX_TABLE_ENTRY(2b, 3b)
		     : [faulted] "+r"(faulted), [byte] "=&q"(byte)
		     : [to] "r"(to), [from] "r"(from)
		     : "memory");
	return !faulted;
}

bool zero_one_byte(char *to)
{
	return store_in_place_nofault(to, static_cast<char>(0));
}

// The register loop: bytes up to the destination's 8-byte alignment,
// 64-byte blocks through four registers, 8-byte words, then bytes. `store`
// is the 8-byte store instruction. In: rdi destination, rsi source, rdx
// length. Out: rdx the bytes that remain after a fault (rdi and rsi where
// the faulting step began), or 0.
#define COPY_UNROLLED(store)                                                              \
	"	cmpq $8, %%rdx\n"                                                           \
	"	jb 20f\n"                                                                   \
	"	movl %%edi, %%ecx\n"                                                        \
	"	andl $7, %%ecx\n"                                                           \
	"	jz 10f\n"                                                                   \
	"	subl $8, %%ecx\n"                                                           \
	"	negl %%ecx\n"                                                               \
	"	subq %%rcx, %%rdx\n"                                                        \
	"1:	movb (%%rsi), %%al\n"                                                       \
	"2:	movb %%al, (%%rdi)\n"                                                       \
	"	incq %%rsi\n"                                                               \
	"	incq %%rdi\n"                                                               \
	"	decl %%ecx\n"                                                               \
	"	jnz 1b\n"                                                                   \
	"10:	movq %%rdx, %%rcx\n"                                                        \
	"	andl $63, %%edx\n"                                                          \
	"	shrq $6, %%rcx\n"                                                           \
	"	jz 17f\n"                                                                   \
	"3:	movq (%%rsi), %%r8\n"                                                       \
	"4:	movq 8(%%rsi), %%r9\n"                                                      \
	"5:	movq 16(%%rsi), %%r10\n"                                                    \
	"6:	movq 24(%%rsi), %%r11\n"                                                    \
	"7:	" store " %%r8, (%%rdi)\n"                                                  \
	"8:	" store " %%r9, 8(%%rdi)\n"                                                 \
	"9:	" store " %%r10, 16(%%rdi)\n"                                               \
	"11:	" store " %%r11, 24(%%rdi)\n"                                               \
	"12:	movq 32(%%rsi), %%r8\n"                                                     \
	"13:	movq 40(%%rsi), %%r9\n"                                                     \
	"14:	movq 48(%%rsi), %%r10\n"                                                    \
	"15:	movq 56(%%rsi), %%r11\n"                                                    \
	"16:	" store " %%r8, 32(%%rdi)\n"                                                \
	"21:	" store " %%r9, 40(%%rdi)\n"                                                \
	"22:	" store " %%r10, 48(%%rdi)\n"                                               \
	"23:	" store " %%r11, 56(%%rdi)\n"                                               \
	"	leaq 64(%%rsi), %%rsi\n"                                                    \
	"	leaq 64(%%rdi), %%rdi\n"                                                    \
	"	decq %%rcx\n"                                                               \
	"	jnz 3b\n"                                                                   \
	"17:	movq %%rdx, %%rcx\n"                                                        \
	"	andl $7, %%edx\n"                                                           \
	"	shrq $3, %%rcx\n"                                                           \
	"	jz 20f\n"                                                                   \
	"18:	movq (%%rsi), %%r8\n"                                                       \
	"19:	" store " %%r8, (%%rdi)\n"                                                  \
	"	leaq 8(%%rsi), %%rsi\n"                                                     \
	"	leaq 8(%%rdi), %%rdi\n"                                                     \
	"	decq %%rcx\n"                                                               \
	"	jnz 18b\n"                                                                  \
	"20:	movl %%edx, %%ecx\n"                                                        \
	"	testl %%ecx, %%ecx\n"                                                       \
	"	jz 29f\n"                                                                   \
	"24:	movb (%%rsi), %%al\n"                                                       \
	"25:	movb %%al, (%%rdi)\n"                                                       \
	"	incq %%rsi\n"                                                               \
	"	incq %%rdi\n"                                                               \
	"	decl %%ecx\n"                                                               \
	"	jnz 24b\n"                                                                  \
	"29:	xorl %%edx, %%edx\n"                                                        \
	"	jmp 40f\n"                                                                  \
	/* Alignment bytes: those left of it and the rest; exact. */                     \
	"30:	addq %%rcx, %%rdx\n"                                                        \
	"	jmp 38f\n"                                                                  \
	/* Blocks left and the rest. */                                                   \
	"31:	shlq $6, %%rcx\n"                                                           \
	"	addq %%rcx, %%rdx\n"                                                        \
	"	jmp 39f\n"                                                                  \
	/* Words left and the rest. */                                                    \
	"32:	leaq (%%rdx, %%rcx, 8), %%rdx\n"                                            \
	"	jmp 39f\n"                                                                  \
	/* Bytes left; exact. */                                                          \
	"33:	movq %%rcx, %%rdx\n"                                                        \
	"38:	movl $1, %%eax\n"                                                           \
	"	jmp 40f\n"                                                                  \
	"39:	xorl %%eax, %%eax\n"                                                        \
	"40:\n"                                                                             \
	EX_TABLE_ENTRY(1b, 30b) EX_TABLE_ENTRY(2b, 30b)                                         \
	EX_TABLE_ENTRY(3b, 31b) EX_TABLE_ENTRY(4b, 31b) EX_TABLE_ENTRY(5b, 31b)                   \
	EX_TABLE_ENTRY(6b, 31b) EX_TABLE_ENTRY(7b, 31b) EX_TABLE_ENTRY(8b, 31b)                   \
	EX_TABLE_ENTRY(9b, 31b) EX_TABLE_ENTRY(11b, 31b) EX_TABLE_ENTRY(12b, 31b)                 \
	EX_TABLE_ENTRY(13b, 31b) EX_TABLE_ENTRY(14b, 31b) EX_TABLE_ENTRY(15b, 31b)                \
	EX_TABLE_ENTRY(16b, 31b) EX_TABLE_ENTRY(21b, 31b) EX_TABLE_ENTRY(22b, 31b)                \
	EX_TABLE_ENTRY(23b, 31b)                                                              \
	EX_TABLE_ENTRY(18b, 32b) EX_TABLE_ENTRY(19b, 32b)                                       \
	EX_TABLE_ENTRY(24b, 33b) EX_TABLE_ENTRY(25b, 33b)

// *exact is set when the bytes left start with the one that faulted.
template <bool NonTemporal>
__always_inline unsigned long unrolled_body(void *&to, const void *&from, unsigned long len, bool *exact)
{
	unsigned long exact_step;
	if constexpr (NonTemporal) {
		asm volatile(COPY_UNROLLED("movnti")
			     : "+D"(to), "+S"(from), "+d"(len), "=&a"(exact_step)
			     :
			     : "rcx", "r8", "r9", "r10", "r11", "memory", "cc");
	} else {
		asm volatile(COPY_UNROLLED("movq")
			     : "+D"(to), "+S"(from), "+d"(len), "=&a"(exact_step)
			     :
			     : "rcx", "r8", "r9", "r10", "r11", "memory", "cc");
	}
	*exact = exact_step & 1;
	return len;
}

// The end of a copy that faulted with `left` bytes to go. Unless the
// count is already exact, the bytes are retried one at a time. Zeroes go
// only to kernel memory: the rest of a user buffer keeps what it held, and
// a store that just faulted is not tried again.
unsigned long finish_after_fault(void *to, const void *from, unsigned long left, bool exact)
{
	const unsigned long zerorest = reinterpret_cast<unsigned long>(to) >= USER_ADDR_LIMIT;
	auto *dst = static_cast<char *>(to);
	if (!exact)
		return copy_user_handle_tail(dst, static_cast<const char *>(from), left, zerorest);
	if (zerorest) {
		for (unsigned long i = 0; i < left; i++) {
			if (!zero_one_byte(dst + i))
				break;
		}
	}
	return left;
}

} // namespace

extern "C" {

unsigned long copy_user_handle_tail(char *to, const char *from, unsigned long len, unsigned long zerorest)
{
	unsigned long left = len;
	for (; left; left--, to++, from++) {
		if (!copy_one_byte(to, from))
			break;
	}
	if (zerorest) {
		for (unsigned long rest = left; rest; rest--) {
			if (!zero_one_byte(to + (left - rest)))
				break;
		}
	}
	return left;
}

unsigned long copy_user_generic_unrolled(void *to, const void *from, unsigned long len)
{
	UserAccessWindow open;
	bool exact;
	const unsigned long left = unrolled_body<false>(to, from, len, &exact);
	return left ? finish_after_fault(to, from, left, exact) : 0;
}
EXPORT_SYMBOL(copy_user_generic_unrolled);

unsigned long copy_user_generic_string(void *to, const void *from, unsigned long len)
{
	UserAccessWindow open;
	unsigned long left = len;
	unsigned long exact_step;
	// Bytes up to the destination's 8-byte alignment, 8-byte moves, the
	// rest as bytes.
	asm volatile("	cmpq $8, %%rdx\n"
		     "	jb 20f\n"
		     "	movl %%edi, %%ecx\n"
		     "	andl $7, %%ecx\n"
		     "	jz 10f\n"
		     "	subl $8, %%ecx\n"
		     "	negl %%ecx\n"
		     "	subq %%rcx, %%rdx\n"
		     "1:	movb (%%rsi), %%al\n"
		     "2:	movb %%al, (%%rdi)\n"
		     "	incq %%rsi\n"
		     "	incq %%rdi\n"
		     "	decl %%ecx\n"
		     "	jnz 1b\n"
		     "10:	movq %%rdx, %%rcx\n"
		     "	shrq $3, %%rcx\n"
		     "	andl $7, %%edx\n"
		     "3:	rep movsq\n"
		     "20:	movl %%edx, %%ecx\n"
		     "4:	rep movsb\n"
		     "	xorl %%edx, %%edx\n"
		     "	jmp 40f\n"
		     // Alignment bytes: those left of it and the rest; exact.
		     "30:	addq %%rcx, %%rdx\n"
		     "	jmp 38f\n"
		     // The word move: words left and the rest.
		     "31:	leaq (%%rdx, %%rcx, 8), %%rdx\n"
		     "	jmp 39f\n"
		     // The byte move: bytes left; exact.
		     "32:	movq %%rcx, %%rdx\n"
		     "38:	movl $1, %%eax\n"
		     "	jmp 40f\n"
		     "39:	xorl %%eax, %%eax\n"
		     "40:\n"
		     EX_TABLE_ENTRY(1b, 30b)
		     EX_TABLE_ENTRY(2b, 30b)
		     EX_TABLE_ENTRY(3b, 31b)
		     EX_TABLE_ENTRY(4b, 32b)
		     : "+D"(to), "+S"(from), "+d"(left), "=&a"(exact_step)
		     :
		     : "rcx", "memory", "cc");
	return left ? finish_after_fault(to, from, left, exact_step & 1) : 0;
}
EXPORT_SYMBOL(copy_user_generic_string);

unsigned long copy_user_enhanced_fast_string(void *to, const void *from, unsigned long len)
{
	UserAccessWindow open;
	unsigned long left = len;
	asm volatile("1:	rep movsb\n"
		     "2:\n"
		     EX_TABLE_ENTRY(1b, 2b)
		     : "+D"(to), "+S"(from), "+c"(left)
		     :
		     : "memory");
	// The byte move stops at the byte that faulted: the count is exact.
	return left ? finish_after_fault(to, from, left, true) : 0;
}
EXPORT_SYMBOL(copy_user_enhanced_fast_string);

// The store fence orders the non-temporal stores before anything after the
// copy, also when it ends in a fault.
unsigned long __copy_user_nocache(void *to, const void *from, unsigned long len)
{
	UserAccessWindow open;
	bool exact;
	const unsigned long left = unrolled_body<true>(to, from, len, &exact);
	asm volatile("sfence" ::: "memory");
	return left ? finish_after_fault(to, from, left, exact) : 0;
}
EXPORT_SYMBOL(__copy_user_nocache);

} // extern "C"
