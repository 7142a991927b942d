// The stand-in hypervisor the kernel runs over under QEMU: its grant
// tables. It answers grant_table_op (setup_table, query_size, set_version,
// get_status_frames, map and unmap of the back end's grants, copy) and the
// grant-table space of add-to-physmap, and it plays the other domain (the
// back end) that maps the guest's grants and grants pages of its own.
//
// The guest's table lives in frames the stand-in hands out (setup_table)
// or in guest frames the guest names (add-to-physmap); the stand-in reads
// the entries there and sets their reading and writing bits while the
// back end maps a grant, as the hypervisor does. A guest's mapping of a
// back-end page through a page-table entry points that entry at the page;
// a mapping at a guest frame (a translated guest) moves the page's
// contents into that frame for as long as it is mapped, so that both
// sides see one page.
//
// Lock: standin_grant_lock (interrupts saved: the guest calls in with its
// own grant lock held) guards every table below. The stand-in calls no
// guest function while it holds it.
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/xen/hypercall.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/mm.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/xen.h>
#include <varno/xen/grant_table.h>
#include <varno/xen/interface/memory.h>
#include <varno/xen_standin.h>

#include "standin_grant.h"

extern "C" {
constinit bool xen_standin_grant_v2;
}

namespace {

constexpr unsigned int DEFAULT_MAX_FRAMES = 4;
constexpr unsigned int FRAME_SLOTS = 16;
constexpr unsigned int STATUS_SLOTS = (FRAME_SLOTS * GREFS_PER_FRAME_V2 + GRSTATUS_PER_FRAME - 1) / GRSTATUS_PER_FRAME;
constexpr unsigned int BACKEND_GRANTS = 16;
constexpr grant_ref_t FIRST_BACKEND_REF = 8;
constexpr unsigned int MAPPING_SLOTS = 32;

struct Frame {
	unsigned long pfn; // 0: none yet
	bool owned;	   // allocated by the stand-in (else a guest frame)
};

// A mapping by the back end of one of the guest's grants.
struct BackendMapping {
	bool used;
	bool readonly;
	grant_ref_t ref;
};

// A page the back end granted to the guest.
struct BackendGrant {
	bool active;
	bool readonly;
	void *page;	      // the back end's own page
	void *location;	      // where its contents are now
	unsigned int maps;    // the guest's live mappings of it
};

// A mapping by the guest of a back-end grant.
struct GuestMapping {
	bool used;
	bool pte; // host_addr names a page-table entry
	grant_ref_t ref;
	u64 host_addr;
};

struct StandinGrants {
	int version;
	unsigned int max_frames; // 0: DEFAULT_MAX_FRAMES
	unsigned int nr_frames;
	Frame frames[FRAME_SLOTS];
	Frame status[STATUS_SLOTS];
	BackendMapping backend_maps[MAPPING_SLOTS];
	BackendGrant backend_grants[BACKEND_GRANTS];
	GuestMapping guest_maps[MAPPING_SLOTS];
	grant_ref_t eagain_ref;
	unsigned int eagain_count;
	unsigned int fail_unmaps;
};

constinit DEFINE_SPINLOCK(standin_grant_lock);
constinit StandinGrants grants = {}; // standin_grant_lock

unsigned int max_frames_locked() { return grants.max_frames ? grants.max_frames : DEFAULT_MAX_FRAMES; }

void *frame_address(unsigned long pfn) { return __va(static_cast<phys_addr_t>(pfn) << PAGE_SHIFT); }

template <typename T>
T *table_entry_locked(Frame *frames, unsigned int slots, unsigned int per_frame, grant_ref_t ref)
{
	const unsigned int f = ref / per_frame;
	if (f >= slots || !frames[f].pfn)
		return nullptr;
	return static_cast<T *>(frame_address(frames[f].pfn)) + ref % per_frame;
}

grant_entry_v1 *entry_v1_locked(grant_ref_t ref)
{
	if (ref / GREFS_PER_FRAME_V1 >= grants.nr_frames)
		return nullptr;
	return table_entry_locked<grant_entry_v1>(grants.frames, FRAME_SLOTS, GREFS_PER_FRAME_V1, ref);
}

grant_entry_v2 *entry_v2_locked(grant_ref_t ref)
{
	if (ref / GREFS_PER_FRAME_V2 >= grants.nr_frames)
		return nullptr;
	return table_entry_locked<grant_entry_v2>(grants.frames, FRAME_SLOTS, GREFS_PER_FRAME_V2, ref);
}

grant_status_t *status_entry_locked(grant_ref_t ref)
{
	return table_entry_locked<grant_status_t>(grants.status, STATUS_SLOTS, GRSTATUS_PER_FRAME, ref);
}

// A frame of the stand-in's own, zeroed; 0 without memory.
unsigned long new_frame()
{
	const unsigned long page = get_zeroed_page(GFP_ATOMIC);
	return page ? static_cast<unsigned long>(__pa(page) >> PAGE_SHIFT) : 0;
}

void release_frame(Frame &f)
{
	if (f.pfn && f.owned)
		free_page(reinterpret_cast<unsigned long>(frame_address(f.pfn)));
	f = {};
}

bool take_eagain_locked(grant_ref_t ref)
{
	if (grants.eagain_count && grants.eagain_ref == ref) {
		grants.eagain_count--;
		return true;
	}
	return false;
}

BackendGrant *backend_grant_locked(grant_ref_t ref)
{
	if (ref < FIRST_BACKEND_REF || ref - FIRST_BACKEND_REF >= BACKEND_GRANTS)
		return nullptr;
	BackendGrant &g = grants.backend_grants[ref - FIRST_BACKEND_REF];
	return g.active ? &g : nullptr;
}

// The physical address behind a host address of the guest: a physical
// address already (translated guest) or a kernel address of the direct map.
bool host_phys(u64 host_addr, phys_addr_t *phys)
{
	if (host_addr >= PAGE_OFFSET) {
		if (!__virt_addr_valid(static_cast<unsigned long>(host_addr)))
			return false;
		*phys = __pa(host_addr);
	} else {
		*phys = host_addr;
	}
	return pfn_valid(*phys >> PAGE_SHIFT);
}

// The reading and writing bits the back end's live mappings of ref need.
u16 backend_bits_locked(grant_ref_t ref)
{
	u16 bits = 0;
	for (const BackendMapping &m : grants.backend_maps)
		if (m.used && m.ref == ref)
			bits |= GTF_reading | (m.readonly ? 0 : GTF_writing);
	return bits;
}

// Sets the use bits of ref to `bits`, keeping the guest's own flags; for
// version 1 only while the entry still permits access (the guest may
// revoke it at any moment). False when the entry no longer does.
bool set_use_bits_locked(grant_ref_t ref, u16 bits, bool need_valid)
{
	if (grants.version == 2) {
		grant_status_t *st = status_entry_locked(ref);
		if (!st)
			return false;
		__atomic_store_n(st, bits, __ATOMIC_SEQ_CST);
		if (need_valid) {
			const u16 flags = __atomic_load_n(&entry_v2_locked(ref)->hdr.flags, __ATOMIC_SEQ_CST);
			if ((flags & GTF_type_mask) != GTF_permit_access || (flags & GTF_sub_page)) {
				__atomic_store_n(st, backend_bits_locked(ref), __ATOMIC_SEQ_CST);
				return false;
			}
		}
		return true;
	}
	u16 *pflags = &entry_v1_locked(ref)->flags;
	u16 flags = __atomic_load_n(pflags, __ATOMIC_RELAXED);
	for (;;) {
		if (need_valid && (flags & GTF_type_mask) != GTF_permit_access)
			return false;
		const u16 next = static_cast<u16>((flags & ~(GTF_reading | GTF_writing)) | bits);
		if (__atomic_compare_exchange_n(pflags, &flags, next, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			return true;
	}
}

// grant_table_op.

s16 setup_one_locked(gnttab_setup_table *op)
{
	if (op->dom != DOMID_SELF)
		return GNTST_bad_domain;
	if (op->nr_frames > max_frames_locked() || op->nr_frames > FRAME_SLOTS || !op->frame_list)
		return GNTST_general_error;
	for (unsigned int i = 0; i < op->nr_frames; i++) {
		if (!grants.frames[i].pfn) {
			grants.frames[i].pfn = new_frame();
			grants.frames[i].owned = true;
			if (!grants.frames[i].pfn)
				return GNTST_general_error;
		}
		op->frame_list[i] = grants.frames[i].pfn;
	}
	if (op->nr_frames > grants.nr_frames)
		grants.nr_frames = op->nr_frames;
	return GNTST_okay;
}

long standin_setup_table(unsigned long, unsigned long a2, unsigned long a3, unsigned long, unsigned long)
{
	auto *ops = reinterpret_cast<gnttab_setup_table *>(a2);
	SpinLockIrqSaveGuard guard(standin_grant_lock);
	for (unsigned long i = 0; i < a3; i++)
		ops[i].status = setup_one_locked(&ops[i]);
	return 0;
}
XEN_STANDIN_OP(gnttab_setup_table, __HYPERVISOR_grant_table_op, GNTTABOP_setup_table, standin_setup_table);

long standin_query_size(unsigned long, unsigned long a2, unsigned long a3, unsigned long, unsigned long)
{
	auto *ops = reinterpret_cast<gnttab_query_size *>(a2);
	SpinLockIrqSaveGuard guard(standin_grant_lock);
	for (unsigned long i = 0; i < a3; i++) {
		if (ops[i].dom != DOMID_SELF) {
			ops[i].status = GNTST_bad_domain;
			continue;
		}
		ops[i].nr_frames = grants.nr_frames;
		ops[i].max_nr_frames = max_frames_locked();
		ops[i].status = GNTST_okay;
	}
	return 0;
}
XEN_STANDIN_OP(gnttab_query_size, __HYPERVISOR_grant_table_op, GNTTABOP_query_size, standin_query_size);

// A hypervisor that offers only version 2 answers 2 to any request.
long standin_set_version(unsigned long, unsigned long a2, unsigned long a3, unsigned long, unsigned long)
{
	if (a3 != 1)
		return -EINVAL;
	auto *op = reinterpret_cast<gnttab_set_version *>(a2);
	if (op->version != 1 && op->version != 2)
		return -EINVAL;
	SpinLockIrqSaveGuard guard(standin_grant_lock);
	grants.version = xen_standin_grant_v2 ? 2 : static_cast<int>(op->version);
	op->version = static_cast<u32>(grants.version);
	return 0;
}
XEN_STANDIN_OP(gnttab_set_version, __HYPERVISOR_grant_table_op, GNTTABOP_set_version, standin_set_version);

long standin_get_status_frames(unsigned long, unsigned long a2, unsigned long a3, unsigned long, unsigned long)
{
	auto *ops = reinterpret_cast<gnttab_get_status_frames *>(a2);
	SpinLockIrqSaveGuard guard(standin_grant_lock);
	for (unsigned long i = 0; i < a3; i++) {
		gnttab_get_status_frames &op = ops[i];
		if (op.dom != DOMID_SELF) {
			op.status = GNTST_bad_domain;
			continue;
		}
		if (grants.version != 2 || op.nr_frames > STATUS_SLOTS || !op.frame_list) {
			op.status = GNTST_general_error;
			continue;
		}
		op.status = GNTST_okay;
		for (unsigned int f = 0; f < op.nr_frames; f++) {
			if (!grants.status[f].pfn) {
				grants.status[f].pfn = new_frame();
				grants.status[f].owned = true;
				if (!grants.status[f].pfn) {
					op.status = GNTST_general_error;
					break;
				}
			}
			op.frame_list[f] = grants.status[f].pfn;
		}
	}
	return 0;
}
XEN_STANDIN_OP(gnttab_get_status_frames, __HYPERVISOR_grant_table_op, GNTTABOP_get_status_frames,
	       standin_get_status_frames);

// The guest maps a back-end grant.
s16 map_one_locked(gnttab_map_grant_ref *op)
{
	if (take_eagain_locked(op->ref))
		return GNTST_eagain;
	if (!(op->flags & GNTMAP_host_map))
		return GNTST_general_error;
	if (op->dom != XEN_STANDIN_BACKEND_DOMID)
		return GNTST_bad_domain;
	BackendGrant *g = backend_grant_locked(op->ref);
	if (!g)
		return GNTST_bad_gntref;
	const bool readonly = op->flags & GNTMAP_readonly;
	if (g->readonly && !readonly)
		return GNTST_permission_denied;
	unsigned int slot = 0;
	while (slot < MAPPING_SLOTS && grants.guest_maps[slot].used)
		slot++;
	if (slot == MAPPING_SLOTS)
		return GNTST_no_device_space;
	phys_addr_t phys;
	if (!host_phys(op->host_addr, &phys))
		return GNTST_bad_virt_addr;
	const bool pte = op->flags & GNTMAP_contains_pte;
	if (pte) {
		// The entry gets the back end's page; a page whose contents
		// moved into a guest frame is mapped nowhere else meanwhile.
		if (g->location != g->page || (phys & (sizeof(pte_t) - 1)))
			return GNTST_general_error;
		const pteval_t prot = (_PAGE_PRESENT | (readonly ? 0 : _PAGE_RW) | _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_NX) &
				      __supported_pte_mask;
		native_set_pte(static_cast<pte_t *>(__va(phys)), __pte(__pa(g->page) | prot));
	} else {
		if (g->maps || (phys & ~PAGE_MASK))
			return GNTST_general_error;
		void *dest = __va(phys);
		memcpy(dest, g->location, PAGE_SIZE);
		g->location = dest;
	}
	g->maps++;
	grants.guest_maps[slot] = {true, pte, op->ref, op->host_addr};
	op->handle = slot;
	op->dev_bus_addr = 0;
	return GNTST_okay;
}

long standin_map_grant_ref(unsigned long, unsigned long a2, unsigned long a3, unsigned long, unsigned long)
{
	auto *ops = reinterpret_cast<gnttab_map_grant_ref *>(a2);
	SpinLockIrqSaveGuard guard(standin_grant_lock);
	for (unsigned long i = 0; i < a3; i++)
		ops[i].status = map_one_locked(&ops[i]);
	return 0;
}
XEN_STANDIN_OP(gnttab_map_grant_ref, __HYPERVISOR_grant_table_op, GNTTABOP_map_grant_ref, standin_map_grant_ref);

s16 unmap_one_locked(gnttab_unmap_grant_ref *op)
{
	if (grants.fail_unmaps) {
		grants.fail_unmaps--;
		return GNTST_general_error;
	}
	if (op->handle >= MAPPING_SLOTS || !grants.guest_maps[op->handle].used)
		return GNTST_bad_handle;
	GuestMapping &m = grants.guest_maps[op->handle];
	if (m.host_addr != op->host_addr)
		return GNTST_bad_virt_addr;
	BackendGrant *g = backend_grant_locked(m.ref);
	phys_addr_t phys;
	if (!host_phys(m.host_addr, &phys))
		return GNTST_bad_virt_addr;
	if (m.pte) {
		native_set_pte(static_cast<pte_t *>(__va(phys)), __pte(0));
		__flush_tlb_all();
	} else if (g) {
		memcpy(g->page, g->location, PAGE_SIZE);
		g->location = g->page;
	}
	if (g)
		g->maps--;
	m = {};
	return GNTST_okay;
}

long standin_unmap_grant_ref(unsigned long, unsigned long a2, unsigned long a3, unsigned long, unsigned long)
{
	auto *ops = reinterpret_cast<gnttab_unmap_grant_ref *>(a2);
	SpinLockIrqSaveGuard guard(standin_grant_lock);
	for (unsigned long i = 0; i < a3; i++)
		ops[i].status = unmap_one_locked(&ops[i]);
	return 0;
}
XEN_STANDIN_OP(gnttab_unmap_grant_ref, __HYPERVISOR_grant_table_op, GNTTABOP_unmap_grant_ref,
	       standin_unmap_grant_ref);

// One end of a copy: a back-end grant, or a frame of the guest's own.
s16 copy_end_locked(const gnttab_copy_ptr &ptr, bool is_gref, bool writing, u16 len, u8 **addr)
{
	if (static_cast<unsigned int>(ptr.offset) + len > PAGE_SIZE)
		return GNTST_bad_copy_arg;
	if (is_gref) {
		if (take_eagain_locked(ptr.u.ref))
			return GNTST_eagain;
		if (ptr.domid != XEN_STANDIN_BACKEND_DOMID)
			return GNTST_bad_domain;
		BackendGrant *g = backend_grant_locked(ptr.u.ref);
		if (!g)
			return GNTST_bad_gntref;
		if (writing && g->readonly)
			return GNTST_permission_denied;
		*addr = static_cast<u8 *>(g->location) + ptr.offset;
		return GNTST_okay;
	}
	if (ptr.domid != DOMID_SELF)
		return GNTST_bad_domain;
	if (!pfn_valid(ptr.u.gmfn))
		return GNTST_bad_page;
	*addr = static_cast<u8 *>(frame_address(ptr.u.gmfn)) + ptr.offset;
	return GNTST_okay;
}

long standin_copy(unsigned long, unsigned long a2, unsigned long a3, unsigned long, unsigned long)
{
	auto *ops = reinterpret_cast<gnttab_copy *>(a2);
	SpinLockIrqSaveGuard guard(standin_grant_lock);
	for (unsigned long i = 0; i < a3; i++) {
		gnttab_copy &op = ops[i];
		u8 *src = nullptr, *dst = nullptr;
		s16 status = copy_end_locked(op.source, op.flags & GNTCOPY_source_gref, false, op.len, &src);
		if (status == GNTST_okay)
			status = copy_end_locked(op.dest, op.flags & GNTCOPY_dest_gref, true, op.len, &dst);
		if (status == GNTST_okay)
			memmove(dst, src, op.len);
		op.status = status;
	}
	return 0;
}
XEN_STANDIN_OP(gnttab_copy, __HYPERVISOR_grant_table_op, GNTTABOP_copy, standin_copy);

} // namespace

extern "C" {

// Add-to-physmap of the grant-table space: frame idx of the table now
// lies at guest frame gpfn (its contents go with it).
long xen_standin_map_grant_frame(unsigned long idx, unsigned long gpfn)
{
	if (idx & XENMAPIDX_grant_table_status)
		return -EINVAL;
	if (!pfn_valid(gpfn))
		return -EINVAL;
	SpinLockIrqSaveGuard guard(standin_grant_lock);
	if (idx >= max_frames_locked() || idx >= FRAME_SLOTS)
		return -EINVAL;
	Frame &f = grants.frames[idx];
	if (f.pfn != gpfn) {
		if (f.pfn)
			memcpy(frame_address(gpfn), frame_address(f.pfn), PAGE_SIZE);
		else
			memset(frame_address(gpfn), 0, PAGE_SIZE);
		release_frame(f);
		f = {gpfn, false};
	}
	if (idx + 1 > grants.nr_frames)
		grants.nr_frames = static_cast<unsigned int>(idx + 1);
	return 0;
}

void *xen_standin_backend_map(grant_ref_t ref, bool readonly, unsigned int *handle, s16 *status)
{
	SpinLockIrqSaveGuard guard(standin_grant_lock);
	*status = GNTST_bad_gntref;
	unsigned long frame;
	u16 flags;
	domid_t domid;
	if (grants.version == 2) {
		grant_entry_v2 *e = entry_v2_locked(ref);
		if (!e || !status_entry_locked(ref))
			return nullptr;
		flags = __atomic_load_n(&e->hdr.flags, __ATOMIC_SEQ_CST);
		domid = e->hdr.domid;
		frame = static_cast<unsigned long>(e->full_page.frame);
	} else {
		grant_entry_v1 *e = entry_v1_locked(ref);
		if (!e)
			return nullptr;
		flags = __atomic_load_n(&e->flags, __ATOMIC_SEQ_CST);
		domid = e->domid;
		frame = e->frame;
	}
	if ((flags & GTF_type_mask) != GTF_permit_access || (flags & GTF_sub_page))
		return nullptr;
	*status = GNTST_permission_denied;
	if (domid != XEN_STANDIN_BACKEND_DOMID || (!readonly && (flags & GTF_readonly)))
		return nullptr;
	*status = GNTST_bad_page;
	if (!pfn_valid(frame))
		return nullptr;
	unsigned int slot = 0;
	while (slot < MAPPING_SLOTS && grants.backend_maps[slot].used)
		slot++;
	*status = GNTST_no_device_space;
	if (slot == MAPPING_SLOTS)
		return nullptr;
	grants.backend_maps[slot] = {true, readonly, ref};
	if (!set_use_bits_locked(ref, backend_bits_locked(ref), true)) {
		grants.backend_maps[slot] = {};
		*status = GNTST_bad_gntref;
		return nullptr;
	}
	*status = GNTST_okay;
	*handle = slot;
	return frame_address(frame);
}

s16 xen_standin_backend_unmap(unsigned int handle)
{
	SpinLockIrqSaveGuard guard(standin_grant_lock);
	if (handle >= MAPPING_SLOTS || !grants.backend_maps[handle].used)
		return GNTST_bad_handle;
	const grant_ref_t ref = grants.backend_maps[handle].ref;
	grants.backend_maps[handle] = {};
	set_use_bits_locked(ref, backend_bits_locked(ref), false);
	return GNTST_okay;
}

int xen_standin_backend_grant(bool readonly)
{
	const unsigned long page = get_zeroed_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	SpinLockIrqSaveGuard guard(standin_grant_lock);
	for (unsigned int i = 0; i < BACKEND_GRANTS; i++) {
		BackendGrant &g = grants.backend_grants[i];
		if (!g.active) {
			void *p = reinterpret_cast<void *>(page);
			g = {true, readonly, p, p, 0};
			return static_cast<int>(FIRST_BACKEND_REF + i);
		}
	}
	guard.unlock();
	free_page(page);
	return -ENOSPC;
}

void *xen_standin_backend_page(grant_ref_t ref)
{
	SpinLockIrqSaveGuard guard(standin_grant_lock);
	BackendGrant *g = backend_grant_locked(ref);
	return g ? g->location : nullptr;
}

int xen_standin_backend_revoke(grant_ref_t ref)
{
	void *page;
	{
		SpinLockIrqSaveGuard guard(standin_grant_lock);
		BackendGrant *g = backend_grant_locked(ref);
		if (!g)
			return -ENOENT;
		if (g->maps)
			return -EBUSY;
		page = g->page;
		*g = {};
	}
	free_page(reinterpret_cast<unsigned long>(page));
	return 0;
}

unsigned int xen_standin_guest_mappings(void)
{
	SpinLockIrqSaveGuard guard(standin_grant_lock);
	unsigned int n = 0;
	for (const GuestMapping &m : grants.guest_maps)
		n += m.used;
	return n;
}

void xen_standin_grant_eagain(grant_ref_t ref, unsigned int count)
{
	SpinLockIrqSaveGuard guard(standin_grant_lock);
	grants.eagain_ref = ref;
	grants.eagain_count = count;
}

void xen_standin_grant_fail_unmaps(unsigned int count)
{
	SpinLockIrqSaveGuard guard(standin_grant_lock);
	grants.fail_unmaps = count;
}

void xen_standin_grant_set_max_frames(unsigned int frames)
{
	SpinLockIrqSaveGuard guard(standin_grant_lock);
	grants.max_frames = frames < FRAME_SLOTS ? frames : FRAME_SLOTS;
}

unsigned int xen_standin_grant_frames(void)
{
	SpinLockIrqSaveGuard guard(standin_grant_lock);
	return grants.nr_frames;
}

int xen_standin_grant_version(void)
{
	SpinLockIrqSaveGuard guard(standin_grant_lock);
	return grants.version;
}

int xen_standin_grant_setup(void)
{
	if (!xen_standin_booted() || !xen_hvm_domain())
		return -ENODEV;
	if (!xen_auto_xlat_grant_frames.count) {
		const unsigned int max = gnttab_max_grant_frames();
		unsigned int order = 0;
		while ((1u << order) < max)
			order++;
		const unsigned long pages = __get_free_pages(GFP_KERNEL, order);
		auto *pfn = static_cast<unsigned long *>(kcalloc(max, sizeof(unsigned long), GFP_KERNEL));
		if (!pages || !pfn) {
			kfree(pfn);
			if (pages)
				free_pages(pages, order);
			return -ENOMEM;
		}
		memset(reinterpret_cast<void *>(pages), 0, PAGE_SIZE << order);
		const unsigned long first = static_cast<unsigned long>(__pa(pages) >> PAGE_SHIFT);
		for (unsigned int i = 0; i < max; i++)
			pfn[i] = first + i;
		xen_auto_xlat_grant_frames.pfn = pfn;
		xen_auto_xlat_grant_frames.count = max;
		xen_auto_xlat_grant_frames.vaddr = reinterpret_cast<void *>(pages);
	}
	return gnttab_init();
}

} // extern "C"

// At the platform device's level: the front ends find the table there.
static int __init xen_standin_grant_boot(void)
{
	if (!xen_standin_booted() || !xen_hvm_domain())
		return 0;
	if (int rc = xen_standin_grant_setup())
		pr_warn("xen_standin: grant table set-up failed: %d\n", rc);
	return 0;
}
device_initcall(xen_standin_grant_boot);
