// A kernel buffer owned by one scope: a copy of a user string or payload,
// or memory handed in, freed on every path out.
#pragma once

#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/slab.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>

class KernelBuffer {
public:
	KernelBuffer() = default;
	// Takes memory from kmalloc or vmalloc (or none).
	explicit KernelBuffer(void *p) : data_(static_cast<char *>(p)) {}
	~KernelBuffer() { kvfree(data_); }
	KernelBuffer(const KernelBuffer &) = delete;
	KernelBuffer &operator=(const KernelBuffer &) = delete;
	char *get() const { return data_; }
	unsigned char *bytes() const { return reinterpret_cast<unsigned char *>(data_); }

	// A string of at most max - 1 characters: its length, -ENOMEM,
	// -EFAULT or -EINVAL when it does not fit.
	int copy_string(const char __user *src, size_t max)
	{
		data_ = static_cast<char *>(kmalloc(max, GFP_KERNEL));
		if (!data_)
			return -ENOMEM;
		long n = strncpy_from_user(data_, src, static_cast<long>(max));
		if (n < 0)
			return static_cast<int>(n);
		if (static_cast<size_t>(n) >= max)
			return -EINVAL;
		return static_cast<int>(n);
	}
	// len bytes, from vmalloc when kmalloc has no room: 0, -ENOMEM or
	// -EFAULT.
	int copy_payload(const void __user *src, size_t len, gfp_t gfp = GFP_KERNEL)
	{
		data_ = static_cast<char *>(kmalloc(len ? len : 1, gfp));
		if (!data_ && len > 4096)
			data_ = static_cast<char *>(vmalloc(len));
		if (!data_)
			return -ENOMEM;
		if (copy_from_user(data_, src, len) != 0)
			return -EFAULT;
		return 0;
	}

private:
	char *data_ = nullptr;
};
