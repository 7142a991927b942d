// This processor's per-CPU area, reached through the GS base.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

// Accesses through the GS base; single instructions, so they need no
// protection against interrupts on this processor.
template <typename T>
static __always_inline T this_cpu_read_impl(const T &var)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
	T ret;
	if constexpr (sizeof(T) == 1)
		asm volatile("movb %%gs:%c1, %0" : "=q"(ret) : "i"(&var));
	else if constexpr (sizeof(T) == 2)
		asm volatile("movw %%gs:%c1, %0" : "=r"(ret) : "i"(&var));
	else if constexpr (sizeof(T) == 4)
		asm volatile("movl %%gs:%c1, %0" : "=r"(ret) : "i"(&var));
	else
		asm volatile("movq %%gs:%c1, %0" : "=r"(ret) : "i"(&var));
	return ret;
}

// A non-negative 32-bit per-CPU value widened for use as an index: the
// 32-bit load clears the upper half of the register itself, where an int
// read would be sign-extended again before it indexes anything.
static __always_inline unsigned long this_cpu_read_index(const int &var)
{
	unsigned long ret;
	asm volatile("movl %%gs:%c1, %k0" : "=r"(ret) : "i"(&var));
	return ret;
}

template <typename T, typename V>
static __always_inline void this_cpu_write_impl(T &var, V value)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
	T v = static_cast<T>(value);
	if constexpr (sizeof(T) == 1)
		asm volatile("movb %1, %%gs:%c0" : : "i"(&var), "qi"(v) : "memory");
	else if constexpr (sizeof(T) == 2)
		asm volatile("movw %1, %%gs:%c0" : : "i"(&var), "ri"(v) : "memory");
	else if constexpr (sizeof(T) == 4)
		asm volatile("movl %1, %%gs:%c0" : : "i"(&var), "ri"(v) : "memory");
	else
		asm volatile("movq %1, %%gs:%c0" : : "i"(&var), "r"(v) : "memory");
}

// Adds to a word in one instruction, so that an interrupt on this
// processor sees the sum before or after, never half-done.
template <typename T>
	requires(sizeof(T) == 4)
static __always_inline void percpu_add_one_insn(T *p, T amount)
{
	asm volatile("addl %1, %0" : "+m"(*p) : "ri"(amount) : "cc");
}
