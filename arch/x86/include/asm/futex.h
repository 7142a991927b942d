// Atomic operations on a user futex word. A fault does not sleep: the
// exception table resumes after the instruction with -EFAULT, so these may
// run under a spinlock; the caller resolves the fault and retries.
#pragma once

#include <asm/alternative.h>
#include <asm/uaccess.h>
#include <varno/errno.h>
#include <varno/types.h>
#include <varno/uaccess.h>

// Compare-and-exchange: *uval gets the word's previous value; 0 or
// -EFAULT.
static inline int futex_atomic_cmpxchg_inatomic(u32 *uval, u32 __user *uaddr, u32 oldval,
						u32 newval)
{
	if (!access_ok(uaddr, sizeof(u32)))
		return -EFAULT;
	int ret = 0;
	UserAccessWindow window;
	asm volatile("1:	" SMP_LOCK "cmpxchgl %3, %2\n"
		     "2:\n"
		     "	.pushsection .fixup, \"ax\"\n"
		     "3:	movl %4, %0\n"
		     "	jmp 2b\n"
		     "	.popsection\n"
		     "	.pushsection __ex_table, \"a\"\n"
		     "	.balign 4\n"
		     "	.long 1b - .\n"
		     "	.long 3b - .\n"
		     "	.popsection\n"
		     : "+r"(ret), "+a"(oldval), "+m"(*uaddr)
		     : "r"(newval), "i"(-EFAULT)
		     : "memory");
	*uval = oldval;
	return ret;
}

// Exchange or add: *oldval gets the word's previous value; 0 or -EFAULT.
static inline int futex_atomic_xchg_inatomic(bool add, u32 __user *uaddr, u32 arg, u32 *oldval)
{
	if (!access_ok(uaddr, sizeof(u32)))
		return -EFAULT;
	int ret = 0;
	UserAccessWindow window;
	if (add)
		asm volatile("1:	" SMP_LOCK "xaddl %1, %2\n"
			     "2:\n"
			     "	.pushsection .fixup, \"ax\"\n"
			     "3:	movl %3, %0\n"
			     "	jmp 2b\n"
			     "	.popsection\n"
			     "	.pushsection __ex_table, \"a\"\n"
			     "	.balign 4\n"
			     "	.long 1b - .\n"
			     "	.long 3b - .\n"
			     "	.popsection\n"
			     : "+r"(ret), "+r"(arg), "+m"(*uaddr)
			     : "i"(-EFAULT)
			     : "memory");
	else
		asm volatile("1:	xchgl %1, %2\n"
			     "2:\n"
			     "	.pushsection .fixup, \"ax\"\n"
			     "3:	movl %3, %0\n"
			     "	jmp 2b\n"
			     "	.popsection\n"
			     "	.pushsection __ex_table, \"a\"\n"
			     "	.balign 4\n"
			     "	.long 1b - .\n"
			     "	.long 3b - .\n"
			     "	.popsection\n"
			     : "+r"(ret), "+r"(arg), "+m"(*uaddr)
			     : "i"(-EFAULT)
			     : "memory");
	*oldval = arg;
	return ret;
}

// A plain read of the word; 0 or -EFAULT.
static inline int futex_read_inatomic(u32 *dest, const u32 __user *uaddr)
{
	if (!access_ok(uaddr, sizeof(u32)))
		return -EFAULT;
	int ret = 0;
	u32 val = 0;
	UserAccessWindow window;
	asm volatile("1:	movl %2, %1\n"
		     "2:\n"
		     "	.pushsection .fixup, \"ax\"\n"
		     "3:	movl %3, %0\n"
		     "	jmp 2b\n"
		     "	.popsection\n"
		     "	.pushsection __ex_table, \"a\"\n"
		     "	.balign 4\n"
		     "	.long 1b - .\n"
		     "	.long 3b - .\n"
		     "	.popsection\n"
		     : "+r"(ret), "+r"(val)
		     : "m"(*uaddr), "i"(-EFAULT)
		     : "memory");
	*dest = val;
	return ret;
}
