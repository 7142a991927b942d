// Records of the hypervisor's virtual-CPU and processor-state operations:
// vcpu_op (its sub-operations and records), the trap table of
// set_trap_table, the callbacks of callback_op and a new virtual CPU's
// first context. Layouts are the hypervisor's 64-bit guest ABI; the
// segment-base registers of set_segment_base are in <asm/xen/hypercall.h>.
#pragma once

#include <varno/types.h>

// vcpu_op sub-operations; the virtual CPU's number is the second argument.
enum : int {
	VCPUOP_initialise = 0,	 // arg: struct vcpu_guest_context
	VCPUOP_up = 1,
	VCPUOP_down = 2,
	VCPUOP_is_up = 3,	 // 1 up, 0 down, negative when there is no such CPU
	VCPUOP_get_runstate_info = 4,
	VCPUOP_register_runstate_memory_area = 5,
	VCPUOP_set_periodic_timer = 6,
	VCPUOP_stop_periodic_timer = 7,
	VCPUOP_set_singleshot_timer = 8,
	VCPUOP_stop_singleshot_timer = 9,
	VCPUOP_register_vcpu_info = 10, // arg: struct vcpu_register_vcpu_info
	VCPUOP_send_nmi = 11,
	VCPUOP_get_physid = 12,
	VCPUOP_register_vcpu_time_memory_area = 13,
};

// Where a virtual CPU's time goes.
enum : int {
	RUNSTATE_running = 0,
	RUNSTATE_runnable = 1,
	RUNSTATE_blocked = 2,
	RUNSTATE_offline = 3,
};

struct vcpu_runstate_info {
	int state;
	u32 pad;
	u64 state_entry_time;
	u64 time[4]; // nanoseconds spent in each state
};
static_assert(sizeof(vcpu_runstate_info) == 48);
static_assert(__builtin_offsetof(vcpu_runstate_info, state_entry_time) == 8);
static_assert(__builtin_offsetof(vcpu_runstate_info, time) == 16);

struct vcpu_register_runstate_memory_area {
	u64 addr; // guest virtual address of a vcpu_runstate_info
};
static_assert(sizeof(vcpu_register_runstate_memory_area) == 8);

struct vcpu_set_periodic_timer {
	u64 period_ns;
};
static_assert(sizeof(vcpu_set_periodic_timer) == 8);

inline constexpr u32 VCPU_SSHOTTMR_future = 1u << 0; // refuse a deadline already past

struct vcpu_set_singleshot_timer {
	u64 timeout_abs_ns;
	u32 flags;
	u32 pad;
};
static_assert(sizeof(vcpu_set_singleshot_timer) == 16);
static_assert(__builtin_offsetof(vcpu_set_singleshot_timer, flags) == 8);

// One entry of the trap table (set_trap_table, and a new CPU's context).
// A table ends with an entry whose address is 0.
struct trap_info {
	u8 vector;
	u8 flags; // bits 0-1: privilege level allowed to raise it; bit 2: mask events on entry
	u16 cs;
	u32 pad;
	u64 address;
};
static_assert(sizeof(trap_info) == 16);
static_assert(__builtin_offsetof(trap_info, flags) == 1);
static_assert(__builtin_offsetof(trap_info, cs) == 2);
static_assert(__builtin_offsetof(trap_info, address) == 8);

inline constexpr u8 TI_FLAG_DPL_MASK = 3;
inline constexpr u8 TI_FLAG_IF = 1u << 2; // interrupt gate: events masked on entry

// callback_op sub-operations and callback kinds.
enum : int {
	CALLBACKOP_register = 0,
	CALLBACKOP_unregister = 1,
};
enum : u16 {
	CALLBACKTYPE_event = 0,
	CALLBACKTYPE_failsafe = 1,
	CALLBACKTYPE_syscall = 2,
	CALLBACKTYPE_nmi = 4,
	CALLBACKTYPE_sysenter = 5,
	CALLBACKTYPE_syscall32 = 7,
};
inline constexpr u16 CALLBACKF_mask_events = 1u << 0;

struct callback_register {
	u16 type;
	u16 flags;
	u32 pad;
	u64 address;
};
static_assert(sizeof(callback_register) == 16);
static_assert(__builtin_offsetof(callback_register, flags) == 2);
static_assert(__builtin_offsetof(callback_register, address) == 8);

struct callback_unregister {
	u16 type;
	u16 pad;
};
static_assert(sizeof(callback_unregister) == 4);

// The register file of a virtual CPU's context.
struct cpu_user_regs {
	u64 r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rax, rcx, rdx, rsi, rdi;
	u32 error_code;
	u32 entry_vector;
	u64 rip;
	u16 cs, pad0[1];
	u8 saved_upcall_mask;
	u8 pad1[3];
	u64 rflags;
	u64 rsp;
	u16 ss, pad2[3];
	u16 es, pad3[3];
	u16 ds, pad4[3];
	u16 fs, pad5[3];
	u16 gs, pad6[3];
};
static_assert(sizeof(cpu_user_regs) == 200);
static_assert(__builtin_offsetof(cpu_user_regs, rdi) == 112);
static_assert(__builtin_offsetof(cpu_user_regs, rip) == 128);
static_assert(__builtin_offsetof(cpu_user_regs, cs) == 136);
static_assert(__builtin_offsetof(cpu_user_regs, rflags) == 144);
static_assert(__builtin_offsetof(cpu_user_regs, rsp) == 152);
static_assert(__builtin_offsetof(cpu_user_regs, ss) == 160);
static_assert(__builtin_offsetof(cpu_user_regs, es) == 168);
static_assert(__builtin_offsetof(cpu_user_regs, ds) == 176);

// Flags of vcpu_guest_context.
inline constexpr u64 VGCF_in_kernel = 1u << 2;

// A virtual CPU's first context (VCPUOP_initialise).
struct vcpu_guest_context {
	u8 fpu_ctxt[512];
	u64 flags;
	struct cpu_user_regs user_regs;
	struct trap_info trap_ctxt[256];
	u64 ldt_base, ldt_ents;
	u64 gdt_frames[16], gdt_ents;
	u64 kernel_ss, kernel_sp;
	u64 ctrlreg[8];
	u64 debugreg[8];
	u64 event_callback_eip;
	u64 failsafe_callback_eip;
	u64 syscall_callback_eip;
	u64 vm_assist;
	u64 fs_base;
	u64 gs_base_kernel;
	u64 gs_base_user;
};
static_assert(sizeof(vcpu_guest_context) == 5168);
static_assert(__builtin_offsetof(vcpu_guest_context, flags) == 512);
static_assert(__builtin_offsetof(vcpu_guest_context, user_regs) == 520);
static_assert(__builtin_offsetof(vcpu_guest_context, trap_ctxt) == 720);
static_assert(__builtin_offsetof(vcpu_guest_context, ldt_base) == 4816);
static_assert(__builtin_offsetof(vcpu_guest_context, ldt_ents) == 4824);
static_assert(__builtin_offsetof(vcpu_guest_context, gdt_frames) == 4832);
static_assert(__builtin_offsetof(vcpu_guest_context, gdt_ents) == 4960);
static_assert(__builtin_offsetof(vcpu_guest_context, kernel_ss) == 4968);
static_assert(__builtin_offsetof(vcpu_guest_context, kernel_sp) == 4976);
static_assert(__builtin_offsetof(vcpu_guest_context, ctrlreg) == 4984);
static_assert(__builtin_offsetof(vcpu_guest_context, debugreg) == 5048);
static_assert(__builtin_offsetof(vcpu_guest_context, event_callback_eip) == 5112);
static_assert(__builtin_offsetof(vcpu_guest_context, failsafe_callback_eip) == 5120);
static_assert(__builtin_offsetof(vcpu_guest_context, syscall_callback_eip) == 5128);
static_assert(__builtin_offsetof(vcpu_guest_context, vm_assist) == 5136);
static_assert(__builtin_offsetof(vcpu_guest_context, fs_base) == 5144);
static_assert(__builtin_offsetof(vcpu_guest_context, gs_base_kernel) == 5152);
static_assert(__builtin_offsetof(vcpu_guest_context, gs_base_user) == 5160);
