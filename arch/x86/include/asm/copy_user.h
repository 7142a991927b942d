// The copy bodies of the user copies and the call that reaches the best
// one: the start-up patcher turns the call to the register loop into one
// to the string-move form on processors with fast 8-byte string moves
// (rep_good), and into one to the single byte string move on those with
// enhanced string moves (ERMS); that record comes second, so ERMS wins
// when both are present.
#pragma once

#include <asm/cpufeature.h>
#include <varno/compiler.h>
#include <varno/types.h>

extern "C" {
// Each: destination, source, length; the bytes not copied. The range has
// been checked; user memory is opened and closed inside.
unsigned long copy_user_generic_unrolled(void *to, const void *from, unsigned long len);
unsigned long copy_user_generic_string(void *to, const void *from, unsigned long len);
unsigned long copy_user_enhanced_fast_string(void *to, const void *from, unsigned long len);
// As the register loop, with the 8-byte stores bypassing the cache and a
// store fence at the end.
unsigned long __copy_user_nocache(void *to, const void *from, unsigned long len);
// The fault fix-up of every body: retries the remaining bytes one at a
// time up to the first that faults, then (zerorest) zero-fills the rest of
// the destination; the bytes not copied.
unsigned long copy_user_handle_tail(char *to, const char *from, unsigned long len, unsigned long zerorest);
}

static __always_inline unsigned long copy_user_generic(void *to, const void *from, unsigned long len)
{
	unsigned long ret;
	unsigned long n = len;
	asm volatile("661:	call copy_user_generic_unrolled\n"
		     "662:\n"
		     ".pushsection .altinstructions, \"a\"\n"
		     " .long 661b - .\n"
		     " .long 663f - .\n"
		     " .word %c[rep_good]\n"
		     " .byte 662b - 661b\n"
		     " .byte 664f - 663f\n"
		     " .long 661b - .\n"
		     " .long 665f - .\n"
		     " .word %c[erms]\n"
		     " .byte 662b - 661b\n"
		     " .byte 666f - 665f\n"
		     ".popsection\n"
		     ".pushsection .altinstr_replacement, \"ax\"\n"
		     "663:	call copy_user_generic_string\n"
		     "664:\n"
		     "665:	call copy_user_enhanced_fast_string\n"
		     "666:\n"
		     ".popsection\n"
		     : "=a"(ret), "+D"(to), "+S"(from), "+d"(n)
		     : [rep_good] "i"(X86_FEATURE_REP_GOOD), [erms] "i"(X86_FEATURE_ERMS)
		     : "rcx", "r8", "r9", "r10", "r11", "memory", "cc");
	return ret;
}
