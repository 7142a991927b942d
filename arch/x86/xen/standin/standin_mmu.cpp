// The stand-in hypervisor's page-table calls: the hypervisor the kernel runs
// over under QEMU, which has no Xen. It answers mmu_update, mmuext_op,
// update_va_mapping and vm_assist, and memory_op's two memory-map requests.
//
// The guest's paravirtual MMU never runs as the live kernel's here (the
// stand-in offers a hardware-virtual guest); its routines are called by
// tests on page-table pages of their own. The stand-in therefore performs
// what is safe and records everything:
//   - mmu_update writes the entry at the machine address it names (in this
//     model a machine address is a physical one) when that is RAM;
//   - update_va_mapping rewrites the entry of an address mapped by a 4 KiB
//     entry outside the direct map (the direct map's large pages are the
//     kernel's own and stay as they are) and flushes as asked;
//   - mmuext_op flushes this CPU's TLB for the flush requests and never
//     loads a root: pins, unpins and base pointers are only recorded.
// A test reads the record through standin_mmu.h.
#include "standin_mmu.h"

#include <asm/e820.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <asm/tlbflush.h>
#include <asm/xen/hypercall.h>
#include <varno/errno.h>
#include <varno/mm.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/xen.h>
#include <varno/xen/interface/memory.h>
#include <varno/xen/interface/mmu.h>
#include <varno/xen_standin.h>

namespace {

// The record; guarded by log_lock, taken with interrupts saved because the
// guest's batches are sent with interrupts off.
constinit DEFINE_SPINLOCK(log_lock);
struct Log {
	struct xen_standin_mmu_request requests[XEN_STANDIN_MMU_LOG];
	unsigned int used;
	unsigned int calls;
};
constinit Log mmu_log;
constinit bool memory_map_enosys;

// A request count the stand-in takes in one call.
constexpr unsigned long MAX_BATCH = 4096;

unsigned int begin_call()
{
	SpinLockIrqSaveGuard guard(log_lock);
	return ++mmu_log.calls;
}

void record(enum xen_standin_mmu_kind kind, unsigned int call, unsigned int count, u64 a, u64 b, u64 c)
{
	SpinLockIrqSaveGuard guard(log_lock);
	if (mmu_log.used == XEN_STANDIN_MMU_LOG)
		return;
	mmu_log.requests[mmu_log.used++] = {kind, call, count, a, b, c};
}

bool ram_address(u64 maddr) { return (maddr & 7) == 0 && (maddr >> PAGE_SHIFT) < max_pfn; }

long write_entry(u64 ptr, u64 val)
{
	const u64 maddr = ptr & ~MMU_UPDATE_CMD_MASK;
	switch (ptr & MMU_UPDATE_CMD_MASK) {
	case MMU_NORMAL_PT_UPDATE:
	case MMU_PT_UPDATE_PRESERVE_AD: {
		if (!ram_address(maddr))
			return -EINVAL;
		auto *entry = static_cast<u64 *>(__va(maddr));
		u64 next = val;
		if ((ptr & MMU_UPDATE_CMD_MASK) == MMU_PT_UPDATE_PRESERVE_AD)
			next |= READ_ONCE(*entry) & (_PAGE_ACCESSED | _PAGE_DIRTY);
		WRITE_ONCE(*entry, next);
		return 0;
	}
	case MMU_MACHPHYS_UPDATE:
		// The model keeps no machine-to-physical table.
		return 0;
	default:
		return -ENOSYS;
	}
}

long standin_mmu_update(unsigned long a1, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long)
{
	auto *req = reinterpret_cast<const struct mmu_update *>(a1);
	const unsigned long count = a2;
	auto *done = reinterpret_cast<int *>(a3);
	if (count > MAX_BATCH)
		return -EINVAL;
	const unsigned int call = begin_call();
	unsigned long i = 0;
	long rc = 0;
	for (; i < count; i++) {
		record(xen_standin_mmu_kind::mmu_update, call, static_cast<unsigned int>(count), req[i].ptr, req[i].val,
		       a4 & 0xffff);
		rc = write_entry(req[i].ptr, req[i].val);
		if (rc)
			break;
	}
	if (done)
		*done = static_cast<int>(i);
	return rc;
}

long standin_mmuext_op(unsigned long a1, unsigned long a2, unsigned long a3, unsigned long, unsigned long)
{
	auto *ops = reinterpret_cast<const struct mmuext_op *>(a1);
	const unsigned long count = a2;
	auto *done = reinterpret_cast<int *>(a3);
	if (count > MAX_BATCH)
		return -EINVAL;
	const unsigned int call = begin_call();
	unsigned long i = 0;
	long rc = 0;
	for (; i < count && rc == 0; i++) {
		const struct mmuext_op &op = ops[i];
		const bool with_mask = op.cmd == MMUEXT_TLB_FLUSH_MULTI || op.cmd == MMUEXT_INVLPG_MULTI;
		const u64 mask = with_mask && op.arg2.vcpumask ? *static_cast<const u64 *>(op.arg2.vcpumask) : 0;
		record(xen_standin_mmu_kind::mmuext_op, call, static_cast<unsigned int>(count), op.cmd, op.arg1.mfn, mask);
		switch (op.cmd) {
		case MMUEXT_PIN_L1_TABLE:
		case MMUEXT_PIN_L2_TABLE:
		case MMUEXT_PIN_L3_TABLE:
		case MMUEXT_PIN_L4_TABLE:
		case MMUEXT_UNPIN_TABLE:
		case MMUEXT_NEW_BASEPTR:
		case MMUEXT_NEW_USER_BASEPTR:
			break;
		case MMUEXT_TLB_FLUSH_LOCAL:
		case MMUEXT_TLB_FLUSH_MULTI:
		case MMUEXT_TLB_FLUSH_ALL:
			__flush_tlb_all();
			break;
		case MMUEXT_INVLPG_LOCAL:
		case MMUEXT_INVLPG_MULTI:
		case MMUEXT_INVLPG_ALL:
			__flush_tlb_one(op.arg1.linear_addr);
			break;
		default:
			rc = -ENOSYS;
			break;
		}
	}
	if (done)
		*done = static_cast<int>(rc ? i - 1 : i);
	return rc;
}

bool in_direct_map(unsigned long va) { return va >= PAGE_OFFSET && va < PAGE_OFFSET + MAXMEM; }

long standin_update_va_mapping(unsigned long va, unsigned long val, unsigned long flags, unsigned long,
			       unsigned long)
{
	const unsigned int call = begin_call();
	record(xen_standin_mmu_kind::update_va_mapping, call, 1, va, val, flags);
	unsigned int level;
	pte_t *pte = lookup_address(va, &level);
	if (!pte)
		return -EINVAL;
	if (level == PG_LEVEL_4K && !in_direct_map(va))
		native_set_pte(pte, pte_t{val});
	switch (flags & UVMF_FLUSHTYPE_MASK) {
	case UVMF_TLB_FLUSH:
		__flush_tlb_all();
		break;
	case UVMF_INVLPG:
		__flush_tlb_one(va);
		break;
	default:
		break;
	}
	return 0;
}

long standin_vm_assist(unsigned long cmd, unsigned long type, unsigned long, unsigned long, unsigned long)
{
	const unsigned int call = begin_call();
	record(xen_standin_mmu_kind::vm_assist, call, 1, cmd, type, 0);
	if (cmd != VMASST_CMD_enable && cmd != VMASST_CMD_disable)
		return -EINVAL;
	return type <= VMASST_TYPE_pae_extended_cr3 ? 0 : -EINVAL;
}

// Both maps are the machine's: in this model the guest's pseudo-physical
// memory is the machine's memory.
long answer_memory_map(unsigned long arg)
{
	if (memory_map_enosys)
		return -ENOSYS;
	auto *memmap = reinterpret_cast<struct xen_memory_map *>(arg);
	u32 n = e820_saved.nr_map;
	if (n > memmap->nr_entries)
		n = memmap->nr_entries;
	memcpy(reinterpret_cast<void *>(memmap->buffer), e820_saved.map, n * sizeof(struct e820entry));
	memmap->nr_entries = n;
	return 0;
}

long standin_memory_map(unsigned long, unsigned long arg, unsigned long, unsigned long, unsigned long)
{
	return answer_memory_map(arg);
}

long standin_machine_memory_map(unsigned long, unsigned long arg, unsigned long, unsigned long, unsigned long)
{
	if (!xen_standin_initial_domain && !memory_map_enosys)
		return -EPERM;
	return answer_memory_map(arg);
}

} // namespace

XEN_STANDIN_OP(mmu_update, __HYPERVISOR_mmu_update, XEN_STANDIN_WHOLE, standin_mmu_update);
XEN_STANDIN_OP(mmuext_op, __HYPERVISOR_mmuext_op, XEN_STANDIN_WHOLE, standin_mmuext_op);
XEN_STANDIN_OP(update_va_mapping, __HYPERVISOR_update_va_mapping, XEN_STANDIN_WHOLE, standin_update_va_mapping);
XEN_STANDIN_OP(vm_assist, __HYPERVISOR_vm_assist, XEN_STANDIN_WHOLE, standin_vm_assist);
XEN_STANDIN_OP(memory_map, __HYPERVISOR_memory_op, XENMEM_memory_map, standin_memory_map);
XEN_STANDIN_OP(machine_memory_map, __HYPERVISOR_memory_op, XENMEM_machine_memory_map, standin_machine_memory_map);

extern "C" {

void xen_standin_mmu_reset(void)
{
	SpinLockIrqSaveGuard guard(log_lock);
	mmu_log.used = 0;
	mmu_log.calls = 0;
}

unsigned int xen_standin_mmu_requests(struct xen_standin_mmu_request *out, unsigned int max)
{
	SpinLockIrqSaveGuard guard(log_lock);
	const unsigned int n = mmu_log.used < max ? mmu_log.used : max;
	memcpy(out, mmu_log.requests, n * sizeof(*out));
	return mmu_log.used;
}

unsigned int xen_standin_mmu_calls(void)
{
	SpinLockIrqSaveGuard guard(log_lock);
	return mmu_log.calls;
}

void xen_standin_memory_map_enosys(bool on) { memory_map_enosys = on; }

} // extern "C"
