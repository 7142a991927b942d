// Copies to and from user memory that survive faults: the range checks
// around the copy body the processor is best served by
// (arch/x86/lib/copy_user_64.cpp), whose count of bytes not copied is
// exact to the byte.
//
// copy_bytes_nofault moves whole 8-byte words, then the bytes left. A
// fault in the word move resumes at a byte move of all that is left from
// the word that faulted, which copies up to the very byte that cannot be
// loaded or stored; a fault in the byte move ends the copy with the count
// register holding the bytes not copied.
#include <asm/copy_user.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <varno/export.h>
#include <varno/extable.h>
#include <varno/preempt.h>
#include <varno/string.h>
#include <varno/uaccess.h>

// Also the copy behind probe_kernel_read() and probe_kernel_write(): a
// kernel address that is not mapped faults and is fixed up the same way.
unsigned long copy_bytes_nofault(void *to, const void *from, unsigned long n)
{
	unsigned long left = n / 8;
	asm volatile("1:	rep movsq\n"
		     "	movq %[rest], %%rcx\n"
		     "	jmp 3f\n"
		     "2:	leaq (%[rest], %%rcx, 8), %%rcx\n"
		     "3:	rep movsb\n"
		     "4:\n"
		     EX_TABLE_ENTRY(1b, 2b)
		     EX_TABLE_ENTRY(3b, 4b)
		     : "+c"(left), "+D"(to), "+S"(from)
		     : [rest] "r"(n % 8)
		     : "memory");
	return left;
}

static_assert(USER_ADDR_LIMIT == TI_USER_ADDR_LIMIT);

extern "C" {

// No range check and no zero fill: for callers that checked the range and
// want the exact count (the user string routines).
unsigned long __copy_from_user(void *to, const void __user *from, unsigned long n)
{
	return copy_user_generic(to, from, n);
}

// A copy from user memory never leaves stale kernel bytes behind what it
// copied: a rejected range clears the whole destination, a fault the rest.
unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n)
{
	if (!access_ok(from, n)) {
		memset(to, 0, n);
		return n;
	}
	unsigned long left = copy_user_generic(to, from, n);
	if (left)
		memset(static_cast<char *>(to) + (n - left), 0, left);
	return left;
}
EXPORT_SYMBOL(_copy_from_user);

unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n)
{
	if (!access_ok(to, n))
		return n;
	return copy_user_generic(to, from, n);
}
EXPORT_SYMBOL(_copy_to_user);

unsigned long copy_in_user(void __user *to, const void __user *from, unsigned long n)
{
	if (!access_ok(to, n) || !access_ok(from, n))
		return n;
	return copy_user_generic(to, from, n);
}
EXPORT_SYMBOL(copy_in_user);

// Zero-fills user memory with 8-byte stores, then single bytes, fixed up
// as the copies are; the bytes not cleared.
unsigned long __clear_user(void __user *addr, unsigned long size)
{
	UserAccessWindow open;
	unsigned long left = size / 8;
	asm volatile("1:	rep stosq\n"
		     "	movq %[rest], %%rcx\n"
		     "	jmp 3f\n"
		     "2:	leaq (%[rest], %%rcx, 8), %%rcx\n"
		     "3:	rep stosb\n"
		     "4:\n"
		     EX_TABLE_ENTRY(1b, 2b)
		     EX_TABLE_ENTRY(3b, 4b)
		     : "+c"(left), "+D"(addr)
		     : "a"(0UL), [rest] "r"(size % 8)
		     : "memory");
	return left;
}
EXPORT_SYMBOL(__clear_user);

unsigned long clear_user(void __user *to, unsigned long n)
{
	if (!access_ok(to, n))
		return n;
	return __clear_user(to, n);
}
EXPORT_SYMBOL(clear_user);

// For any context, NMI included: page faults are not served (the fault
// handler sees the raised preemption count and only applies fix-ups).
unsigned long copy_from_user_nmi(void *to, const void __user *from, unsigned long n)
{
	unsigned long start = reinterpret_cast<unsigned long>(from);
	if (start >= USER_ADDR_LIMIT || n > USER_ADDR_LIMIT - start)
		return n;
	preempt_disable();
	unsigned long left = copy_user_generic(to, from, n);
	preempt_enable_no_resched();
	return left;
}
EXPORT_SYMBOL(copy_from_user_nmi);

} // extern "C"
