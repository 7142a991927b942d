// The x86 performance-monitoring registers' bit layouts, shared by the
// drivers and the simulated PMU.
#pragma once

#include <asm/desc.h>
#include <asm/ptrace.h>
#include <varno/compiler.h>
#include <varno/types.h>

// Control (event-select) register of a general counter.
inline constexpr u64 X86_EVENTSEL_EVENT = 0x000000ffULL;
inline constexpr u64 X86_EVENTSEL_UMASK = 0x0000ff00ULL;
inline constexpr u64 X86_EVENTSEL_USR = 1ULL << 16;
inline constexpr u64 X86_EVENTSEL_OS = 1ULL << 17;
inline constexpr u64 X86_EVENTSEL_EDGE = 1ULL << 18;
inline constexpr u64 X86_EVENTSEL_PIN_CONTROL = 1ULL << 19;
inline constexpr u64 X86_EVENTSEL_INT = 1ULL << 20;
inline constexpr u64 X86_EVENTSEL_ANY = 1ULL << 21;
inline constexpr u64 X86_EVENTSEL_ENABLE = 1ULL << 22;
inline constexpr u64 X86_EVENTSEL_INV = 1ULL << 23;
inline constexpr u64 X86_EVENTSEL_CMASK = 0xff000000ULL;
// What a raw event may set: event, unit mask, edge, invert, counter mask.
inline constexpr u64 X86_RAW_EVENT_MASK = 0x00000000ff84ffffULL;

// One 4-bit field per fixed counter in the fixed-counter control register.
inline constexpr u64 X86_FIXED_CTRL_OS = 0x1;
inline constexpr u64 X86_FIXED_CTRL_USR = 0x2;
inline constexpr u64 X86_FIXED_CTRL_ANY = 0x4;
inline constexpr u64 X86_FIXED_CTRL_INT = 0x8;
inline constexpr unsigned int X86_FIXED_CTRL_BITS = 4;

// Global status: bit i general counter i, bit 32+i fixed counter i, and:
inline constexpr u64 X86_GLOBAL_STATUS_PEBS_THRESHOLD = 1ULL << 62;
inline constexpr u64 X86_GLOBAL_STATUS_COND_CHANGED = 1ULL << 63;

// rdpmc's index of fixed counter i: i with this bit.
inline constexpr u32 X86_RDPMC_FIXED = 1U << 30;

// CPUID leaf 10: architectural performance monitoring.
inline constexpr u32 CPUID_LEAF_ARCH_PERFMON = 10;
union cpuid_perfmon_eax {
	struct {
		u32 version_id : 8;
		u32 num_counters : 8;
		u32 bit_width : 8;
		u32 mask_length : 8;
	} split;
	u32 full;
};
static_assert(sizeof(cpuid_perfmon_eax) == 4);
union cpuid_perfmon_edx {
	struct {
		u32 num_counters_fixed : 5;
		u32 bit_width_fixed : 8;
		u32 reserved : 19;
	} split;
	u32 full;
};
static_assert(sizeof(cpuid_perfmon_edx) == 4);

extern "C" {
// Sets the local APIC's counter-overflow entry to NMI delivery when a
// counter driver is loaded (the local APIC set-up calls it on every
// processor).
void perf_events_lapic_init(void);
// Re-checks the errata that depend on the microcode revision; the
// microcode loader calls it after each load.
void perf_check_microcode(void);
}

// Takes a snapshot of registers for a software event that has no
// interrupted context of its own, in the function this is inlined into,
// as though that function had just returned: all zero but its return
// address, its caller's frame (saved at the base of its own frame: the
// kernel keeps frame pointers), the kernel code segment and the stack
// pointer here. The call chain then starts in the caller, without the
// return address twice. Inlined so that a frame of its own is never the
// one taken.
static __always_inline void perf_fetch_caller_regs(struct pt_regs *regs)
{
	__builtin_memset(regs, 0, sizeof(*regs));
	regs->ip = reinterpret_cast<unsigned long>(__builtin_return_address(0));
	regs->bp = *static_cast<const unsigned long *>(__builtin_frame_address(0));
	regs->cs = __KERNEL_CS;
	asm volatile("movq %%rsp, %0" : "=m"(regs->sp) : : "memory");
}
