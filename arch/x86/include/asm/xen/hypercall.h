// Hypercalls: requests to the Xen hypervisor. A hypercall is a near call
// to slot `nr` of `hypercall_page` (32 bytes a slot) with its arguments in
// RDI, RSI, RDX, R10 and R8; the signed result comes back in RAX: 0, a
// count or value where the operation says so, or a negative errno
// (-ENOSYS: the hypervisor does not implement the request).
//
// Outside Xen every slot answers -ENOSYS, so a wrapper may be called at
// any time. The records the wrappers take are declared by the area that
// uses them (varno/xen/interface/*.h); here they are only named.
#pragma once

// The page's layout, shared with its assembly (hypercall_page.S).
#define HYPERCALL_PAGE_SLOT_SHIFT 5
#define HYPERCALL_PAGE_SLOTS 128

#ifndef __ASSEMBLER__

#include <varno/errno.h>
#include <varno/types.h>

extern "C" {
// 128 slots; the hypervisor fills them (see arch/x86/xen/hypercall_page.S).
extern char hypercall_page[4096];
}

typedef u16 domid_t;

// The calling domain, as a domain argument of a hypercall.
inline constexpr domid_t DOMID_SELF = 0x7FF0;

// Hypercall numbers of the published guest interface.
inline constexpr unsigned int __HYPERVISOR_set_trap_table = 0;
inline constexpr unsigned int __HYPERVISOR_mmu_update = 1;
inline constexpr unsigned int __HYPERVISOR_set_gdt = 2;
inline constexpr unsigned int __HYPERVISOR_stack_switch = 3;
inline constexpr unsigned int __HYPERVISOR_set_callbacks = 4;
inline constexpr unsigned int __HYPERVISOR_fpu_taskswitch = 5;
inline constexpr unsigned int __HYPERVISOR_sched_op_compat = 6;
inline constexpr unsigned int __HYPERVISOR_platform_op = 7;
inline constexpr unsigned int __HYPERVISOR_set_debugreg = 8;
inline constexpr unsigned int __HYPERVISOR_get_debugreg = 9;
inline constexpr unsigned int __HYPERVISOR_update_descriptor = 10;
inline constexpr unsigned int __HYPERVISOR_memory_op = 12;
inline constexpr unsigned int __HYPERVISOR_multicall = 13;
inline constexpr unsigned int __HYPERVISOR_update_va_mapping = 14;
inline constexpr unsigned int __HYPERVISOR_set_timer_op = 15;
inline constexpr unsigned int __HYPERVISOR_event_channel_op_compat = 16;
inline constexpr unsigned int __HYPERVISOR_xen_version = 17;
inline constexpr unsigned int __HYPERVISOR_console_io = 18;
inline constexpr unsigned int __HYPERVISOR_physdev_op_compat = 19;
inline constexpr unsigned int __HYPERVISOR_grant_table_op = 20;
inline constexpr unsigned int __HYPERVISOR_vm_assist = 21;
inline constexpr unsigned int __HYPERVISOR_update_va_mapping_otherdomain = 22;
inline constexpr unsigned int __HYPERVISOR_iret = 23;
inline constexpr unsigned int __HYPERVISOR_vcpu_op = 24;
inline constexpr unsigned int __HYPERVISOR_set_segment_base = 25;
inline constexpr unsigned int __HYPERVISOR_mmuext_op = 26;
inline constexpr unsigned int __HYPERVISOR_sched_op = 29;
inline constexpr unsigned int __HYPERVISOR_callback_op = 30;
inline constexpr unsigned int __HYPERVISOR_event_channel_op = 32;
inline constexpr unsigned int __HYPERVISOR_physdev_op = 33;
inline constexpr unsigned int __HYPERVISOR_hvm_op = 34;
inline constexpr unsigned int __HYPERVISOR_mca = 48;

inline constexpr unsigned int HYPERCALL_SLOT_SIZE = 1u << HYPERCALL_PAGE_SLOT_SHIFT;
inline constexpr unsigned int HYPERCALL_SLOTS = HYPERCALL_PAGE_SLOTS;
static_assert(HYPERCALL_SLOT_SIZE * HYPERCALL_SLOTS == 4096);

// Commands of console_io.
inline constexpr int CONSOLEIO_write = 0;
inline constexpr int CONSOLEIO_read = 1;

// Commands of sched_op.
inline constexpr int SCHEDOP_yield = 0;
inline constexpr int SCHEDOP_block = 1;
inline constexpr int SCHEDOP_shutdown = 2;
inline constexpr int SCHEDOP_poll = 3;

// Segment registers of set_segment_base.
inline constexpr int SEGBASE_FS = 0;
inline constexpr int SEGBASE_GS_USER = 1;
inline constexpr int SEGBASE_GS_KERNEL = 2;
inline constexpr int SEGBASE_GS_USER_SEL = 3;

// Flags of update_va_mapping: the flush in bits 1..0, and its reach.
inline constexpr unsigned long UVMF_NONE = 0;
inline constexpr unsigned long UVMF_TLB_FLUSH = 1;
inline constexpr unsigned long UVMF_INVLPG = 2;
inline constexpr unsigned long UVMF_MULTI = 0; // a CPU-mask pointer in the high bits
inline constexpr unsigned long UVMF_LOCAL = 0;
inline constexpr unsigned long UVMF_ALL = 4;

// The records of the using areas.
struct trap_info;
struct mmu_update;
struct mmuext_op;
struct multicall_entry;
struct xen_platform_op;
struct xen_mc;
struct evtchn_op;
struct physdev_op;

namespace xen_hypercall {

template <unsigned int Nr>
inline long call5(unsigned long a1, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5)
{
	register unsigned long rdi asm("rdi") = a1;
	register unsigned long rsi asm("rsi") = a2;
	register unsigned long rdx asm("rdx") = a3;
	register unsigned long r10 asm("r10") = a4;
	register unsigned long r8 asm("r8") = a5;
	long result;
	asm volatile("call hypercall_page + %c[offset]"
		     : "=a"(result), "+r"(rdi), "+r"(rsi), "+r"(rdx), "+r"(r10), "+r"(r8)
		     : [offset] "i"(Nr * HYPERCALL_SLOT_SIZE)
		     : "memory", "cc", "rcx", "r11");
	return result;
}

// An argument as its register value: integers widened, pointers as their
// address.
template <typename T>
inline unsigned long arg(T value)
{
	return static_cast<unsigned long>(value);
}

template <typename T>
inline unsigned long arg(T *pointer)
{
	return reinterpret_cast<unsigned long>(pointer);
}

inline unsigned long arg(decltype(nullptr)) { return 0; }

template <unsigned int Nr, typename A1 = unsigned long, typename A2 = unsigned long, typename A3 = unsigned long,
	  typename A4 = unsigned long, typename A5 = unsigned long>
inline long call(A1 a1 = 0, A2 a2 = 0, A3 a3 = 0, A4 a4 = 0, A5 a5 = 0)
{
	return call5<Nr>(arg(a1), arg(a2), arg(a3), arg(a4), arg(a5));
}

} // namespace xen_hypercall

static inline int HYPERVISOR_set_trap_table(const struct trap_info *table)
{
	return static_cast<int>(xen_hypercall::call<__HYPERVISOR_set_trap_table>(table));
}

static inline int HYPERVISOR_mmu_update(struct mmu_update *req, int count, int *success_count, domid_t domid)
{
	return static_cast<int>(xen_hypercall::call<__HYPERVISOR_mmu_update>(req, count, success_count, domid));
}

static inline int HYPERVISOR_mmuext_op(struct mmuext_op *op, int count, int *success_count, domid_t domid)
{
	return static_cast<int>(xen_hypercall::call<__HYPERVISOR_mmuext_op>(op, count, success_count, domid));
}

static inline int HYPERVISOR_set_gdt(unsigned long *frame_list, int entries)
{
	return static_cast<int>(xen_hypercall::call<__HYPERVISOR_set_gdt>(frame_list, entries));
}

static inline int HYPERVISOR_stack_switch(unsigned long ss, unsigned long esp)
{
	return static_cast<int>(xen_hypercall::call<__HYPERVISOR_stack_switch>(ss, esp));
}

static inline int HYPERVISOR_fpu_taskswitch(int set)
{
	return static_cast<int>(xen_hypercall::call<__HYPERVISOR_fpu_taskswitch>(set));
}

static inline int HYPERVISOR_platform_op(struct xen_platform_op *op)
{
	return static_cast<int>(xen_hypercall::call<__HYPERVISOR_platform_op>(op));
}

static inline int HYPERVISOR_set_debugreg(int reg, unsigned long value)
{
	return static_cast<int>(xen_hypercall::call<__HYPERVISOR_set_debugreg>(reg, value));
}

static inline unsigned long HYPERVISOR_get_debugreg(int reg)
{
	return static_cast<unsigned long>(xen_hypercall::call<__HYPERVISOR_get_debugreg>(reg));
}

// ma: machine address of the descriptor; desc: its new 8 bytes.
static inline int HYPERVISOR_update_descriptor(u64 ma, u64 desc)
{
	return static_cast<int>(xen_hypercall::call<__HYPERVISOR_update_descriptor>(ma, desc));
}

static inline int HYPERVISOR_memory_op(unsigned int cmd, void *arg)
{
	return static_cast<int>(xen_hypercall::call<__HYPERVISOR_memory_op>(cmd, arg));
}

static inline int HYPERVISOR_multicall(struct multicall_entry *call_list, unsigned int nr_calls)
{
	return static_cast<int>(xen_hypercall::call<__HYPERVISOR_multicall>(call_list, nr_calls));
}

// new_val: the raw value of the new page-table entry.
static inline int HYPERVISOR_update_va_mapping(unsigned long va, u64 new_val, unsigned long flags)
{
	return static_cast<int>(xen_hypercall::call<__HYPERVISOR_update_va_mapping>(va, new_val, flags));
}

// timeout: absolute system time in nanoseconds; 0 stops the timer.
static inline long HYPERVISOR_set_timer_op(u64 timeout)
{
	return xen_hypercall::call<__HYPERVISOR_set_timer_op>(timeout);
}

static inline int HYPERVISOR_event_channel_op_compat(struct evtchn_op *op)
{
	return static_cast<int>(xen_hypercall::call<__HYPERVISOR_event_channel_op_compat>(op));
}

static inline int HYPERVISOR_xen_version(int cmd, void *arg)
{
	return static_cast<int>(xen_hypercall::call<__HYPERVISOR_xen_version>(cmd, arg));
}

static inline int HYPERVISOR_console_io(int cmd, int count, char *str)
{
	return static_cast<int>(xen_hypercall::call<__HYPERVISOR_console_io>(cmd, count, str));
}

static inline int HYPERVISOR_physdev_op_compat(struct physdev_op *op)
{
	return static_cast<int>(xen_hypercall::call<__HYPERVISOR_physdev_op_compat>(op));
}

static inline int HYPERVISOR_grant_table_op(unsigned int cmd, void *uop, unsigned int count)
{
	return static_cast<int>(xen_hypercall::call<__HYPERVISOR_grant_table_op>(cmd, uop, count));
}

static inline int HYPERVISOR_vm_assist(unsigned int cmd, unsigned int type)
{
	return static_cast<int>(xen_hypercall::call<__HYPERVISOR_vm_assist>(cmd, type));
}

static inline int HYPERVISOR_vcpu_op(int cmd, int vcpuid, void *extra_args)
{
	return static_cast<int>(xen_hypercall::call<__HYPERVISOR_vcpu_op>(cmd, vcpuid, extra_args));
}

static inline int HYPERVISOR_set_segment_base(int reg, unsigned long value)
{
	return static_cast<int>(xen_hypercall::call<__HYPERVISOR_set_segment_base>(reg, value));
}

static inline int HYPERVISOR_sched_op(int cmd, void *arg)
{
	return static_cast<int>(xen_hypercall::call<__HYPERVISOR_sched_op>(cmd, arg));
}

static inline int HYPERVISOR_callback_op(int cmd, void *arg)
{
	return static_cast<int>(xen_hypercall::call<__HYPERVISOR_callback_op>(cmd, arg));
}

static inline int HYPERVISOR_hvm_op(int op, void *arg)
{
	return static_cast<int>(xen_hypercall::call<__HYPERVISOR_hvm_op>(op, arg));
}

static inline int HYPERVISOR_mca(struct xen_mc *mc_op)
{
	return static_cast<int>(xen_hypercall::call<__HYPERVISOR_mca>(mc_op));
}

// The iret hypercall: the hypervisor returns to the frame on the stack;
// it does not come back here. Jumped to by the return path's assembly
// (`jmp hypercall_page + __HYPERVISOR_iret * 32`), never called from C.
inline constexpr unsigned long HYPERCALL_IRET_OFFSET = __HYPERVISOR_iret * HYPERCALL_SLOT_SIZE;

extern "C" {
// event_channel_op and physdev_op: the command form, repeated through the
// single-record compat form when the hypervisor answers -ENOSYS.
int xen_event_channel_op_compat(int cmd, void *arg);
int xen_physdev_op_compat(int cmd, void *arg);
}

static inline int HYPERVISOR_event_channel_op(int cmd, void *arg)
{
	int rc = static_cast<int>(xen_hypercall::call<__HYPERVISOR_event_channel_op>(cmd, arg));
	if (rc == -ENOSYS) [[unlikely]]
		rc = xen_event_channel_op_compat(cmd, arg);
	return rc;
}

static inline int HYPERVISOR_physdev_op(int cmd, void *arg)
{
	int rc = static_cast<int>(xen_hypercall::call<__HYPERVISOR_physdev_op>(cmd, arg));
	if (rc == -ENOSYS) [[unlikely]]
		rc = xen_physdev_op_compat(cmd, arg);
	return rc;
}

#endif // __ASSEMBLER__
