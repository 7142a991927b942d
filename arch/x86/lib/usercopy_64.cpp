// Byte copies to and from user memory that survive faults.
//
// The copy is one "rep movsb" listed in the exception table: a fault on
// either side resumes after it with the count register holding the bytes
// not yet copied, which is the result.
#include <varno/export.h>
#include <varno/uaccess.h>

// Also the copy behind probe_kernel_read() and probe_kernel_write(): a
// kernel address that is not mapped faults and is fixed up the same way.
unsigned long copy_bytes_nofault(void *to, const void *from, unsigned long n)
{
	asm volatile("1:	rep movsb\n"
		     "2:\n"
		     "	.pushsection __ex_table, \"a\"\n"
		     "	.balign 4\n"
		     "	.long 1b - .\n"
		     "	.long 2b - .\n"
		     "	.popsection\n"
		     : "+c"(n), "+D"(to), "+S"(from)
		     :
		     : "memory");
	return n;
}

extern "C" unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n)
{
	if (!access_ok(from, n))
		return n;
	return copy_bytes_nofault(to, from, n);
}
EXPORT_SYMBOL(_copy_from_user);

extern "C" unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n)
{
	if (!access_ok(to, n))
		return n;
	return copy_bytes_nofault(to, from, n);
}
EXPORT_SYMBOL(_copy_to_user);
