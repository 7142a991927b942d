// Multicall batching: paravirtual CPU and MMU operations queue their
// hypercalls in a per-CPU batch and send it with one multicall, at once or
// when the processor's lazy mode ends. The pattern:
//   xen_mc_batch(); one or more entries or extensions; xen_mc_issue(mode)
// with mode PARAVIRT_LAZY_MMU for MMU work, PARAVIRT_LAZY_CPU for CPU work
// and 0 to send at once. Between the two, interrupts are off.
#pragma once

#include <asm/paravirt.h>
#include <asm/xen/hypercall.h>
#include <trace/events/xen.h>
#include <varno/types.h>
#include <varno/xen/interface/mmu.h>
#include <varno/xen/interface/multicall.h>

// An entry and its reserved argument bytes; both null when an extension
// was refused.
struct multicall_space {
	struct multicall_entry *mc;
	void *args;
};

extern "C" {
// Opens a batch section: saves and disables interrupts.
void xen_mc_batch(void);
// Reserves one entry and `args` argument bytes (8-byte aligned).
struct multicall_space __xen_mc_entry(size_t args);
// Reserves `size` more bytes directly after the last entry's, when that
// entry is of hypercall `op`.
struct multicall_space xen_mc_extend_args(unsigned long op, size_t size);
// fn(data) runs after the next flush.
void xen_mc_callback(void (*fn)(void *data), void *data);
// Closes a batch section: sends the batch unless the processor's lazy
// mode has a bit in common with `mode`, then restores interrupts.
void xen_mc_issue(unsigned mode);
// Sends everything queued on this CPU now.
void xen_mc_flush(void);

// The page-table requests batched as growing arrays: one mmu_update or
// mmuext_op entry takes consecutive records of its kind.
void xen_extend_mmu_update(const struct mmu_update *update);
void xen_extend_mmuext_op(const struct mmuext_op *op);
}

static inline struct multicall_space xen_mc_entry(size_t args)
{
	xen_mc_batch();
	return __xen_mc_entry(args);
}

// Fillers of one entry each, for the requests queued through a batch.

static inline void MULTI_update_va_mapping(struct multicall_entry *mcl, unsigned long va, u64 new_val,
					   unsigned long flags)
{
	mcl->op = __HYPERVISOR_update_va_mapping;
	mcl->args[0] = va;
	mcl->args[1] = new_val;
	mcl->args[2] = flags;
	trace_xen_mc_entry(mcl, 3);
}

static inline void MULTI_mmu_update(struct multicall_entry *mcl, struct mmu_update *req, unsigned int count,
				    int *success_count, domid_t domid)
{
	mcl->op = __HYPERVISOR_mmu_update;
	mcl->args[0] = reinterpret_cast<unsigned long>(req);
	mcl->args[1] = count;
	mcl->args[2] = reinterpret_cast<unsigned long>(success_count);
	mcl->args[3] = domid;
	trace_xen_mc_entry(mcl, 4);
}

static inline void MULTI_mmuext_op(struct multicall_entry *mcl, struct mmuext_op *op, unsigned int count,
				   int *success_count, domid_t domid)
{
	mcl->op = __HYPERVISOR_mmuext_op;
	mcl->args[0] = reinterpret_cast<unsigned long>(op);
	mcl->args[1] = count;
	mcl->args[2] = reinterpret_cast<unsigned long>(success_count);
	mcl->args[3] = domid;
	trace_xen_mc_entry(mcl, 4);
}

static inline void MULTI_fpu_taskswitch(struct multicall_entry *mcl, int set)
{
	mcl->op = __HYPERVISOR_fpu_taskswitch;
	mcl->args[0] = static_cast<unsigned long>(set);
	trace_xen_mc_entry(mcl, 1);
}

static inline void MULTI_update_descriptor(struct multicall_entry *mcl, u64 maddr, u64 desc)
{
	mcl->op = __HYPERVISOR_update_descriptor;
	mcl->args[0] = maddr;
	mcl->args[1] = desc;
	trace_xen_mc_entry(mcl, 2);
}

static inline void MULTI_stack_switch(struct multicall_entry *mcl, unsigned long ss, unsigned long esp)
{
	mcl->op = __HYPERVISOR_stack_switch;
	mcl->args[0] = ss;
	mcl->args[1] = esp;
	trace_xen_mc_entry(mcl, 2);
}

static inline void MULTI_set_segment_base(struct multicall_entry *mcl, int reg, unsigned long value)
{
	mcl->op = __HYPERVISOR_set_segment_base;
	mcl->args[0] = static_cast<unsigned long>(reg);
	mcl->args[1] = value;
	trace_xen_mc_entry(mcl, 2);
}

static inline void MULTI_grant_table_op(struct multicall_entry *mcl, unsigned int cmd, void *uop, unsigned int count)
{
	mcl->op = __HYPERVISOR_grant_table_op;
	mcl->args[0] = cmd;
	mcl->args[1] = reinterpret_cast<unsigned long>(uop);
	mcl->args[2] = count;
	trace_xen_mc_entry(mcl, 3);
}

static inline void MULTI_memory_op(struct multicall_entry *mcl, unsigned int cmd, void *arg)
{
	mcl->op = __HYPERVISOR_memory_op;
	mcl->args[0] = cmd;
	mcl->args[1] = reinterpret_cast<unsigned long>(arg);
	trace_xen_mc_entry(mcl, 2);
}
