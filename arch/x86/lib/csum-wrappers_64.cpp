// Checksums while copying: kernel to kernel, from and to user memory. The copies go through the fault-tolerant
// byte mover, so a fault ends the copy at the first byte that cannot be
// moved; the sum then covers what was copied.
#include <asm/checksum.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

// Copies len bytes and sums what arrived; the bytes not copied.
unsigned long copy_and_sum(const void *src, void *dst, unsigned long len, __wsum *sum)
{
	unsigned long left = copy_bytes_nofault(dst, src, len);
	*sum = csum_partial(dst, static_cast<int>(len - left), *sum);
	return left;
}

} // namespace

// The generic routine: a fault on the source side stores -EFAULT through
// src_err_ptr, one on the destination side through dst_err_ptr (either may
// be NULL); the sum so far is returned.
extern "C" __wsum csum_partial_copy_generic(const void *src, void *dst, int len, __wsum sum, int *src_err_ptr,
					    int *dst_err_ptr)
{
	if (len <= 0)
		return sum;
	unsigned long n = static_cast<unsigned long>(len);
	unsigned long left = copy_bytes_nofault(dst, src, n);
	if (left) {
		// Find which side faulted: a source that reads where the copy
		// stopped was readable, so the store failed.
		char probe;
		bool source_fault = __probe_kernel_read(&probe, static_cast<const char *>(src) + (n - left), 1) != 0;
		int *err = source_fault ? src_err_ptr : dst_err_ptr;
		if (err)
			*err = -EFAULT;
		if (source_fault)
			return csum_partial(dst, static_cast<int>(n - left), sum);
		return csum_partial(src, static_cast<int>(n - left), sum);
	}
	return csum_partial(dst, len, sum);
}

extern "C" __wsum csum_partial_copy_nocheck(const void *src, void *dst, int len, __wsum sum)
{
	return csum_partial_copy_generic(src, dst, len, sum, nullptr, nullptr);
}
EXPORT_SYMBOL(csum_partial_copy_nocheck);

extern "C" __wsum csum_partial_copy_from_user(const void __user *src, void *dst, int len, __wsum isum, int *errp)
{
	might_sleep();
	*errp = 0;
	if (len <= 0)
		return isum;
	unsigned long n = static_cast<unsigned long>(len);
	if (!access_ok(src, n)) {
		*errp = -EFAULT;
		memset(dst, 0, n);
		return isum;
	}
	__wsum sum = isum;
	unsigned long left = copy_and_sum(src, dst, n, &sum);
	if (left) {
		*errp = -EFAULT;
		memset(static_cast<char *>(dst) + (n - left), 0, left);
	}
	return sum;
}
EXPORT_SYMBOL(csum_partial_copy_from_user);

extern "C" __wsum csum_partial_copy_to_user(const void *src, void __user *dst, int len, __wsum isum, int *errp)
{
	might_sleep();
	if (len <= 0) {
		*errp = 0;
		return isum;
	}
	unsigned long n = static_cast<unsigned long>(len);
	if (!access_ok(dst, n)) {
		*errp = -EFAULT;
		return 0;
	}
	*errp = 0;
	unsigned long left = copy_bytes_nofault(dst, src, n);
	if (left)
		*errp = -EFAULT;
	return csum_partial(src, static_cast<int>(n - left), isum);
}
EXPORT_SYMBOL(csum_partial_copy_to_user);
