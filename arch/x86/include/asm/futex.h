// Atomic operations on a user futex word. A fault does not sleep: the
// exception table resumes after the instruction with -EFAULT, so these may
// run under a spinlock; the caller resolves the fault and retries.
#pragma once

#include <asm/alternative.h>
#include <asm/uaccess.h>
#include <varno/errno.h>
#include <varno/extable.h>
#include <varno/types.h>
#include <varno/uaccess.h>

// What follows each access below: a fault at label 1 sets `ret` to -EFAULT
// and resumes after the instruction.
#define FUTEX_ON_FAULT                                                                             \
	"2:\n"                                                                                     \
	"	.pushsection .fixup, \"ax\"\n"                                                     \
	"3:	movl %[fault], %[ret]\n"                                                           \
	"	jmp 2b\n"                                                                          \
	"	.popsection\n" EX_TABLE_ENTRY(1b, 3b)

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
		     FUTEX_ON_FAULT
		     : [ret] "+r"(ret), "+a"(oldval), "+m"(*uaddr)
		     : "r"(newval), [fault] "i"(-EFAULT)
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
			     FUTEX_ON_FAULT
			     : [ret] "+r"(ret), "+r"(arg), "+m"(*uaddr)
			     : [fault] "i"(-EFAULT)
			     : "memory");
	else
		asm volatile("1:	xchgl %1, %2\n"
			     FUTEX_ON_FAULT
			     : [ret] "+r"(ret), "+r"(arg), "+m"(*uaddr)
			     : [fault] "i"(-EFAULT)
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
		     FUTEX_ON_FAULT
		     : [ret] "+r"(ret), "+r"(val)
		     : "m"(*uaddr), [fault] "i"(-EFAULT)
		     : "memory");
	*dest = val;
	return ret;
}
