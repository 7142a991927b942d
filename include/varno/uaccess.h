// Copies between kernel memory and user memory.
//
// A user pointer is only ever passed to these routines, never dereferenced:
// the range is checked against the address limit first, and a fault on a
// user page ends the copy through the exception table instead of oopsing.
#pragma once

#include <varno/compiler.h>
#include <varno/errno.h>
#include <varno/types.h>

// The first address user accesses may not reach: the top of the 64-bit
// user address space.
constexpr unsigned long USER_ADDR_LIMIT = 0x00007ffffffff000UL;

// The address limit that lets user-access routines reach kernel memory
// too, for kernel code that passes its own buffers through them.
constexpr unsigned long KERNEL_ADDR_LIMIT = ~0UL;

#ifdef VARNO_HOST_TEST
static inline unsigned long user_addr_max()
{
	return USER_ADDR_LIMIT;
}
#else
#include <asm/thread_info.h>

// The current task's address limit: user accesses must end at or below it.
static inline unsigned long user_addr_max()
{
	return current_thread_info()->addr_limit;
}

// Widen (KERNEL_ADDR_LIMIT) or restore the limit around a kernel buffer
// passed through the user-access routines; get_fs() gives the one to
// restore.
static inline unsigned long get_fs()
{
	return current_thread_info()->addr_limit;
}

static inline void set_fs(unsigned long limit)
{
	current_thread_info()->addr_limit = limit;
}

// Widens the address limit to KERNEL_ADDR_LIMIT for a scope, so that kernel
// buffers pass through calls that take user pointers; the old limit comes
// back when the scope ends.
class KernelAddrLimitGuard {
public:
	[[nodiscard]] KernelAddrLimitGuard() : old_(get_fs()) { set_fs(KERNEL_ADDR_LIMIT); }
	~KernelAddrLimitGuard()
	{
		if (restore_)
			set_fs(old_);
	}
	// The scope has set the limit that must stand after it (an exec that
	// succeeded gave the new program the user limit): nothing comes back.
	void disown() { restore_ = false; }
	KernelAddrLimitGuard(const KernelAddrLimitGuard &) = delete;
	KernelAddrLimitGuard &operator=(const KernelAddrLimitGuard &) = delete;

private:
	unsigned long old_;
	bool restore_ = true;
};

// Runs a native call on kernel records, with the address limit widened
// for that call alone.
template <typename Call>
long call_on_kernel_record(Call call)
{
	KernelAddrLimitGuard wide;
	return call();
}
#endif

// Whether [addr, addr + size) lies wholly below the address limit (and
// does not wrap).
static inline bool access_ok(const void __user *addr, unsigned long size)
{
	unsigned long limit = user_addr_max();
	unsigned long start = reinterpret_cast<unsigned long>(addr);
	return size <= limit && start <= limit - size;
}

// Word and byte moves listed in the exception table: a fault on either
// side ends the copy at the first byte that cannot be moved. Returns the
// bytes not copied. Shared by the user copies and the kernel probes so
// there is a single fix-up site to get right.
unsigned long copy_bytes_nofault(void *to, const void *from, unsigned long n);

extern "C" {
// Copy kernel memory that may not be mapped: 0, or -EFAULT (the
// destination then unchanged past the fault).
long probe_kernel_read(void *dst, const void *src, size_t size);
long __probe_kernel_read(void *dst, const void *src, size_t size);
long probe_kernel_write(void *dst, const void *src, size_t size);

// Both return the number of bytes not copied: 0 on success. A copy from
// user memory zero-fills what it could not read.
[[nodiscard]] unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n);
[[nodiscard]] unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n);
[[nodiscard]] unsigned long __copy_from_user(void *to, const void __user *from, unsigned long n);
[[nodiscard]] unsigned long copy_in_user(void __user *to, const void __user *from, unsigned long n);
// Zero-fill user memory: the bytes not cleared.
[[nodiscard]] unsigned long clear_user(void __user *to, unsigned long n);
[[nodiscard]] unsigned long __clear_user(void __user *to, unsigned long n);
// Usable in any context: never sleeps to bring a page in.
unsigned long copy_from_user_nmi(void *to, const void __user *from, unsigned long n);

// User strings: see lib/strncpy_from_user.cpp and lib/strnlen_user.cpp.
[[nodiscard]] long strncpy_from_user(char *dst, const char __user *src, long count);
[[nodiscard]] long strnlen_user(const char __user *src, long count);
long strlen_user(const char __user *src);
}

#ifndef VARNO_HOST_TEST
// Reports a copy_from_user() bigger than its destination (lib/usercopy.cpp).
extern "C" void copy_from_user_overflow(void);

#include <asm/uaccess.h>

template <unsigned long Size>
struct user_value_word;
template <>
struct user_value_word<1> {
	using type = u8;
};
template <>
struct user_value_word<4> {
	using type = u32;
};
template <>
struct user_value_word<8> {
	using type = u64;
};

// A copy of a value of 1, 4 or 8 bytes that lies in one page and passes
// the range check is one move of it (the copies' most common kind: single
// values, vector entries, signal masks); anything else goes to the copy
// body. Each answers whether it did the copy and, if so, whether it
// faulted. A fault inside one page reaches no byte, so the result is the
// copy body's: nothing written, or a destination read as zero.
template <unsigned long Size>
static __always_inline bool read_user_value(void *to, const void __user *from, bool *faulted)
{
	if (unlikely(!access_ok(from, Size) || !user_value_in_one_page<Size>(from)))
		return false;
	typename user_value_word<Size>::type w;
	*faulted = !user_value_load(&w, from);
	__builtin_memcpy(to, &w, Size);
	return true;
}

template <unsigned long Size>
static __always_inline bool write_user_value(void __user *to, const void *from, bool *faulted)
{
	if (unlikely(!access_ok(to, Size) || !user_value_in_one_page<Size>(to)))
		return false;
	typename user_value_word<Size>::type w;
	__builtin_memcpy(&w, from, Size);
	*faulted = !user_value_store(to, w);
	return true;
}
#endif

// Always inlined, so that the size of the destination is known where the
// caller's is: a copy bigger than a destination of known size would write
// past it, and is refused whole (the destination cleared, every byte
// reported not copied) after a warning.
[[nodiscard]] static __always_inline unsigned long copy_from_user(void *to, const void __user *from,
								  unsigned long n)
{
#ifndef VARNO_HOST_TEST
	const unsigned long room = __builtin_object_size(to, 0);
	if (unlikely(room != ~0UL && room < n)) {
		copy_from_user_overflow();
		__builtin_memset(to, 0, room);
		return n;
	}
	if (__builtin_constant_p(n)) {
		bool faulted;
		if ((n == 1 && read_user_value<1>(to, from, &faulted)) ||
		    (n == 4 && read_user_value<4>(to, from, &faulted)) ||
		    (n == 8 && read_user_value<8>(to, from, &faulted)))
			return faulted ? n : 0;
	}
#endif
	return _copy_from_user(to, from, n);
}

[[nodiscard]] static __always_inline unsigned long copy_to_user(void __user *to, const void *from,
								unsigned long n)
{
#ifndef VARNO_HOST_TEST
	if (__builtin_constant_p(n)) {
		bool faulted;
		if ((n == 1 && write_user_value<1>(to, from, &faulted)) ||
		    (n == 4 && write_user_value<4>(to, from, &faulted)) ||
		    (n == 8 && write_user_value<8>(to, from, &faulted)))
			return faulted ? n : 0;
	}
#endif
	return _copy_to_user(to, from, n);
}

// Reads or writes one value of user memory: 0, or -EFAULT when the
// address is refused or faults.
template <typename T>
static inline int get_user(T &x, const T __user *ptr)
{
	return copy_from_user(&x, ptr, sizeof(T)) ? -EFAULT : 0;
}

template <typename T>
static inline int put_user(const T &x, T __user *ptr)
{
	return copy_to_user(ptr, &x, sizeof(T)) ? -EFAULT : 0;
}
