// Access to kernel memory that may not be mapped: a fault ends the copy
// through the exception table instead of oopsing.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/preempt.h>
#include <varno/uaccess.h>

extern "C" {

// The copy runs with faults not serviced (the fault handler gives up in
// atomic context), so a probe never sleeps in the fault path and a user
// address that is not mapped yet fails instead of being filled in. The
// address limit does not apply to this copy: the fix-up is all it needs.
long __probe_kernel_read(void *dst, const void *src, size_t size)
{
	PreemptDisableGuard no_faults;
	return copy_bytes_nofault(dst, src, size) ? -EFAULT : 0;
}

long probe_kernel_read(void *dst, const void *src, size_t size)
{
	return __probe_kernel_read(dst, src, size);
}
EXPORT_SYMBOL_GPL(probe_kernel_read);

long probe_kernel_write(void *dst, const void *src, size_t size)
{
	PreemptDisableGuard no_faults;
	return copy_bytes_nofault(dst, src, size) ? -EFAULT : 0;
}
EXPORT_SYMBOL_GPL(probe_kernel_write);

} // extern "C"
