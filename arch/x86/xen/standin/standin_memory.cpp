// The stand-in hypervisor the kernel runs over under QEMU: its answers to
// memory_op (all but the memory maps) and to the memory requests of
// hvm_op.
//
// The guest is hardware-virtual: its frames are QEMU's physical frames,
// and the stand-in's "machine frame" of a page is its physical frame. The
// stand-in has no memory of its own: a frame the guest gives back
// (decrease reservation, exchange) is marked taken, and only taken frames
// are handed out again (populate, increase, exchange), so the guest never
// gets a frame QEMU does not have. The page stays readable to the guest
// (nothing is unmapped); only the accounting follows the hypervisor's.
//
// Each handler gets the sub-operation in its first argument and the
// guest's record in its second.
//
// Lock: standin_memory_lock (interrupts saved: a hypercall may come from
// any context) guards the taken map and the counters.
#include "standin_memory.h"

#include <asm/e820.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <varno/bitops.h>
#include <varno/errno.h>
#include <varno/mmzone.h>
#include <varno/spinlock.h>
#include <varno/xen.h>
#include <varno/xen/interface/memory.h>
#include <varno/xen_standin.h>

namespace {

// The frames the stand-in keeps track of: 4 GiB.
constexpr unsigned long STANDIN_FRAMES = 1ul << 20;
constexpr unsigned int MAX_EXTENT_ORDER = 9;

constinit DEFINE_SPINLOCK(standin_memory_lock);
constinit unsigned long taken_map[STANDIN_FRAMES / BITS_PER_LONG]; // guarded by standin_memory_lock
struct StandinMemory {
	unsigned long nr_taken;
	unsigned long populate_calls, decrease_calls, exchange_calls;
	unsigned long refuse_populate, refuse_exchange;
	bool refuse_pagetable_dying;
	unsigned long last_foreign_gpfn, last_removed_gpfn;
};
constinit StandinMemory standin = {0, 0, 0, 0, 0, 0, false, ~0ul, ~0ul}; // guarded by standin_memory_lock

// Whether a guest frame is RAM in the machine's map (the stand-in answers
// before the kernel has registered its resources).
bool frame_is_ram(unsigned long pfn)
{
	return e820_all_mapped(static_cast<u64>(pfn) << PAGE_SHIFT, static_cast<u64>(pfn + 1) << PAGE_SHIFT, E820_RAM);
}

bool is_taken_locked(unsigned long pfn)
{
	return taken_map[BIT_WORD(pfn)] & BIT_MASK(pfn);
}
void set_taken_locked(unsigned long pfn, bool taken)
{
	if (taken) {
		taken_map[BIT_WORD(pfn)] |= BIT_MASK(pfn);
		standin.nr_taken++;
	} else {
		taken_map[BIT_WORD(pfn)] &= ~BIT_MASK(pfn);
		standin.nr_taken--;
	}
}

// Whether the 2^order frames from first are all held by the guest (or,
// with `taken`, all held by the stand-in).
bool run_is_locked(unsigned long first, unsigned int order, bool taken)
{
	if (first >= STANDIN_FRAMES || (1ul << order) > STANDIN_FRAMES - first)
		return false;
	for (unsigned long i = 0; i < (1ul << order); i++) {
		if (is_taken_locked(first + i) != taken)
			return false;
		if (!taken && !frame_is_ram(first + i))
			return false;
	}
	return true;
}
void mark_run_locked(unsigned long first, unsigned int order, bool taken)
{
	for (unsigned long i = 0; i < (1ul << order); i++)
		set_taken_locked(first + i, taken);
}

// The frames below 2^address_bits (0: no limit).
unsigned long frame_limit(unsigned int address_bits)
{
	if (address_bits && address_bits <= PAGE_SHIFT)
		return 0;
	if (address_bits && address_bits - PAGE_SHIFT < 20)
		return 1ul << (address_bits - PAGE_SHIFT);
	return STANDIN_FRAMES;
}

bool below_limit(unsigned long first, unsigned int order, unsigned int address_bits)
{
	return first + (1ul << order) <= frame_limit(address_bits);
}

// The first aligned run of 2^order taken frames below 2^address_bits.
unsigned long find_taken_run_locked(unsigned int order, unsigned int address_bits)
{
	const unsigned long limit = frame_limit(address_bits);
	for (unsigned long first = 0; first + (1ul << order) <= limit; first += 1ul << order)
		if (run_is_locked(first, order, true))
			return first;
	return ~0ul;
}

bool valid_reservation(const xen_memory_reservation &r)
{
	return r.domid == DOMID_SELF && r.extent_order <= MAX_EXTENT_ORDER && (r.nr_extents == 0 || r.extent_start);
}

unsigned long current_pages_locked()
{
	unsigned long pages = 0;
	int nid;
	for_each_online_node(nid)
		pages += NODE_DATA(nid)->node_present_pages;
	return pages - standin.nr_taken;
}

// Decrease: the guest gives up the frames of each extent.
long decrease_reservation(unsigned long, unsigned long arg, unsigned long, unsigned long, unsigned long)
{
	auto *r = reinterpret_cast<xen_memory_reservation *>(arg);
	if (!valid_reservation(*r))
		return -EINVAL;
	auto *frames = reinterpret_cast<const unsigned long *>(r->extent_start);
	SpinLockIrqSaveGuard guard(standin_memory_lock);
	standin.decrease_calls++;
	unsigned long done = 0;
	for (; done < r->nr_extents; done++) {
		if (!run_is_locked(frames[done], r->extent_order, false))
			break;
		mark_run_locked(frames[done], r->extent_order, true);
	}
	return static_cast<long>(done);
}

// Populate: frames the guest gave back return at the same guest frames.
long populate_physmap(unsigned long, unsigned long arg, unsigned long, unsigned long, unsigned long)
{
	auto *r = reinterpret_cast<xen_memory_reservation *>(arg);
	if (!valid_reservation(*r))
		return -EINVAL;
	auto *frames = reinterpret_cast<const unsigned long *>(r->extent_start);
	SpinLockIrqSaveGuard guard(standin_memory_lock);
	standin.populate_calls++;
	if (standin.refuse_populate) {
		if (standin.refuse_populate != ~0ul)
			standin.refuse_populate--;
		return 0;
	}
	unsigned long done = 0;
	for (; done < r->nr_extents; done++) {
		if (!run_is_locked(frames[done], r->extent_order, true))
			break;
		mark_run_locked(frames[done], r->extent_order, false);
	}
	return static_cast<long>(done);
}

// Increase: any frames the guest gave back, their numbers written out.
long increase_reservation(unsigned long, unsigned long arg, unsigned long, unsigned long, unsigned long)
{
	auto *r = reinterpret_cast<xen_memory_reservation *>(arg);
	if (!valid_reservation(*r))
		return -EINVAL;
	auto *frames = reinterpret_cast<unsigned long *>(r->extent_start);
	SpinLockIrqSaveGuard guard(standin_memory_lock);
	unsigned long done = 0;
	for (; done < r->nr_extents; done++) {
		const unsigned long first = find_taken_run_locked(r->extent_order, r->address_bits);
		if (first == ~0ul)
			break;
		mark_run_locked(first, r->extent_order, false);
		frames[done] = first;
	}
	return static_cast<long>(done);
}

// Exchange: the frames of `in` are given back, then runs of `out` are
// handed out from everything the stand-in holds; nothing changes when
// `out` cannot be met whole.
long memory_exchange(unsigned long, unsigned long arg, unsigned long, unsigned long, unsigned long)
{
	auto *x = reinterpret_cast<xen_memory_exchange *>(arg);
	if (!valid_reservation(x->in) || !valid_reservation(x->out))
		return -EINVAL;
	if ((x->in.nr_extents << x->in.extent_order) != (x->out.nr_extents << x->out.extent_order))
		return -EINVAL;
	auto *in = reinterpret_cast<const unsigned long *>(x->in.extent_start);
	auto *out = reinterpret_cast<unsigned long *>(x->out.extent_start);
	SpinLockIrqSaveGuard guard(standin_memory_lock);
	standin.exchange_calls++;
	x->nr_exchanged = 0;
	if (standin.refuse_exchange) {
		if (standin.refuse_exchange != ~0ul)
			standin.refuse_exchange--;
		return -ENOMEM;
	}
	unsigned long given = 0;
	for (; given < x->in.nr_extents; given++) {
		if (!run_is_locked(in[given], x->in.extent_order, false))
			break;
		mark_run_locked(in[given], x->in.extent_order, true);
	}
	unsigned long handed = 0;
	if (given == x->in.nr_extents) {
		for (; handed < x->out.nr_extents; handed++) {
			// The frames just given back serve first, where they meet
			// the request: an exchange of frames that are fine already
			// hands them back unchanged.
			unsigned long first = ~0ul;
			for (unsigned long i = 0; i < given && first == ~0ul; i++)
				for (unsigned long j = 0; j < (1ul << x->in.extent_order) && first == ~0ul; j++) {
					const unsigned long f = in[i] + j;
					if (f % (1ul << x->out.extent_order) == 0 && run_is_locked(f, x->out.extent_order, true) &&
					    below_limit(f, x->out.extent_order, x->out.address_bits))
						first = f;
				}
			if (first == ~0ul)
				first = find_taken_run_locked(x->out.extent_order, x->out.address_bits);
			if (first == ~0ul)
				break;
			mark_run_locked(first, x->out.extent_order, false);
			out[handed] = first;
		}
	}
	if (given == x->in.nr_extents && handed == x->out.nr_extents) {
		x->nr_exchanged = x->in.nr_extents;
		return 0;
	}
	// Undo whole: what was handed out goes back, what was given returns.
	while (handed > 0)
		mark_run_locked(out[--handed], x->out.extent_order, true);
	while (given > 0)
		mark_run_locked(in[--given], x->in.extent_order, false);
	return -ENOMEM;
}

long reservation_size(unsigned long arg, bool maximum)
{
	auto *domid = reinterpret_cast<const u16 *>(arg);
	if (!domid || *domid != DOMID_SELF)
		return -ESRCH;
	SpinLockIrqSaveGuard guard(standin_memory_lock);
	const unsigned long pages = current_pages_locked();
	return static_cast<long>(maximum ? pages + standin.nr_taken : pages);
}
long current_reservation(unsigned long, unsigned long arg, unsigned long, unsigned long, unsigned long)
{
	return reservation_size(arg, false);
}
long maximum_reservation(unsigned long, unsigned long arg, unsigned long, unsigned long, unsigned long)
{
	return reservation_size(arg, true);
}

long maximum_ram_page(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long)
{
	return static_cast<long>(max_pfn);
}

long maximum_gpfn(unsigned long, unsigned long arg, unsigned long, unsigned long, unsigned long)
{
	auto *domid = reinterpret_cast<const u16 *>(arg);
	if (!domid || *domid != DOMID_SELF)
		return -ESRCH;
	return static_cast<long>(max_pfn - 1);
}

long machphys_mapping(unsigned long, unsigned long arg, unsigned long, unsigned long, unsigned long)
{
	auto *m = reinterpret_cast<xen_machphys_mapping *>(arg);
	m->v_start = 0xffff800000000000ul;
	m->v_end = m->v_start + STANDIN_FRAMES * sizeof(unsigned long);
	m->max_mfn = STANDIN_FRAMES - 1;
	return 0;
}

long add_to_physmap(unsigned long, unsigned long arg, unsigned long, unsigned long, unsigned long)
{
	auto *xatp = reinterpret_cast<xen_add_to_physmap *>(arg);
	if (xatp->domid != DOMID_SELF)
		return -ESRCH;
	switch (xatp->space) {
	case XENMAPSPACE_shared_info:
		if (xatp->idx != 0 || xatp->gpfn >= STANDIN_FRAMES || !frame_is_ram(xatp->gpfn))
			return -EINVAL;
		xen_standin_shared_info = __va(xatp->gpfn << PAGE_SHIFT);
		return 0;
	case XENMAPSPACE_grant_table:
		return xen_standin_map_grant_frame(xatp->idx, xatp->gpfn);
	default:
		return -EINVAL;
	}
}

// Frames of another domain: the stand-in has one, domain 0 (the back
// ends' domain); it records the placement.
long add_to_physmap_range(unsigned long, unsigned long arg, unsigned long, unsigned long, unsigned long)
{
	auto *xatp = reinterpret_cast<xen_add_to_physmap_range *>(arg);
	if (xatp->domid != DOMID_SELF || xatp->space != XENMAPSPACE_gmfn_foreign)
		return -EINVAL;
	auto *gpfns = reinterpret_cast<const u64 *>(xatp->gpfns);
	auto *errs = reinterpret_cast<int *>(xatp->errs);
	SpinLockIrqSaveGuard guard(standin_memory_lock);
	for (unsigned int i = 0; i < xatp->size; i++) {
		errs[i] = xatp->foreign_domid == 0 ? 0 : -ESRCH;
		if (!errs[i])
			standin.last_foreign_gpfn = gpfns[i];
	}
	return 0;
}

long remove_from_physmap(unsigned long, unsigned long arg, unsigned long, unsigned long, unsigned long)
{
	auto *xrp = reinterpret_cast<xen_remove_from_physmap *>(arg);
	if (xrp->domid != DOMID_SELF)
		return -ESRCH;
	SpinLockIrqSaveGuard guard(standin_memory_lock);
	standin.last_removed_gpfn = xrp->gpfn;
	return 0;
}

long pagetable_dying(unsigned long, unsigned long arg, unsigned long, unsigned long, unsigned long)
{
	auto *a = reinterpret_cast<xen_hvm_pagetable_dying *>(arg);
	if (a->domid != DOMID_SELF)
		return -ESRCH;
	SpinLockIrqSaveGuard guard(standin_memory_lock);
	return standin.refuse_pagetable_dying ? -ENOSYS : 0;
}

long get_mem_type(unsigned long, unsigned long arg, unsigned long, unsigned long, unsigned long)
{
	auto *a = reinterpret_cast<xen_hvm_get_mem_type *>(arg);
	if (a->domid != DOMID_SELF)
		return -ESRCH;
	a->mem_type = frame_is_ram(a->pfn) ? HVMMEM_ram_rw : HVMMEM_mmio_dm;
	return 0;
}

} // namespace

XEN_STANDIN_OP(memory_increase_reservation, __HYPERVISOR_memory_op, XENMEM_increase_reservation, increase_reservation);
XEN_STANDIN_OP(memory_decrease_reservation, __HYPERVISOR_memory_op, XENMEM_decrease_reservation, decrease_reservation);
XEN_STANDIN_OP(memory_populate_physmap, __HYPERVISOR_memory_op, XENMEM_populate_physmap, populate_physmap);
XEN_STANDIN_OP(memory_exchange, __HYPERVISOR_memory_op, XENMEM_exchange, memory_exchange);
XEN_STANDIN_OP(memory_current_reservation, __HYPERVISOR_memory_op, XENMEM_current_reservation, current_reservation);
XEN_STANDIN_OP(memory_maximum_reservation, __HYPERVISOR_memory_op, XENMEM_maximum_reservation, maximum_reservation);
XEN_STANDIN_OP(memory_maximum_ram_page, __HYPERVISOR_memory_op, XENMEM_maximum_ram_page, maximum_ram_page);
XEN_STANDIN_OP(memory_maximum_gpfn, __HYPERVISOR_memory_op, XENMEM_maximum_gpfn, maximum_gpfn);
XEN_STANDIN_OP(memory_machphys_mapping, __HYPERVISOR_memory_op, XENMEM_machphys_mapping, machphys_mapping);
XEN_STANDIN_OP(memory_add_to_physmap, __HYPERVISOR_memory_op, XENMEM_add_to_physmap, add_to_physmap);
XEN_STANDIN_OP(memory_add_to_physmap_range, __HYPERVISOR_memory_op, XENMEM_add_to_physmap_range, add_to_physmap_range);
XEN_STANDIN_OP(memory_remove_from_physmap, __HYPERVISOR_memory_op, XENMEM_remove_from_physmap, remove_from_physmap);
XEN_STANDIN_OP(hvm_pagetable_dying, __HYPERVISOR_hvm_op, HVMOP_pagetable_dying, pagetable_dying);
XEN_STANDIN_OP(hvm_get_mem_type, __HYPERVISOR_hvm_op, HVMOP_get_mem_type, get_mem_type);

extern "C" {

unsigned long xen_standin_memory_taken(void)
{
	SpinLockIrqSaveGuard guard(standin_memory_lock);
	return standin.nr_taken;
}

bool xen_standin_frame_taken(unsigned long pfn)
{
	if (pfn >= STANDIN_FRAMES)
		return false;
	SpinLockIrqSaveGuard guard(standin_memory_lock);
	return is_taken_locked(pfn);
}

unsigned long xen_standin_populate_calls(void)
{
	SpinLockIrqSaveGuard guard(standin_memory_lock);
	return standin.populate_calls;
}

unsigned long xen_standin_decrease_calls(void)
{
	SpinLockIrqSaveGuard guard(standin_memory_lock);
	return standin.decrease_calls;
}

unsigned long xen_standin_exchange_calls(void)
{
	SpinLockIrqSaveGuard guard(standin_memory_lock);
	return standin.exchange_calls;
}

void xen_standin_memory_refuse_populate(unsigned long count)
{
	SpinLockIrqSaveGuard guard(standin_memory_lock);
	standin.refuse_populate = count;
}

void xen_standin_memory_refuse_exchange(unsigned long count)
{
	SpinLockIrqSaveGuard guard(standin_memory_lock);
	standin.refuse_exchange = count;
}

void xen_standin_memory_refuse_pagetable_dying(bool refuse)
{
	SpinLockIrqSaveGuard guard(standin_memory_lock);
	standin.refuse_pagetable_dying = refuse;
}

unsigned long xen_standin_last_foreign_gpfn(void)
{
	SpinLockIrqSaveGuard guard(standin_memory_lock);
	return standin.last_foreign_gpfn;
}

unsigned long xen_standin_last_removed_gpfn(void)
{
	SpinLockIrqSaveGuard guard(standin_memory_lock);
	return standin.last_removed_gpfn;
}

} // extern "C"
