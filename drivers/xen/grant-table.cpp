// Grant tables: the guest's array of entries, shared with the hypervisor,
// through which it lets another domain map, copy or receive one of its
// pages; and the batched operations through which it maps, unmaps and
// copies the pages other domains grant it.
//
// Entry r of the table (the grant reference) says which domain may do what
// with which frame. The guest owns the table's contents; the hypervisor
// sets the reading and writing bits while the other domain uses a grant,
// so entries are written in an order the other side can read at any time
// (the frame before the flags that make it valid) and revoked with a
// compare-and-swap (version 1) or a write-then-check (version 2).
//
// The table grows by whole frames, on demand and up to the hypervisor's
// maximum, and never shrinks. References 0 to 7 stay with the tools
// outside the guest. A grant that the other side still uses when its
// owner ends it is not freed: reference and page wait on the deferred
// list, which a timer retries every second.
//
// Lock: gnttab_list_lock (a spin lock taken with interrupts saved, since
// front ends end grants from interrupt handlers) guards the free list, the
// free count, the waiting callbacks, the deferred list and the table's
// growth (which therefore allocates without sleeping).
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/tlbflush.h>
#include <asm/xen/hypercall.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/timer.h>
#include <varno/vmalloc.h>
#include <varno/xen.h>
#include <varno/xen/balloon.h>
#include <varno/xen/features.h>
#include <varno/xen/grant_table.h>
#include <varno/xen/interface/memory.h>
#include <varno/xen/page.h>
#include <varno/xen_test.h>

#include "grant_table_internal.h"
#include "grant_table_rules.h"

extern "C" {
constinit struct grant_frames xen_auto_xlat_grant_frames;
EXPORT_SYMBOL(xen_auto_xlat_grant_frames);
void (*gnttab_eagain_sleep)(unsigned int ms) = nullptr;
}

namespace {

namespace rules = grant_table_rules;

// A version's entry operations.
struct gnttab_ops {
	// Maps nr_gframes frames of the table, whose machine frames are given.
	int (*map_frames)(unsigned long *frames, unsigned int nr_gframes);
	void (*unmap_frames)(void);
	void (*update_entry)(grant_ref_t ref, domid_t domid, unsigned long frame, unsigned int flags);
	// 1 when the grant was revoked, 0 while it is in use.
	int (*end_foreign_access_ref)(grant_ref_t ref, int readonly);
	unsigned long (*end_foreign_transfer_ref)(grant_ref_t ref);
	int (*query_foreign_access)(grant_ref_t ref);
	void (*update_subpage_entry)(grant_ref_t ref, domid_t domid, unsigned long frame, int flags,
				     unsigned int page_off, unsigned int length);
	void (*update_trans_entry)(grant_ref_t ref, domid_t domid, int flags, domid_t trans_domid,
				   grant_ref_t trans_gref);
};

// A grant that the other side still used when its owner ended it.
struct deferred_entry {
	struct list_head list;
	grant_ref_t ref;
	bool ro;
	u16 warn_delay; // retries left before the still-pending line
	struct page *page; // freed with the reference; may be none
};

constexpr unsigned int DEFAULT_MAX_FRAMES = 4;
constexpr unsigned int DEFERRED_BATCH = 10;
constexpr u16 DEFERRED_WARN_DELAY = 60;

constinit const gnttab_ops *gnttab_interface;
constinit int grant_table_version;
constinit unsigned int grefs_per_grant_frame;

// The mapped table (frame 0's address; the frames follow contiguously) and
// the mapped status frames of version 2.
union {
	grant_entry_v1 *v1;
	grant_entry_v2 *v2;
	void *addr;
} constinit gnttab_shared = {nullptr};
constinit grant_status_t *grstatus;

constinit unsigned int nr_grant_frames;
constinit unsigned int boot_max_nr_grant_frames;
// Set once gnttab_init has the table: nothing is granted before.
constinit bool gnttab_ready;

// The free list's links: page r / 1024, slot r % 1024; the array is sized
// at boot for the maximum number of frames, the pages for those in use.
constinit grant_ref_t **gnttab_list;
constinit unsigned int gnttab_list_pages; // pages allocated

constinit DEFINE_SPINLOCK(gnttab_list_lock);
constinit grant_ref_t gnttab_free_head = GNTTAB_LIST_END;  // gnttab_list_lock
constinit int gnttab_free_count;			     // gnttab_list_lock
constinit gnttab_free_callback *gnttab_free_callback_list; // gnttab_list_lock
constinit struct list_head deferred_list = LIST_HEAD_INIT(deferred_list); // gnttab_list_lock
constinit struct timer_list deferred_timer;
constinit bool deferred_timer_ready;

// Paravirtual mapping areas: reserved at boot for the maximum number of
// frames of each kind.
constinit gnttab_vm_area gnttab_shared_vm_area;
constinit gnttab_vm_area gnttab_status_vm_area;

constinit u64 deferred_freed; // references the deferred timer gave back

bool translated() { return xen_feature(XENFEAT_auto_translated_physmap); }

grant_ref_t &link(grant_ref_t ref) { return gnttab_list[ref / rules::LINKS_PER_PAGE][ref % rules::LINKS_PER_PAGE]; }

auto links() { return [](grant_ref_t r) -> grant_ref_t & { return link(r); }; }

// References of the frames in use.
grant_ref_t nr_refs() { return nr_grant_frames * grefs_per_grant_frame; }

// A reference inside the table: anything else is ignored rather than
// written beyond it.
bool valid_ref(grant_ref_t ref) { return gnttab_ready && ref < nr_refs(); }

template <typename T>
T read_once(const T &v)
{
	return __atomic_load_n(&v, __ATOMIC_RELAXED);
}

template <typename T>
void write_once(T &v, T value)
{
	__atomic_store_n(&v, value, __ATOMIC_RELAXED);
}

// The maximum the hypervisor reports now, or the default when it will not.
unsigned int __max_nr_grant_frames()
{
	gnttab_query_size query = {};
	query.dom = DOMID_SELF;
	const long rc = HYPERVISOR_grant_table_op(GNTTABOP_query_size, &query, 1);
	if (rc < 0 || query.status != GNTST_okay)
		return DEFAULT_MAX_FRAMES;
	return query.max_nr_frames;
}

// Waiters whose count is now free run, in order, with the lock held; the
// others wait on.
void check_free_callbacks_locked()
{
	lockdep_assert_held(&gnttab_list_lock);
	gnttab_free_callback *callback = gnttab_free_callback_list;
	gnttab_free_callback_list = nullptr;
	while (callback) {
		gnttab_free_callback *next = callback->next;
		if (gnttab_free_count >= callback->count) {
			callback->next = nullptr;
			callback->fn(callback->arg);
		} else {
			callback->next = gnttab_free_callback_list;
			gnttab_free_callback_list = callback;
		}
		callback = next;
	}
}

void put_free_entry(grant_ref_t ref)
{
	SpinLockIrqSaveGuard guard(gnttab_list_lock);
	link(ref) = gnttab_free_head;
	gnttab_free_head = ref;
	gnttab_free_count++;
	check_free_callbacks_locked();
}

int gnttab_map(unsigned int start_idx, unsigned int end_idx);

// Adds the frames that make `more` further references free.
int gnttab_expand_locked(unsigned int more)
{
	lockdep_assert_held(&gnttab_list_lock);
	const unsigned int extra = rules::extra_frames(more, 0, grefs_per_grant_frame);
	if (nr_grant_frames + extra > gnttab_max_grant_frames())
		return -ENOSPC;
	if (int rc = gnttab_map(nr_grant_frames, nr_grant_frames + extra - 1))
		return rc;

	const unsigned int want = rules::list_pages(nr_grant_frames + extra, grefs_per_grant_frame);
	const unsigned int had = gnttab_list_pages;
	for (unsigned int i = had; i < want; i++) {
		gnttab_list[i] = reinterpret_cast<grant_ref_t *>(__get_free_page(GFP_ATOMIC));
		if (!gnttab_list[i]) {
			for (unsigned int j = had; j < i; j++) {
				free_page(reinterpret_cast<unsigned long>(gnttab_list[j]));
				gnttab_list[j] = nullptr;
			}
			return -ENOMEM;
		}
	}
	gnttab_list_pages = want;

	const grant_ref_t first = nr_refs();
	const grant_ref_t count = extra * grefs_per_grant_frame;
	rules::chain(links(), first, count, gnttab_free_head);
	gnttab_free_head = first;
	gnttab_free_count += static_cast<int>(count);
	nr_grant_frames += extra;
	check_free_callbacks_locked();
	return 0;
}

// Takes count references off the free list, growing the table when too
// few are free; the first of them (a list ending in GNTTAB_LIST_END) or
// the error.
int get_free_entries(unsigned int count)
{
	SpinLockIrqSaveGuard guard(gnttab_list_lock);
	if (!gnttab_ready)
		return -ENODEV;
	if (gnttab_free_count < static_cast<int>(count)) {
		if (int rc = gnttab_expand_locked(count - static_cast<unsigned int>(gnttab_free_count)))
			return rc;
	}
	const grant_ref_t ref = rules::take(links(), gnttab_free_head, count);
	gnttab_free_count -= static_cast<int>(count);
	return static_cast<int>(ref);
}

// Version 1.

void gnttab_update_entry_v1(grant_ref_t ref, domid_t domid, unsigned long frame, unsigned int flags)
{
	grant_entry_v1 &entry = gnttab_shared.v1[ref];
	write_once(entry.domid, domid);
	write_once(entry.frame, static_cast<u32>(frame));
	smp_wmb();
	write_once(entry.flags, static_cast<u16>(flags));
}

int gnttab_end_foreign_access_ref_v1(grant_ref_t ref, int)
{
	u16 *pflags = &gnttab_shared.v1[ref].flags;
	u16 flags = read_once(*pflags);
	for (;;) {
		if (flags & (GTF_reading | GTF_writing))
			return 0;
		const u16 found = cmpxchg(pflags, flags, static_cast<u16>(0));
		if (found == flags)
			return 1;
		flags = found;
	}
}

// Waits for a transfer into the slot to finish; 0 when none had started.
template <typename Entry>
unsigned long end_foreign_transfer(u16 *pflags, Entry frame)
{
	u16 flags;
	while (!((flags = read_once(*pflags)) & GTF_transfer_committed)) {
		if (cmpxchg(pflags, flags, static_cast<u16>(0)) == flags)
			return 0;
		cpu_relax();
	}
	while (!(read_once(*pflags) & GTF_transfer_completed))
		cpu_relax();
	smp_rmb();
	const unsigned long received = frame();
	BUG_ON(received == 0);
	return received;
}

unsigned long gnttab_end_foreign_transfer_ref_v1(grant_ref_t ref)
{
	return end_foreign_transfer(&gnttab_shared.v1[ref].flags,
				    [ref] { return static_cast<unsigned long>(read_once(gnttab_shared.v1[ref].frame)); });
}

int gnttab_query_foreign_access_v1(grant_ref_t ref)
{
	return read_once(gnttab_shared.v1[ref].flags) & (GTF_reading | GTF_writing);
}

// Writes the machine frames into the area's page-table entries: present,
// writable, accessed, dirty, global, no-execute, as far as the processor
// has them.
void map_frames_into(gnttab_vm_area &area, const unsigned long *frames, unsigned int nr)
{
	const pteval_t prot = (_PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_GLOBAL | _PAGE_NX) &
			      __supported_pte_mask;
	const unsigned long base = reinterpret_cast<unsigned long>(area.area->addr);
	for (unsigned int i = 0; i < nr; i++)
		set_pte_at(&init_mm, base + i * PAGE_SIZE, area.ptes[i],
			   __pte((static_cast<pteval_t>(frames[i]) << PAGE_SHIFT) | prot));
}

void unmap_frames_from(gnttab_vm_area &area, unsigned int nr)
{
	if (!area.area)
		return;
	const unsigned long base = reinterpret_cast<unsigned long>(area.area->addr);
	for (unsigned int i = 0; i < nr; i++)
		set_pte_at(&init_mm, base + i * PAGE_SIZE, area.ptes[i], __pte(0));
	flush_tlb_kernel_range(base, base + nr * PAGE_SIZE);
}

int gnttab_map_frames_v1(unsigned long *frames, unsigned int nr_gframes)
{
	if (!gnttab_shared_vm_area.area)
		return -ENOMEM;
	map_frames_into(gnttab_shared_vm_area, frames, nr_gframes);
	gnttab_shared.addr = gnttab_shared_vm_area.area->addr;
	return 0;
}

void gnttab_unmap_frames_v1() { unmap_frames_from(gnttab_shared_vm_area, nr_grant_frames); }

// Version 2.

void gnttab_update_entry_v2(grant_ref_t ref, domid_t domid, unsigned long frame, unsigned int flags)
{
	grant_entry_v2 &entry = gnttab_shared.v2[ref];
	write_once(entry.hdr.domid, domid);
	write_once(entry.full_page.frame, static_cast<u64>(frame));
	smp_wmb();
	write_once(entry.hdr.flags, static_cast<u16>(flags));
}

void gnttab_update_subpage_entry_v2(grant_ref_t ref, domid_t domid, unsigned long frame, int flags,
				    unsigned int page_off, unsigned int length)
{
	grant_entry_v2 &entry = gnttab_shared.v2[ref];
	write_once(entry.sub_page.page_off, static_cast<u16>(page_off));
	write_once(entry.sub_page.frame, static_cast<u64>(frame));
	write_once(entry.sub_page.length, static_cast<u16>(length));
	write_once(entry.hdr.domid, domid);
	smp_wmb();
	write_once(entry.hdr.flags, static_cast<u16>(flags | GTF_sub_page | GTF_permit_access));
}

void gnttab_update_trans_entry_v2(grant_ref_t ref, domid_t domid, int flags, domid_t trans_domid,
				  grant_ref_t trans_gref)
{
	grant_entry_v2 &entry = gnttab_shared.v2[ref];
	write_once(entry.transitive.trans_domid, trans_domid);
	write_once(entry.hdr.domid, domid);
	write_once(entry.transitive.gref, trans_gref);
	smp_wmb();
	write_once(entry.hdr.flags, static_cast<u16>(flags | GTF_transitive));
}

int gnttab_end_foreign_access_ref_v2(grant_ref_t ref, int)
{
	write_once(gnttab_shared.v2[ref].hdr.flags, static_cast<u16>(0));
	smp_mb();
	if (read_once(grstatus[ref]) & (GTF_reading | GTF_writing))
		return 0;
	return 1;
}

unsigned long gnttab_end_foreign_transfer_ref_v2(grant_ref_t ref)
{
	return end_foreign_transfer(&gnttab_shared.v2[ref].hdr.flags, [ref] {
		return static_cast<unsigned long>(read_once(gnttab_shared.v2[ref].full_page.frame));
	});
}

int gnttab_query_foreign_access_v2(grant_ref_t ref) { return read_once(grstatus[ref]) & (GTF_reading | GTF_writing); }

// The machine frames of the status frames that cover nr_gframes table
// frames; -ENOSYS from the hypervisor is returned, another refusal is
// fatal.
int get_status_frames(unsigned int nr_sframes, u64 *sframes)
{
	gnttab_get_status_frames getframes = {};
	getframes.nr_frames = nr_sframes;
	getframes.dom = DOMID_SELF;
	getframes.frame_list = sframes;
	const long rc = HYPERVISOR_grant_table_op(GNTTABOP_get_status_frames, &getframes, 1);
	if (rc == -ENOSYS)
		return -ENOSYS;
	if (rc || getframes.status != GNTST_okay)
		panic("xen:grant_table: get_status_frames failed: rc %ld status %d", rc, getframes.status);
	return 0;
}

int gnttab_map_frames_v2(unsigned long *frames, unsigned int nr_gframes)
{
	const unsigned int nr_sframes = rules::status_frames(nr_gframes);
	u64 *sframes = static_cast<u64 *>(kcalloc(nr_sframes, sizeof(u64), GFP_ATOMIC));
	if (!sframes)
		return -ENOMEM;
	const int rc = get_status_frames(nr_sframes, sframes);
	if (rc) {
		kfree(sframes);
		return rc;
	}
	if (!gnttab_status_vm_area.area) {
		kfree(sframes);
		return -ENOMEM;
	}
	static_assert(sizeof(unsigned long) == sizeof(u64));
	map_frames_into(gnttab_status_vm_area, reinterpret_cast<const unsigned long *>(sframes), nr_sframes);
	kfree(sframes);
	grstatus = static_cast<grant_status_t *>(gnttab_status_vm_area.area->addr);
	return gnttab_map_frames_v1(frames, nr_gframes);
}

void gnttab_unmap_frames_v2()
{
	unmap_frames_from(gnttab_shared_vm_area, nr_grant_frames);
	unmap_frames_from(gnttab_status_vm_area, rules::status_frames(nr_grant_frames));
}

constexpr gnttab_ops gnttab_v1_ops = {
	gnttab_map_frames_v1,
	gnttab_unmap_frames_v1,
	gnttab_update_entry_v1,
	gnttab_end_foreign_access_ref_v1,
	gnttab_end_foreign_transfer_ref_v1,
	gnttab_query_foreign_access_v1,
	nullptr,
	nullptr,
};

constexpr gnttab_ops gnttab_v2_ops = {
	gnttab_map_frames_v2,
	gnttab_unmap_frames_v2,
	gnttab_update_entry_v2,
	gnttab_end_foreign_access_ref_v2,
	gnttab_end_foreign_transfer_ref_v2,
	gnttab_query_foreign_access_v2,
	gnttab_update_subpage_entry_v2,
	gnttab_update_trans_entry_v2,
};

// A translated guest under version 2 sees its status frames at the guest
// frames get_status_frames names; they go into the status area reserved
// at boot, so that growing the table (with the lock held) maps them
// without sleeping (the pages stay the hypervisor's).
int map_translated_status(unsigned int nr_gframes)
{
	const unsigned int nr_sframes = rules::status_frames(nr_gframes);
	if (!gnttab_status_vm_area.area)
		return -ENOMEM;
	u64 *sframes = static_cast<u64 *>(kcalloc(nr_sframes, sizeof(u64), GFP_ATOMIC));
	if (!sframes)
		return -ENOMEM;
	int rc = get_status_frames(nr_sframes, sframes);
	for (unsigned int i = 0; !rc && i < nr_sframes; i++)
		if (!pfn_valid(sframes[i]))
			rc = -EINVAL;
	if (!rc) {
		static_assert(sizeof(unsigned long) == sizeof(u64));
		map_frames_into(gnttab_status_vm_area, reinterpret_cast<const unsigned long *>(sframes), nr_sframes);
		grstatus = static_cast<grant_status_t *>(gnttab_status_vm_area.area->addr);
	}
	kfree(sframes);
	return rc;
}

// Maps table frames start_idx..end_idx: a translated guest places them at
// its auto frames (the highest first, so that the hypervisor grows the
// table once); another asks for the machine frames of all frames up to
// end_idx and maps them through the version's operations.
int gnttab_map(unsigned int start_idx, unsigned int end_idx)
{
	if (translated()) {
		if (xen_auto_xlat_grant_frames.count < end_idx + 1)
			panic("xen:grant_table: %u auto frames for %u grant frames", xen_auto_xlat_grant_frames.count,
			      end_idx + 1);
		for (unsigned int i = end_idx + 1; i-- > start_idx;) {
			xen_add_to_physmap xatp = {};
			xatp.domid = DOMID_SELF;
			xatp.idx = i;
			xatp.space = XENMAPSPACE_grant_table;
			xatp.gpfn = xen_auto_xlat_grant_frames.pfn[i];
			const long rc = HYPERVISOR_memory_op(XENMEM_add_to_physmap, &xatp);
			if (rc) {
				pr_warn("xen:grant_table: grant table add_to_physmap failed, err=%ld\n", rc);
				return static_cast<int>(rc);
			}
		}
		if (grant_table_version == 2)
			return map_translated_status(end_idx + 1);
		return 0;
	}

	const unsigned int nr_gframes = end_idx + 1;
	unsigned long *frames = static_cast<unsigned long *>(kcalloc(nr_gframes, sizeof(unsigned long), GFP_ATOMIC));
	if (!frames)
		return -ENOMEM;
	gnttab_setup_table setup = {};
	setup.dom = DOMID_SELF;
	setup.nr_frames = nr_gframes;
	setup.frame_list = frames;
	const long rc = HYPERVISOR_grant_table_op(GNTTABOP_setup_table, &setup, 1);
	if (rc == -ENOSYS) {
		kfree(frames);
		return -ENOSYS;
	}
	if (rc || setup.status != GNTST_okay)
		panic("xen:grant_table: setup_table failed: rc %ld status %d", rc, setup.status);
	const int mapped = gnttab_interface->map_frames(frames, nr_gframes);
	kfree(frames);
	if (mapped)
		panic("xen:grant_table: mapping %u grant frames failed: %d", nr_gframes, mapped);
	return 0;
}

void gnttab_request_version()
{
	gnttab_set_version gsv = {1};
	const long rc = HYPERVISOR_grant_table_op(GNTTABOP_set_version, &gsv, 1);
	if (rc == 0 && gsv.version == 2) {
		grant_table_version = 2;
		grefs_per_grant_frame = GREFS_PER_FRAME_V2;
		gnttab_interface = &gnttab_v2_ops;
	} else {
		if (grant_table_version == 2)
			panic("we need grant tables version 2, but only version 1 is available");
		grant_table_version = 1;
		grefs_per_grant_frame = GREFS_PER_FRAME_V1;
		gnttab_interface = &gnttab_v1_ops;
	}
	pr_info("xen:grant_table: Grant tables using version %d layout\n", grant_table_version);
}

int gnttab_setup()
{
	if (gnttab_max_grant_frames() < nr_grant_frames)
		return -ENOSYS;
	if (translated() && !gnttab_shared.addr) {
		gnttab_shared.addr = xen_auto_xlat_grant_frames.vaddr;
		if (!gnttab_shared.addr) {
			pr_warn("xen:grant_table: gnttab share frames (addr=0x%08lx) is not mapped!\n",
				reinterpret_cast<unsigned long>(xen_auto_xlat_grant_frames.vaddr));
			return -ENOMEM;
		}
	}
	return gnttab_map(0, nr_grant_frames - 1);
}

// Reserves an area of nr pages and its page-table entries.
int reserve_area(gnttab_vm_area &area, unsigned int nr)
{
	area.ptes = static_cast<pte_t **>(kcalloc(nr, sizeof(pte_t *), GFP_KERNEL));
	if (!area.ptes)
		return -ENOMEM;
	area.area = alloc_vm_area(PAGE_SIZE * nr, area.ptes);
	if (!area.area) {
		kfree(area.ptes);
		area.ptes = nullptr;
		return -ENOMEM;
	}
	return 0;
}

void release_area(gnttab_vm_area &area)
{
	if (area.area)
		free_vm_area(area.area);
	kfree(area.ptes);
	area = {};
}

void free_list_pages()
{
	for (unsigned int i = 0; i < gnttab_list_pages; i++)
		free_page(reinterpret_cast<unsigned long>(gnttab_list[i]));
	kfree(gnttab_list);
	gnttab_list = nullptr;
	gnttab_list_pages = 0;
}

void gnttab_handle_deferred(unsigned long);

void gnttab_add_deferred(grant_ref_t ref, bool readonly, struct page *page)
{
	auto *entry = static_cast<deferred_entry *>(kmalloc(sizeof(deferred_entry), GFP_ATOMIC));
	const long pfn = page ? static_cast<long>(page_to_pfn(page)) : -1;
	if (!entry) {
		printk(KERN_WARNING "%s g.e. %#x (pfn %#lx)\n", "leaking", ref, pfn);
		return;
	}
	entry->ref = ref;
	entry->ro = readonly;
	entry->page = page;
	entry->warn_delay = DEFERRED_WARN_DELAY;
	{
		SpinLockIrqSaveGuard guard(gnttab_list_lock);
		list_add_tail(&entry->list, &deferred_list);
		if (!timer_pending(&deferred_timer))
			mod_timer(&deferred_timer, jiffies + HZ);
	}
	pr_debug("%s g.e. %#x (pfn %#lx)\n", "deferring", ref, pfn);
}

// Retries the deferred entries, at most ten a run, stopping at the first
// one this run put back; the lock is dropped around each revocation.
void gnttab_handle_deferred(unsigned long)
{
	unsigned int left = DEFERRED_BATCH;
	deferred_entry *first = nullptr;
	SpinLockIrqSaveGuard guard(gnttab_list_lock);
	while (left--) {
		if (list_empty(&deferred_list))
			break;
		deferred_entry *entry = list_first_entry(&deferred_list, deferred_entry, list);
		if (entry == first)
			break;
		list_del(&entry->list);
		guard.unlock();
		if (gnttab_interface->end_foreign_access_ref(entry->ref, entry->ro)) {
			put_free_entry(entry->ref);
			if (entry->page) {
				pr_debug("xen:grant_table: freeing g.e. %#x (pfn %#lx)\n", entry->ref,
					 page_to_pfn(entry->page));
				__free_page(entry->page);
			} else {
				pr_info("xen:grant_table: freeing g.e. %#x\n", entry->ref);
			}
			kfree(entry);
			entry = nullptr;
			__atomic_add_fetch(&deferred_freed, 1, __ATOMIC_RELAXED);
		} else {
			if (!--entry->warn_delay)
				pr_info("xen:grant_table: g.e. %#x still pending\n", entry->ref);
			if (!first)
				first = entry;
		}
		guard.relock();
		if (entry)
			list_add_tail(&entry->list, &deferred_list);
		else if (list_empty(&deferred_list))
			break;
	}
	if (!list_empty(&deferred_list) && !timer_pending(&deferred_timer))
		mod_timer(&deferred_timer, jiffies + HZ);
}

// Retries one element whose target page is paged out, backing off; an
// element that stays out gets status bad page and one error line.
void gnttab_retry_eagain_gop(unsigned int cmd, void *gop, s16 *status, const char *func)
{
	bool gave_up = false;
	*status = rules::retry_eagain(
		[&]() -> s16 {
			if (HYPERVISOR_grant_table_op(cmd, gop, 1))
				panic("xen:grant_table: %s: grant operation %u refused", func, cmd);
			return read_once(*status);
		},
		[](unsigned int ms) {
			if (auto *sleep = gnttab_eagain_sleep)
				sleep(ms);
			else
				msleep(ms);
		},
		&gave_up);
	if (gave_up)
		pr_err("xen:grant_table: %s: %s eagain grant\n", func, current->comm);
}

} // namespace

extern "C" {

// Free list.

int gnttab_alloc_grant_references(u16 count, grant_ref_t *head)
{
	if (!count) {
		*head = GNTTAB_LIST_END;
		return 0;
	}
	const int h = get_free_entries(count);
	if (h < 0)
		return -ENOSPC;
	*head = static_cast<grant_ref_t>(h);
	return 0;
}
EXPORT_SYMBOL_GPL(gnttab_alloc_grant_references);

int gnttab_empty_grant_references(const grant_ref_t *private_head) { return *private_head == GNTTAB_LIST_END; }
EXPORT_SYMBOL_GPL(gnttab_empty_grant_references);

int gnttab_claim_grant_reference(grant_ref_t *private_head)
{
	const grant_ref_t g = *private_head;
	if (g == GNTTAB_LIST_END)
		return -ENOSPC;
	*private_head = link(g);
	return static_cast<int>(g);
}
EXPORT_SYMBOL_GPL(gnttab_claim_grant_reference);

void gnttab_release_grant_reference(grant_ref_t *private_head, grant_ref_t release)
{
	link(release) = *private_head;
	*private_head = release;
}
EXPORT_SYMBOL_GPL(gnttab_release_grant_reference);

void gnttab_free_grant_reference(grant_ref_t ref)
{
	if (valid_ref(ref))
		put_free_entry(ref);
}
EXPORT_SYMBOL_GPL(gnttab_free_grant_reference);

void gnttab_free_grant_references(grant_ref_t head)
{
	if (head == GNTTAB_LIST_END)
		return;
	SpinLockIrqSaveGuard guard(gnttab_list_lock);
	gnttab_free_count += static_cast<int>(rules::put_list(links(), gnttab_free_head, head));
	check_free_callbacks_locked();
}
EXPORT_SYMBOL_GPL(gnttab_free_grant_references);

void gnttab_request_free_callback(struct gnttab_free_callback *callback, void (*fn)(void *), void *arg, u16 count)
{
	SpinLockIrqSaveGuard guard(gnttab_list_lock);
	for (gnttab_free_callback *cb = gnttab_free_callback_list; cb; cb = cb->next)
		if (cb == callback)
			return;
	callback->fn = fn;
	callback->arg = arg;
	callback->count = count;
	callback->next = gnttab_free_callback_list;
	gnttab_free_callback_list = callback;
	check_free_callbacks_locked();
}
EXPORT_SYMBOL_GPL(gnttab_request_free_callback);

void gnttab_cancel_free_callback(struct gnttab_free_callback *callback)
{
	SpinLockIrqSaveGuard guard(gnttab_list_lock);
	for (gnttab_free_callback **pcb = &gnttab_free_callback_list; *pcb; pcb = &(*pcb)->next) {
		if (*pcb == callback) {
			*pcb = callback->next;
			callback->next = nullptr;
			return;
		}
	}
}
EXPORT_SYMBOL_GPL(gnttab_cancel_free_callback);

// Granting.

void gnttab_grant_foreign_access_ref(grant_ref_t ref, domid_t domid, unsigned long frame, int readonly)
{
	if (!valid_ref(ref))
		return;
	gnttab_interface->update_entry(ref, domid, frame, GTF_permit_access | (readonly ? GTF_readonly : 0));
}
EXPORT_SYMBOL_GPL(gnttab_grant_foreign_access_ref);

int gnttab_grant_foreign_access(domid_t domid, unsigned long frame, int readonly)
{
	const int ref = get_free_entries(1);
	if (ref < 0)
		return ref == -ENODEV ? -ENODEV : -ENOSPC;
	gnttab_grant_foreign_access_ref(static_cast<grant_ref_t>(ref), domid, frame, readonly);
	return ref;
}
EXPORT_SYMBOL_GPL(gnttab_grant_foreign_access);

bool gnttab_subpage_grants_available(void) { return gnttab_interface && gnttab_interface->update_subpage_entry; }
EXPORT_SYMBOL_GPL(gnttab_subpage_grants_available);

int gnttab_grant_foreign_access_subpage_ref(grant_ref_t ref, domid_t domid, unsigned long frame, int flags,
					    unsigned int page_off, unsigned int length)
{
	if (!rules::subpage_flags_allowed(flags))
		return -EPERM;
	if (!gnttab_subpage_grants_available())
		return -ENOSYS;
	if (!valid_ref(ref) || page_off > PAGE_SIZE || length > PAGE_SIZE - page_off)
		return -EINVAL;
	gnttab_interface->update_subpage_entry(ref, domid, frame, flags, page_off, length);
	return 0;
}
EXPORT_SYMBOL_GPL(gnttab_grant_foreign_access_subpage_ref);

int gnttab_grant_foreign_access_subpage(domid_t domid, unsigned long frame, int flags, unsigned int page_off,
					unsigned int length)
{
	const int ref = get_free_entries(1);
	if (ref < 0)
		return -ENOSPC;
	const int rc = gnttab_grant_foreign_access_subpage_ref(static_cast<grant_ref_t>(ref), domid, frame, flags,
							       page_off, length);
	if (rc < 0) {
		put_free_entry(static_cast<grant_ref_t>(ref));
		return rc;
	}
	return ref;
}
EXPORT_SYMBOL_GPL(gnttab_grant_foreign_access_subpage);

bool gnttab_trans_grants_available(void) { return gnttab_interface && gnttab_interface->update_trans_entry; }
EXPORT_SYMBOL_GPL(gnttab_trans_grants_available);

int gnttab_grant_foreign_access_trans_ref(grant_ref_t ref, domid_t domid, int flags, domid_t trans_domid,
					  grant_ref_t trans_gref)
{
	if (!rules::trans_flags_allowed(flags))
		return -EPERM;
	if (!gnttab_trans_grants_available())
		return -ENOSYS;
	if (!valid_ref(ref))
		return -EINVAL;
	gnttab_interface->update_trans_entry(ref, domid, flags, trans_domid, trans_gref);
	return 0;
}
EXPORT_SYMBOL_GPL(gnttab_grant_foreign_access_trans_ref);

int gnttab_grant_foreign_access_trans(domid_t domid, int flags, domid_t trans_domid, grant_ref_t trans_gref)
{
	const int ref = get_free_entries(1);
	if (ref < 0)
		return -ENOSPC;
	const int rc =
		gnttab_grant_foreign_access_trans_ref(static_cast<grant_ref_t>(ref), domid, flags, trans_domid, trans_gref);
	if (rc < 0) {
		put_free_entry(static_cast<grant_ref_t>(ref));
		return rc;
	}
	return ref;
}
EXPORT_SYMBOL_GPL(gnttab_grant_foreign_access_trans);

void gnttab_grant_foreign_transfer_ref(grant_ref_t ref, domid_t domid, unsigned long pfn)
{
	if (!valid_ref(ref))
		return;
	gnttab_interface->update_entry(ref, domid, pfn, GTF_accept_transfer);
}
EXPORT_SYMBOL_GPL(gnttab_grant_foreign_transfer_ref);

int gnttab_grant_foreign_transfer(domid_t domid, unsigned long pfn)
{
	const int ref = get_free_entries(1);
	if (ref < 0)
		return -ENOSPC;
	gnttab_grant_foreign_transfer_ref(static_cast<grant_ref_t>(ref), domid, pfn);
	return ref;
}
EXPORT_SYMBOL_GPL(gnttab_grant_foreign_transfer);

// Ending.

int gnttab_query_foreign_access(grant_ref_t ref)
{
	if (!valid_ref(ref))
		return 0;
	return gnttab_interface->query_foreign_access(ref);
}
EXPORT_SYMBOL_GPL(gnttab_query_foreign_access);

int gnttab_end_foreign_access_ref(grant_ref_t ref, int readonly)
{
	if (!valid_ref(ref))
		return 0;
	if (gnttab_interface->end_foreign_access_ref(ref, readonly))
		return 1;
	pr_warn("xen:grant_table: WARNING: g.e. %#x still in use!\n", ref);
	return 0;
}
EXPORT_SYMBOL_GPL(gnttab_end_foreign_access_ref);

void gnttab_end_foreign_access(grant_ref_t ref, int readonly, unsigned long page)
{
	if (!valid_ref(ref)) {
		pr_warn("xen:grant_table: WARNING: g.e. %#x is no grant\n", ref);
		return;
	}
	if (gnttab_end_foreign_access_ref(ref, readonly)) {
		put_free_entry(ref);
		if (page)
			free_page(page);
	} else {
		gnttab_add_deferred(ref, readonly != 0, page ? virt_to_page(reinterpret_cast<void *>(page)) : nullptr);
	}
}
EXPORT_SYMBOL_GPL(gnttab_end_foreign_access);

unsigned long gnttab_end_foreign_transfer_ref(grant_ref_t ref)
{
	if (!valid_ref(ref))
		return 0;
	return gnttab_interface->end_foreign_transfer_ref(ref);
}
EXPORT_SYMBOL_GPL(gnttab_end_foreign_transfer_ref);

unsigned long gnttab_end_foreign_transfer(grant_ref_t ref)
{
	if (!valid_ref(ref))
		return 0;
	const unsigned long frame = gnttab_end_foreign_transfer_ref(ref);
	put_free_entry(ref);
	return frame;
}
EXPORT_SYMBOL_GPL(gnttab_end_foreign_transfer);

// Mapping and copying other domains' grants.

void gnttab_batch_map(struct gnttab_map_grant_ref *batch, unsigned int count)
{
	if (HYPERVISOR_grant_table_op(GNTTABOP_map_grant_ref, batch, count))
		panic("xen:grant_table: gnttab_batch_map: map_grant_ref refused");
	for (unsigned int i = 0; i < count; i++)
		if (batch[i].status == GNTST_eagain)
			gnttab_retry_eagain_gop(GNTTABOP_map_grant_ref, &batch[i], &batch[i].status, "gnttab_batch_map");
}
EXPORT_SYMBOL_GPL(gnttab_batch_map);

void gnttab_batch_copy(struct gnttab_copy *batch, unsigned int count)
{
	if (HYPERVISOR_grant_table_op(GNTTABOP_copy, batch, count))
		panic("xen:grant_table: gnttab_batch_copy: copy refused");
	for (unsigned int i = 0; i < count; i++)
		if (batch[i].status == GNTST_eagain)
			gnttab_retry_eagain_gop(GNTTABOP_copy, &batch[i], &batch[i].status, "gnttab_batch_copy");
}
EXPORT_SYMBOL_GPL(gnttab_batch_copy);

int gnttab_map_refs(struct gnttab_map_grant_ref *map_ops, struct gnttab_map_grant_ref *kmap_ops,
		    struct page **pages, unsigned int count)
{
	if (long ret = HYPERVISOR_grant_table_op(GNTTABOP_map_grant_ref, map_ops, count))
		return static_cast<int>(ret);
	for (unsigned int i = 0; i < count; i++)
		if (map_ops[i].status == GNTST_eagain)
			gnttab_retry_eagain_gop(GNTTABOP_map_grant_ref, &map_ops[i], &map_ops[i].status,
						"gnttab_map_refs");
	return set_foreign_p2m_mapping(map_ops, kmap_ops, pages, count);
}
EXPORT_SYMBOL_GPL(gnttab_map_refs);

int gnttab_unmap_refs(struct gnttab_unmap_grant_ref *unmap_ops, struct gnttab_map_grant_ref *kmap_ops,
		      struct page **pages, unsigned int count)
{
	if (long ret = HYPERVISOR_grant_table_op(GNTTABOP_unmap_grant_ref, unmap_ops, count))
		return static_cast<int>(ret);
	return clear_foreign_p2m_mapping(unmap_ops, kmap_ops, pages, count);
}
EXPORT_SYMBOL_GPL(gnttab_unmap_refs);

// Set-up.

unsigned int gnttab_max_grant_frames(void)
{
	const unsigned int xen_max = __max_nr_grant_frames();
	if (!boot_max_nr_grant_frames)
		boot_max_nr_grant_frames = xen_max;
	return xen_max < boot_max_nr_grant_frames ? xen_max : boot_max_nr_grant_frames;
}
EXPORT_SYMBOL_GPL(gnttab_max_grant_frames);

int gnttab_setup_auto_xlat_frames(phys_addr_t addr)
{
	if (xen_auto_xlat_grant_frames.count)
		return -EINVAL;
	const unsigned int max_nr_gframes = __max_nr_grant_frames();
	void *vaddr = xen_remap(addr, PAGE_SIZE * max_nr_gframes);
	if (!vaddr) {
		pr_warn("xen:grant_table: Failed to ioremap gnttab share frames (addr=%pa)!\n", &addr);
		return -ENOMEM;
	}
	auto *pfn = static_cast<unsigned long *>(kcalloc(max_nr_gframes, sizeof(unsigned long), GFP_KERNEL));
	if (!pfn) {
		xen_unmap(vaddr);
		return -ENOMEM;
	}
	for (unsigned int i = 0; i < max_nr_gframes; i++)
		pfn[i] = static_cast<unsigned long>(addr >> PAGE_SHIFT) + i;
	xen_auto_xlat_grant_frames.vaddr = vaddr;
	xen_auto_xlat_grant_frames.pfn = pfn;
	xen_auto_xlat_grant_frames.count = max_nr_gframes;
	return 0;
}
EXPORT_SYMBOL_GPL(gnttab_setup_auto_xlat_frames);

void gnttab_free_auto_xlat_frames(void)
{
	if (!xen_auto_xlat_grant_frames.count)
		return;
	kfree(xen_auto_xlat_grant_frames.pfn);
	xen_unmap(xen_auto_xlat_grant_frames.vaddr);
	xen_auto_xlat_grant_frames = {};
}
EXPORT_SYMBOL_GPL(gnttab_free_auto_xlat_frames);

int gnttab_init(void)
{
	// The table exists once; a second caller finds it (set-up may be
	// reached from more than one start-up path).
	if (gnttab_ready)
		return 0;
	if (!deferred_timer_ready) {
		setup_timer(&deferred_timer, gnttab_handle_deferred, 0);
		deferred_timer_ready = true;
	}
	gnttab_request_version();
	const unsigned int max_nr_gframes = gnttab_max_grant_frames();
	nr_grant_frames = 1;
	// A maximum below one frame leaves the set-up nothing to map: no
	// list is sized for it.
	if (max_nr_gframes < nr_grant_frames)
		return -ENODEV;

	const unsigned int max_list_pages = rules::list_pages(max_nr_gframes, grefs_per_grant_frame);
	gnttab_list = static_cast<grant_ref_t **>(kcalloc(max_list_pages, sizeof(grant_ref_t *), GFP_KERNEL));
	if (!gnttab_list)
		return -ENOMEM;
	const unsigned int first_pages = rules::list_pages(nr_grant_frames, grefs_per_grant_frame);
	for (unsigned int i = 0; i < first_pages; i++) {
		gnttab_list[i] = reinterpret_cast<grant_ref_t *>(__get_free_page(GFP_KERNEL));
		if (!gnttab_list[i]) {
			free_list_pages();
			return -ENOMEM;
		}
		gnttab_list_pages = i + 1;
	}

	if (xen_pv_domain()) {
		// Both areas always: a later move to version 2 finds room.
		if (reserve_area(gnttab_shared_vm_area, max_nr_gframes) ||
		    reserve_area(gnttab_status_vm_area, rules::status_frames(max_nr_gframes))) {
			release_area(gnttab_shared_vm_area);
			free_list_pages();
			return -ENOMEM;
		}
	} else if (translated() && reserve_area(gnttab_status_vm_area, rules::status_frames(max_nr_gframes))) {
		// A translated guest's table is at its auto frames; its status
		// frames (version 2, now or after a restore) need the area.
		free_list_pages();
		return -ENOMEM;
	}

	if (gnttab_setup() < 0) {
		release_area(gnttab_shared_vm_area);
		release_area(gnttab_status_vm_area);
		free_list_pages();
		return -ENODEV;
	}

	{
		SpinLockIrqSaveGuard guard(gnttab_list_lock);
		rules::chain(links(), GNTTAB_NR_RESERVED_ENTRIES, grefs_per_grant_frame - GNTTAB_NR_RESERVED_ENTRIES,
			     GNTTAB_LIST_END);
		gnttab_free_count = static_cast<int>(grefs_per_grant_frame - GNTTAB_NR_RESERVED_ENTRIES);
		gnttab_free_head = GNTTAB_NR_RESERVED_ENTRIES;
		gnttab_ready = true;
	}
	printk(KERN_INFO "Grant table initialized\n");
	return 0;
}
EXPORT_SYMBOL_GPL(gnttab_init);

int gnttab_suspend(void)
{
	if (!translated())
		gnttab_interface->unmap_frames();
	return 0;
}
EXPORT_SYMBOL_GPL(gnttab_suspend);

int gnttab_resume(void)
{
	gnttab_request_version();
	return gnttab_setup();
}
EXPORT_SYMBOL_GPL(gnttab_resume);

// A paravirtual guest whose physical map the hypervisor translates (and
// which takes events through the callback vector) places its table at
// guest frames lent from the balloon's pool of unpopulated pages, mapped
// contiguously; the table's set-up below then finds them.
static int __init xen_pvh_gnttab_setup(void)
{
	if (!xen_pv_domain() || !translated() || !xen_have_vector_callback)
		return -ENODEV;
	const unsigned int nr = gnttab_max_grant_frames();
	BUG_ON(nr == 0);
	auto *pages = static_cast<struct page **>(kcalloc(nr, sizeof(struct page *), GFP_KERNEL));
	auto *pfn = static_cast<unsigned long *>(kcalloc(nr, sizeof(unsigned long), GFP_KERNEL));
	if (!pages || !pfn) {
		kfree(pages);
		kfree(pfn);
		return -ENOMEM;
	}
	if (int rc = alloc_xenballooned_pages(static_cast<int>(nr), pages, false)) {
		pr_warn("%s Couldn't balloon alloc %ld pfns rc:%d\n", "xlated_setup_gnttab_pages", static_cast<long>(nr), rc);
		kfree(pages);
		kfree(pfn);
		return rc;
	}
	for (unsigned int i = 0; i < nr; i++)
		pfn[i] = page_to_pfn(pages[i]);
	void *vaddr = vmap(pages, nr, 0, PAGE_KERNEL);
	if (!vaddr) {
		pr_warn("%s Couldn't map %ld pfns rc:%d\n", "xlated_setup_gnttab_pages", static_cast<long>(nr), 0);
		free_xenballooned_pages(static_cast<int>(nr), pages);
		kfree(pages);
		kfree(pfn);
		return -ENOMEM;
	}
	kfree(pages);
	xen_auto_xlat_grant_frames.pfn = pfn;
	xen_auto_xlat_grant_frames.count = nr;
	xen_auto_xlat_grant_frames.vaddr = vaddr;
	return 0;
}
core_initcall(xen_pvh_gnttab_setup);

// The paravirtual guest sets its table up at boot; a hardware-virtual
// one is set up by its platform device.
static int __init __gnttab_init(void)
{
	if (!xen_domain())
		return -ENODEV;
	if (!xen_pv_domain())
		return 0;
	return gnttab_init();
}
core_initcall_sync(__gnttab_init);

// The grant table's state for the in-kernel tests.

struct gnttab_test_state gnttab_test_snapshot(void)
{
	SpinLockIrqSaveGuard guard(gnttab_list_lock);
	struct gnttab_test_state s = {};
	s.ready = gnttab_ready;
	s.version = grant_table_version;
	s.per_frame = grefs_per_grant_frame;
	s.nr_frames = nr_grant_frames;
	s.free_count = gnttab_free_count;
	s.free_head = gnttab_free_head;
	s.deferred = 0;
	struct list_head *pos;
	list_for_each(pos, &deferred_list)
		s.deferred++;
	s.deferred_freed = deferred_freed;
	s.shared = gnttab_shared.addr;
	s.status = grstatus;
	return s;
}

grant_ref_t gnttab_test_link(grant_ref_t ref) { return link(ref); }

// One run of the deferred timer's work, now; the timer itself is stopped
// first (the run arms it again while entries remain).
void gnttab_test_run_deferred(void)
{
	if (!deferred_timer_ready)
		return;
	del_timer_sync(&deferred_timer);
	gnttab_handle_deferred(0);
}

int gnttab_test_map_frames_into(gnttab_vm_area *area, const unsigned long *frames, unsigned int nr)
{
	if (!area->area)
		return -ENOMEM;
	map_frames_into(*area, frames, nr);
	return 0;
}

void gnttab_test_unmap_frames_from(gnttab_vm_area *area, unsigned int nr) { unmap_frames_from(*area, nr); }

int gnttab_test_reserve_area(gnttab_vm_area *area, unsigned int nr) { return reserve_area(*area, nr); }
void gnttab_test_release_area(gnttab_vm_area *area) { release_area(*area); }

// The test mode's view of grants: the table's own entries.

void xen_test_reset_grants(void) {}

bool xen_test_grant(int ref, domid_t *domid, unsigned long *frame, bool *readonly)
{
	if (ref < 0 || !valid_ref(static_cast<grant_ref_t>(ref)))
		return false;
	u16 flags;
	if (grant_table_version == 2) {
		const grant_entry_v2 &e = gnttab_shared.v2[ref];
		flags = read_once(e.hdr.flags);
		*domid = read_once(e.hdr.domid);
		*frame = static_cast<unsigned long>(read_once(e.full_page.frame));
	} else {
		const grant_entry_v1 &e = gnttab_shared.v1[ref];
		flags = read_once(e.flags);
		*domid = read_once(e.domid);
		*frame = read_once(e.frame);
	}
	if ((flags & GTF_type_mask) != GTF_permit_access)
		return false;
	*readonly = flags & GTF_readonly;
	return true;
}

unsigned int xen_test_grants_active(void)
{
	if (!gnttab_ready)
		return 0;
	unsigned int n = 0;
	domid_t domid;
	unsigned long frame;
	bool readonly;
	for (grant_ref_t ref = GNTTAB_NR_RESERVED_ENTRIES; ref < nr_refs(); ref++)
		n += xen_test_grant(static_cast<int>(ref), &domid, &frame, &readonly);
	return n;
}

} // extern "C"
