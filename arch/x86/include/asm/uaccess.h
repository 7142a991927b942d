// Opening and closing user memory to kernel accesses.
//
// With supervisor-mode access prevention (SMAP) the processor faults on any
// kernel access to a user page unless the access flag is set: every user
// access is bracketed by stac and clac. Without SMAP the two are skipped
// (the instructions do not exist there).
#pragma once

#ifndef VARNO_HOST_TEST
#include <asm/cpufeature.h>
#endif

static __always_inline bool uaccess_needs_stac()
{
#ifdef VARNO_HOST_TEST
	// Host tests run the copies on ordinary memory.
	return false;
#else
	return boot_cpu_has(X86_FEATURE_SMAP);
#endif
}

static __always_inline void stac()
{
	if (uaccess_needs_stac())
		asm volatile("stac" ::: "memory");
}

static __always_inline void clac()
{
	if (uaccess_needs_stac())
		asm volatile("clac" ::: "memory");
}

// User memory stays open for the guard's lifetime (one scope of user
// accesses, never across a call that may sleep or schedule).
class UserAccessWindow {
public:
	[[nodiscard]] UserAccessWindow() : open_(uaccess_needs_stac())
	{
		if (open_)
			asm volatile("stac" ::: "memory");
	}
	~UserAccessWindow()
	{
		if (open_)
			asm volatile("clac" ::: "memory");
	}
	UserAccessWindow(const UserAccessWindow &) = delete;
	UserAccessWindow &operator=(const UserAccessWindow &) = delete;

private:
	bool open_;
};
