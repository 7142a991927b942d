// One load or one store of memory that may not be mapped (kernel memory,
// or user memory inside a user-access window), done in place: false when
// the access faults (the exception table skips it). For
// a few bytes known to lie in one page, where the copy body behind
// probe_kernel_read() and probe_kernel_write() costs more than the access
// itself; a page either lets every byte of such an access through or none.
#pragma once

#include <varno/compiler.h>
#include <varno/extable.h>
#include <varno/types.h>

// The load itself, for kernel or open user memory alike: one mov of the
// register's size, whose fault the fix-up turns into false.
template <typename T>
__always_inline bool load_in_place_nofault(T *out, const void *src)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 4 || sizeof(T) == 8);
	int faulted = 1;
	T v = 0;
	asm volatile("1:	mov (%[src]), %[v]\n"
		     "	xorl %[faulted], %[faulted]\n"
		     "2:\n"
		     EX_TABLE_ENTRY(1b, 2b)
		     : [faulted] "+r"(faulted), [v] "+q"(v)
		     : [src] "r"(src)
		     : "memory");
	*out = v;
	return !faulted;
}

// The kernel-memory forms: the fix-up jumps straight to the false answer,
// so a caller that branches on it pays for no flag. (The outputs of an
// asm goto are undefined on the jump, which the false answer never reads.)
template <typename T>
__always_inline bool kernel_load_nofault(T *out, const void *src)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 4);
	T v;
	asm volatile goto("1:	mov (%[src]), %[v]\n"
			  EX_TABLE_ENTRY(1b, %l[faulted])
			  : [v] "=q"(v)
			  : [src] "r"(src)
			  : "memory"
			  : faulted);
	*out = v;
	return true;
faulted:
	return false;
}

// The store itself, for kernel or open user memory alike.
template <typename T>
__always_inline bool store_in_place_nofault(void *dst, T v)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 4 || sizeof(T) == 8);
	int faulted = 1;
	asm volatile("1:	mov %[v], (%[dst])\n"
		     "	xorl %[faulted], %[faulted]\n"
		     "2:\n"
		     EX_TABLE_ENTRY(1b, 2b)
		     : [faulted] "+r"(faulted)
		     : [v] "q"(v), [dst] "r"(dst)
		     : "memory");
	return !faulted;
}

template <typename T>
__always_inline bool kernel_store_nofault(void *dst, T v)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 4);
	asm volatile goto("1:	mov %[v], (%[dst])\n"
			  EX_TABLE_ENTRY(1b, %l[faulted])
			  :
			  : [v] "q"(v), [dst] "r"(dst)
			  : "memory"
			  : faulted);
	return true;
faulted:
	return false;
}
