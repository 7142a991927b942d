// Compiler attributes and access helpers used all over the kernel.
#pragma once

// The C++ library's configuration header defines some of these names too;
// take it first so ours are the ones in force.
#include <cstddef>

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#undef __always_inline
#define __always_inline inline __attribute__((always_inline))
#define noinline __attribute__((noinline))
#define __noreturn __attribute__((noreturn))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __scanf(a, b) __attribute__((format(scanf, a, b)))
#define __section(s) __attribute__((section(s)))
#define __used __attribute__((used))
#define __maybe_unused __attribute__((unused))
#define __aligned(n) __attribute__((aligned(n)))
#define __packed __attribute__((packed))
#define __weak __attribute__((weak))
#define __cold __attribute__((cold))
#define __visible __attribute__((externally_visible))
#define notrace __attribute__((no_instrument_function))
// Marks a pointer into user memory. It changes nothing in the code made;
// it tells the reader, and a checker, that the pointer may only be copied
// through.
#define __user

// Keeps the compiler from caching memory values across this point.
static __always_inline void barrier() { asm volatile("" ::: "memory"); }

// Single, untorn accesses to a value another processor or an interrupt may change.
template <typename T>
static __always_inline T READ_ONCE(const T &x)
{
	return *static_cast<const volatile T *>(&x);
}

template <typename T, typename V>
static __always_inline void WRITE_ONCE(T &x, V v)
{
	*static_cast<volatile T *>(&x) = static_cast<T>(v);
}
