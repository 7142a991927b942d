// Per-CPU variables.
//
// The image carries one template of every per-CPU variable, linked at offset
// 0 in ".data..percpu". Each processor's GS base points at its own copy, so a
// variable's link address is its offset inside any processor's area.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

#define NR_CPUS 512

#define DEFINE_PER_CPU_SECTION(type, name, sec) __section(".data..percpu" sec) type name
#define DEFINE_PER_CPU(type, name) DEFINE_PER_CPU_SECTION(type, name, "")
#define DEFINE_PER_CPU_FIRST(type, name) DEFINE_PER_CPU_SECTION(type, name, "..first")
#define DEFINE_PER_CPU_READ_MOSTLY(type, name) DEFINE_PER_CPU_SECTION(type, name, "..read_mostly")
#define DEFINE_PER_CPU_ALIGNED(type, name)                                         \
	DEFINE_PER_CPU_SECTION(type, name, "..shared_aligned") __aligned(64)
#define DECLARE_PER_CPU(type, name) extern type name
#define DECLARE_PER_CPU_READ_MOSTLY(type, name) extern type name

extern "C" {
// Offset of each processor's area from the template's link address (0).
extern unsigned long __per_cpu_offset[NR_CPUS];
extern char __per_cpu_load[], __per_cpu_start[], __per_cpu_end[];
}

DECLARE_PER_CPU_READ_MOSTLY(unsigned long, this_cpu_off);
DECLARE_PER_CPU_READ_MOSTLY(int, cpu_number);

#ifdef VARNO_HOST_TEST
// Host unit tests run the code on one pretend processor whose area is the
// template itself.
#define this_cpu_read(var) (var)
#define this_cpu_write(var, val) ((var) = (val))
#define __this_cpu_read(var) (var)
#define __this_cpu_write(var, val) ((var) = (val))
#define per_cpu_ptr(ptr, cpu) ((void)(cpu), (ptr))
#define per_cpu(var, cpu) (*per_cpu_ptr(&(var), (cpu)))
#define this_cpu_ptr(ptr) (ptr)
#define raw_cpu_ptr(ptr) (ptr)
static inline int raw_smp_processor_id() { return 0; }
#define smp_processor_id() raw_smp_processor_id()
#else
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

#define this_cpu_read(var) this_cpu_read_impl(var)
#define this_cpu_write(var, val) this_cpu_write_impl(var, val)
#define __this_cpu_read(var) this_cpu_read_impl(var)
#define __this_cpu_write(var, val) this_cpu_write_impl(var, val)

template <typename T>
static __always_inline T *per_cpu_ptr_impl(T *ptr, unsigned long offset)
{
	return reinterpret_cast<T *>(reinterpret_cast<unsigned long>(ptr) + offset);
}
#define per_cpu_ptr(ptr, cpu) per_cpu_ptr_impl((ptr), __per_cpu_offset[(cpu)])
#define per_cpu(var, cpu) (*per_cpu_ptr(&(var), (cpu)))
#define this_cpu_ptr(ptr) per_cpu_ptr_impl((ptr), this_cpu_read(this_cpu_off))
#define raw_cpu_ptr(ptr) this_cpu_ptr(ptr)

static __always_inline int raw_smp_processor_id() { return this_cpu_read(cpu_number); }
#define smp_processor_id() raw_smp_processor_id()
#endif
