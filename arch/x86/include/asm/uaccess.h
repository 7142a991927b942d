// Opening and closing user memory to kernel accesses.
//
// With supervisor-mode access prevention (SMAP) the processor faults on any
// kernel access to a user page unless the access flag is set: every user
// access is bracketed by stac and clac. Each is an alternative over a
// 3-byte NOP, written in once the processor is known to have SMAP (the
// instructions do not exist without it).
#pragma once

#ifndef VARNO_HOST_TEST
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#endif
#include <asm/nofault.h>
#include <asm/page.h>
#include <varno/extable.h>

static __always_inline void stac()
{
#ifndef VARNO_HOST_TEST
	// Host tests run the copies on ordinary memory.
	asm volatile(ALTERNATIVE(".byte 0x0f, 0x1f, 0x00", ".byte 0x0f, 0x01, 0xcb", "%c[feature]")
		     :
		     : [feature] "i"(X86_FEATURE_SMAP)
		     : "memory");
#endif
}

static __always_inline void clac()
{
#ifndef VARNO_HOST_TEST
	asm volatile(ALTERNATIVE(".byte 0x0f, 0x1f, 0x00", ".byte 0x0f, 0x01, 0xca", "%c[feature]")
		     :
		     : [feature] "i"(X86_FEATURE_SMAP)
		     : "memory");
#endif
}

// User memory stays open for the guard's lifetime (one scope of user
// accesses, never across a call that may sleep or schedule).
class UserAccessWindow {
public:
	[[nodiscard]] UserAccessWindow() { stac(); }
	~UserAccessWindow() { clac(); }
	UserAccessWindow(const UserAccessWindow &) = delete;
	UserAccessWindow &operator=(const UserAccessWindow &) = delete;
};

// One word or one byte of user memory, loaded in place rather than through
// a copy body: false when the load faults (the fix-up skips the clearing
// of faulted). User memory must be open (a UserAccessWindow). The
// register's size gives the load's.
template <typename T>
__always_inline bool user_load_in_place(T *out, const char __user *src)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 8);
	return load_in_place_nofault(out, static_cast<const void *>(src));
}

// One value of 1, 4 or 8 bytes moved between a kernel variable and memory
// reached through the user-access routines, by one instruction with user
// memory open around it: false when it faults. The caller has checked the
// range.
template <unsigned long Size>
__always_inline bool user_value_in_one_page(const void __user *p)
{
	return (reinterpret_cast<unsigned long>(p) & (PAGE_SIZE - 1)) <= PAGE_SIZE - Size;
}

template <typename W>
__always_inline bool user_value_load(W *out, const void __user *src)
{
	UserAccessWindow open;
	return load_in_place_nofault(out, static_cast<const void *>(src));
}

template <typename W>
__always_inline bool user_value_store(void __user *dst, W v)
{
	UserAccessWindow open;
	return store_in_place_nofault(static_cast<void *>(dst), v);
}
