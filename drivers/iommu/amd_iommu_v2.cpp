// AMD IOMMU guest translation for devices with ATS, PRI and PASID: the
// per-device and per-PASID state, binding processes to PASIDs, following
// their address spaces through memory-management notifiers, and resolving
// the devices' page requests one at a time on the work queue
// "amd_iommu_v2".
//
// References: a device state holds one for state_list and one per lookup
// and per binding; a PASID state holds one for its binding and one per
// lookup and queued page request. The last holder wakes the one who
// waits to free.
//
// A PASID state is released exactly once, by whoever claims it first
// (its `binding` goes from bound to releasing under its lock): an unbind,
// the freeing of the device, or the end of the process's address space.
// The claimant alone removes the notifier and frees the state: at once
// after an unbind, or from deferred work when the address space ended,
// since a notifier cannot be removed from inside its own callback. A path
// that loses the claim drops its reference and leaves the state alone;
// the address space's end that loses it still waits until the PASID no
// longer points at the page tables it is about to free. Once released,
// the notifier callbacks point the PASID's table nowhere again.
//
// Lock order: a PASID state's lock, then the domain's lock.
#include "amd_iommu_pgtable_rules.h"
#include "amd_iommu_v2_rules.h"

#include <asm/page.h>
#include <varno/amd-iommu-v2.h>
#include <varno/amd-iommu.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/iommu.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/mmu_notifier.h>
#include <varno/notifier.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

using namespace amd_ppr;

namespace {

struct device_state;

// Where a PASID state's binding is; changes under the state's lock.
enum class binding : u8 {
	bound,
	releasing, // claimed: its table entry and tree slot are going
	released,  // nothing points the PASID at the process any more
};

using pri_queue = amd_ppr::TagState; // the counts change under the PASID state's lock

struct pasid_state {
	struct list_head list; // not linked anywhere
	atomic_t count;	       // 1 for the binding, one per queued request
	unsigned int mmu_notifier_count; // nested range invalidations; under lock
	struct task_struct *task;	 // with a reference
	struct mm_struct *mm;		 // pinned by the notifier's registration
	struct mmu_notifier mn;
	pri_queue pri[TAGS]; // under lock
	struct device_state *device_state;
	int pasid;
	enum binding binding; // under lock
	spinlock_t lock;
	wait_queue_head_t wq; // for the last reference and for `released`
	struct work_struct free_work; // the free after the address space ended
};

struct device_state {
	struct list_head list; // in state_list
	u16 devid;
	atomic_t count; // 1 for the list
	struct pci_dev *pdev;
	struct pasid_state **states; // root page of the tree; under lock
	struct iommu_domain *domain;
	int pasid_levels;
	int max_pasids;
	amd_iommu_invalid_ppr_cb inv_ppr_cb;
	amd_iommu_invalidate_ctx inv_ctx_cb;
	spinlock_t lock;
	wait_queue_head_t wq;
};

// One queued page request.
struct fault {
	struct work_struct work;
	struct device_state *dev_state;
	struct pasid_state *state;
	struct mm_struct *mm;
	u64 address;
	u16 devid;
	u16 pasid;
	u16 tag;
	u16 finish;
	u16 flags;
};

constinit LIST_HEAD(state_list);
// Guards state_list; taken with interrupts saved (page requests arrive in
// the IOMMU's interrupt thread).
constinit DEFINE_SPINLOCK(state_lock);
constinit struct workqueue_struct *iommu_wq = nullptr;
// An empty CPU page table a PASID points at while its process's tables
// change.
constinit u64 *empty_page_table = nullptr;

u16 device_id(struct pci_dev *pdev) { return static_cast<u16>((pdev->bus->number << 8) | pdev->devfn); }

struct device_state *get_device_state_locked(u16 devid)
{
	lockdep_assert_held(&state_lock);
	struct device_state *dev_state;
	list_for_each_entry(dev_state, &state_list, list)
		if (dev_state->devid == devid)
			return dev_state;
	return nullptr;
}

struct device_state *get_device_state(u16 devid)
{
	SpinLockIrqSaveGuard guard(state_lock);
	struct device_state *dev_state = get_device_state_locked(devid);
	if (dev_state)
		atomic_inc(&dev_state->count);
	return dev_state;
}

void put_device_state(struct device_state *dev_state)
{
	if (atomic_dec_and_test(&dev_state->count))
		wake_up(&dev_state->wq);
}

// Drops the caller's reference and sleeps until every other is gone.
void put_device_state_wait(struct device_state *dev_state)
{
	atomic_dec(&dev_state->count);
	wait_event(dev_state->wq, !atomic_read(&dev_state->count));
}

void free_device_state(struct device_state *dev_state)
{
	// The device may be detached already; detaching again does nothing.
	iommu_detach_device(dev_state->domain, &dev_state->pdev->dev);
	iommu_domain_free(dev_state->domain);
	kfree(dev_state);
}

void get_pasid_state_ref(struct pasid_state *pasid_state) { atomic_inc(&pasid_state->count); }

void put_pasid_state(struct pasid_state *pasid_state)
{
	if (atomic_dec_and_test(&pasid_state->count))
		wake_up(&pasid_state->wq);
}

void put_pasid_state_wait(struct pasid_state *pasid_state)
{
	atomic_dec(&pasid_state->count);
	wait_event(pasid_state->wq, !atomic_read(&pasid_state->count));
}

// The slot of a PASID in the device's tree, under its lock.
struct pasid_state **pasid_state_slot_locked(struct device_state *dev_state, int pasid, bool alloc)
{
	lockdep_assert_held(&dev_state->lock);
	return amd_pgtable::tree_slot<struct pasid_state *>(
		dev_state->states, dev_state->pasid_levels, pasid, alloc,
		[](struct pasid_state **slot) -> struct pasid_state ** {
			auto *table = reinterpret_cast<struct pasid_state **>(get_zeroed_page(GFP_ATOMIC));
			if (table)
				*slot = reinterpret_cast<struct pasid_state *>(table);
			return table;
		},
		[](struct pasid_state *entry) { return reinterpret_cast<struct pasid_state **>(entry); });
}

int set_pasid_state(struct device_state *dev_state, struct pasid_state *pasid_state, int pasid)
{
	SpinLockIrqSaveGuard guard(dev_state->lock);
	struct pasid_state **ptr = pasid_state_slot_locked(dev_state, pasid, true);
	if (!ptr || *ptr)
		return -ENOMEM;
	*ptr = pasid_state;
	return 0;
}

// Clears the PASID's slot when it still holds this state.
void clear_pasid_state(struct device_state *dev_state, int pasid, struct pasid_state *pasid_state)
{
	SpinLockIrqSaveGuard guard(dev_state->lock);
	struct pasid_state **ptr = pasid_state_slot_locked(dev_state, pasid, false);
	if (ptr && *ptr == pasid_state)
		*ptr = nullptr;
}

// The PASID's state with a reference, or none.
struct pasid_state *get_pasid_state(struct device_state *dev_state, int pasid)
{
	SpinLockIrqSaveGuard guard(dev_state->lock);
	struct pasid_state **ptr = pasid_state_slot_locked(dev_state, pasid, false);
	if (!ptr || !*ptr)
		return nullptr;
	get_pasid_state_ref(*ptr);
	return *ptr;
}

void free_pasid_states_level(struct pasid_state **table, int level)
{
	if (level > 0)
		for (unsigned int i = 0; i < PTES_PER_TABLE; i++)
			if (table[i])
				free_pasid_states_level(reinterpret_cast<struct pasid_state **>(table[i]), level - 1);
	free_page(reinterpret_cast<unsigned long>(table));
}

void free_pasid_state_tree(struct device_state *dev_state)
{
	if (dev_state->pasid_levels < 0 || dev_state->pasid_levels > 2)
		BUG();
	free_pasid_states_level(dev_state->states, dev_state->pasid_levels);
	dev_state->states = nullptr;
}

struct pasid_state *mn_to_state(struct mmu_notifier *mn) { return container_of(mn, struct pasid_state, mn); }

bool binding_is(struct pasid_state *pasid_state, enum binding state)
{
	SpinLockIrqSaveGuard guard(pasid_state->lock);
	return pasid_state->binding == state;
}

void set_binding(struct pasid_state *pasid_state, enum binding state)
{
	{
		SpinLockIrqSaveGuard guard(pasid_state->lock);
		pasid_state->binding = state;
	}
	wake_up(&pasid_state->wq);
}

// Claims the release of a bound state: false when another path has.
bool claim_release(struct pasid_state *pasid_state)
{
	SpinLockIrqSaveGuard guard(pasid_state->lock);
	if (pasid_state->binding != binding::bound)
		return false;
	pasid_state->binding = binding::releasing;
	return true;
}

// The release path, run once per PASID state by its claimant, who holds
// a reference of its own and gives it up here. Afterwards the state has
// no binding, no page table behind its PASID and no holder but the
// claimant, who frees it.
void release_claimed(struct pasid_state *pasid_state)
{
	struct device_state *dev_state = pasid_state->device_state;
	if (dev_state->inv_ctx_cb)
		dev_state->inv_ctx_cb(dev_state->pdev, pasid_state->pasid);
	amd_iommu_domain_clear_gcr3(dev_state->domain, pasid_state->pasid);
	clear_pasid_state(dev_state, pasid_state->pasid, pasid_state);
	set_binding(pasid_state, binding::released);
	// Queued page requests hold references; let them finish.
	flush_workqueue(iommu_wq);
	put_pasid_state(pasid_state);	   // the claimant's
	put_pasid_state_wait(pasid_state); // the binding's
}

// After the notifier is gone: nothing can reach the state any more.
void free_pasid_state(struct pasid_state *pasid_state)
{
	struct device_state *dev_state = pasid_state->device_state;
	put_task_struct(pasid_state->task);
	kfree(pasid_state);
	put_device_state(dev_state); // the binding's
}

void remove_notifier_and_free(struct pasid_state *pasid_state)
{
	mmu_notifier_unregister(&pasid_state->mn, pasid_state->mm);
	free_pasid_state(pasid_state);
}

void deferred_free(struct work_struct *work)
{
	remove_notifier_and_free(container_of(work, struct pasid_state, free_work));
}

// Unbinds a state the caller found in the tree, with the reference the
// lookup took.
void unbind_pasid_state(struct pasid_state *pasid_state)
{
	if (!claim_release(pasid_state)) {
		// Whoever claimed it releases and frees it, once this
		// reference is gone.
		put_pasid_state(pasid_state);
		return;
	}
	release_claimed(pasid_state);
	remove_notifier_and_free(pasid_state);
}

void mn_release(struct mmu_notifier *mn, struct mm_struct *)
{
	struct pasid_state *pasid_state = mn_to_state(mn);
	if (!claim_release(pasid_state)) {
		// Released by another path, which frees it after removing the
		// notifier (and so after this callback). The address space's
		// pages may go only once the PASID no longer reaches them.
		wait_event(pasid_state->wq, binding_is(pasid_state, binding::released));
		return;
	}
	// The address space is ending.
	get_pasid_state_ref(pasid_state);
	release_claimed(pasid_state);
	schedule_work(&pasid_state->free_work);
}

void flush_pasid_page(struct mmu_notifier *mn, unsigned long address)
{
	struct pasid_state *pasid_state = mn_to_state(mn);
	amd_iommu_flush_page(pasid_state->device_state->domain, pasid_state->pasid, address);
}

int mn_clear_flush_young(struct mmu_notifier *mn, struct mm_struct *, unsigned long address)
{
	flush_pasid_page(mn, address);
	return 0;
}

void mn_change_pte(struct mmu_notifier *mn, struct mm_struct *, unsigned long address, pte_t)
{
	flush_pasid_page(mn, address);
}

void mn_invalidate_page(struct mmu_notifier *mn, struct mm_struct *, unsigned long address)
{
	flush_pasid_page(mn, address);
}

void mn_invalidate_range_start(struct mmu_notifier *mn, struct mm_struct *, unsigned long, unsigned long)
{
	struct pasid_state *pasid_state = mn_to_state(mn);
	SpinLockIrqSaveGuard guard(pasid_state->lock);
	if (range_start_switches(&pasid_state->mmu_notifier_count) && pasid_state->binding == binding::bound)
		amd_iommu_domain_set_gcr3(pasid_state->device_state->domain, pasid_state->pasid,
					  __pa(empty_page_table));
}

void mn_invalidate_range_end(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long, unsigned long)
{
	struct pasid_state *pasid_state = mn_to_state(mn);
	SpinLockIrqSaveGuard guard(pasid_state->lock);
	if (range_end_switches(&pasid_state->mmu_notifier_count) && pasid_state->binding == binding::bound)
		amd_iommu_domain_set_gcr3(pasid_state->device_state->domain, pasid_state->pasid, __pa(mm->pgd));
}

constexpr struct mmu_notifier_ops iommu_mn = {
	.release = mn_release,
	.clear_flush_young = mn_clear_flush_young,
	.test_young = nullptr,
	.change_pte = mn_change_pte,
	.invalidate_page = mn_invalidate_page,
	.invalidate_range_start = mn_invalidate_range_start,
	.invalidate_range_end = mn_invalidate_range_end,
};

// A request of the tag is resolved; answers the group when it is done.
void finish_pri_tag(struct device_state *dev_state, struct pasid_state *pasid_state, u16 tag)
{
	SpinLockIrqSaveGuard guard(pasid_state->lock);
	int status;
	if (request_done(pasid_state->pri[tag], &status))
		amd_iommu_complete_ppr(dev_state->pdev, pasid_state->pasid, status, tag);
}

void set_pri_tag_status(struct pasid_state *pasid_state, u16 tag, int status)
{
	SpinLockIrqSaveGuard guard(pasid_state->lock);
	pasid_state->pri[tag].status = status;
}

// Faults in one page of the process; true when it is there.
bool fault_in_page(struct fault *fault)
{
	struct mm_struct *mm = fault->mm;
	// An address space that ended has nothing to fault in.
	if (!atomic_inc_not_zero(&mm->mm_users))
		return false;
	struct page *page = nullptr;
	long npages;
	{
		ReadSemGuard guard(mm->mmap_sem);
		npages = get_user_pages(fault->state->task, mm, fault->address, 1, (fault->flags & PPR_FAULT_WRITE) != 0,
					0, &page, nullptr);
	}
	mmput(mm);
	if (npages != 1)
		return false;
	put_page(page);
	return true;
}

void do_fault(struct work_struct *work)
{
	auto *fault = container_of(work, struct fault, work);
	struct device_state *dev_state = fault->dev_state;
	if (!fault_in_page(fault)) {
		int status = PPR_INVALID;
		if (dev_state->inv_ppr_cb) {
			status = callback_status(dev_state->inv_ppr_cb(dev_state->pdev, fault->pasid, fault->address,
								       fault->flags));
			BUG_ON(status < 0);
		}
		set_pri_tag_status(fault->state, fault->tag, status);
	}
	finish_pri_tag(dev_state, fault->state, fault->tag);
	put_pasid_state(fault->state);
	kfree(fault);
}

int ppr_notifier(struct notifier_block *, unsigned long, void *data)
{
	auto *iommu_fault = static_cast<struct amd_iommu_fault *>(data);
	const u16 tag = request_tag(iommu_fault->tag);
	const bool finish = request_finishes(iommu_fault->tag);
	struct device_state *dev_state = get_device_state(iommu_fault->device_id);
	if (!dev_state)
		return NOTIFY_DONE;
	int ret = NOTIFY_DONE;
	struct pasid_state *pasid_state = get_pasid_state(dev_state, static_cast<int>(iommu_fault->pasid));
	if (!pasid_state) {
		// A known device with an unknown PASID: answered at once.
		amd_iommu_complete_ppr(dev_state->pdev, static_cast<int>(iommu_fault->pasid), PPR_INVALID, tag);
	} else {
		{
			SpinLockIrqSaveGuard guard(pasid_state->lock);
			request_arrived(pasid_state->pri[tag], finish);
		}
		auto *fault = static_cast<struct fault *>(kzalloc(sizeof(struct fault), GFP_ATOMIC));
		if (!fault) {
			// Answered with the tag's status; the device asks again.
			finish_pri_tag(dev_state, pasid_state, tag);
			put_pasid_state(pasid_state);
		} else {
			fault->dev_state = dev_state;
			fault->state = pasid_state; // its reference goes with the request
			fault->mm = pasid_state->mm;
			fault->address = iommu_fault->address;
			fault->devid = iommu_fault->device_id;
			fault->pasid = static_cast<u16>(iommu_fault->pasid);
			fault->tag = tag;
			fault->finish = finish;
			fault->flags = iommu_fault->flags;
			INIT_WORK(&fault->work, do_fault);
			queue_work(iommu_wq, &fault->work);
			ret = NOTIFY_OK;
		}
	}
	put_device_state(dev_state);
	return ret;
}

constinit struct notifier_block ppr_nb = {ppr_notifier, nullptr, 0};

// Unbinds every PASID still bound to the device.
void free_pasid_states(struct device_state *dev_state)
{
	for (int pasid = 0; pasid < dev_state->max_pasids; pasid++)
		if (struct pasid_state *pasid_state = get_pasid_state(dev_state, pasid))
			unbind_pasid_state(pasid_state);
}

// Stores a driver callback in the device's state.
template <auto Field, typename Callback>
int set_callback(struct pci_dev *pdev, Callback cb)
{
	if (!amd_iommu_v2_supported())
		return -ENODEV;
	SpinLockIrqSaveGuard guard(state_lock);
	struct device_state *dev_state = get_device_state_locked(device_id(pdev));
	if (!dev_state)
		return -EINVAL;
	dev_state->*Field = cb;
	return 0;
}

} // namespace

extern "C" {

int amd_iommu_init_device(struct pci_dev *pdev, int pasids)
{
	if (!amd_iommu_v2_supported())
		return -ENODEV;
	if (!pasid_count_valid(pasids))
		return -EINVAL;
	const u16 devid = device_id(pdev);
	// Attaching would take the device from the domain of its state.
	if (struct device_state *existing = get_device_state(devid)) {
		put_device_state(existing);
		return -EBUSY;
	}
	auto *dev_state = static_cast<struct device_state *>(kzalloc(sizeof(struct device_state), GFP_KERNEL));
	if (!dev_state)
		return -ENOMEM;
	spin_lock_init(&dev_state->lock);
	init_waitqueue_head(&dev_state->wq);
	dev_state->pdev = pdev;
	dev_state->devid = devid;
	dev_state->pasid_levels = amd_pgtable::pasid_levels(pasids);
	dev_state->max_pasids = pasids;
	atomic_set(&dev_state->count, 1);

	dev_state->states = reinterpret_cast<struct pasid_state **>(get_zeroed_page(GFP_KERNEL));
	if (!dev_state->states) {
		kfree(dev_state);
		return -ENOMEM;
	}
	auto undo_tree = [&]() {
		free_page(reinterpret_cast<unsigned long>(dev_state->states));
		kfree(dev_state);
	};
	dev_state->domain = iommu_domain_alloc(&pci_bus_type);
	if (!dev_state->domain) {
		undo_tree();
		return -ENOMEM;
	}
	amd_iommu_domain_direct_map(dev_state->domain);
	int ret = amd_iommu_domain_enable_v2(dev_state->domain, pasids);
	if (!ret)
		ret = iommu_attach_device(dev_state->domain, &pdev->dev);
	if (ret) {
		iommu_domain_free(dev_state->domain);
		undo_tree();
		return ret;
	}
	{
		SpinLockIrqSaveGuard guard(state_lock);
		if (!get_device_state_locked(devid)) {
			list_add_tail(&dev_state->list, &state_list);
			return 0;
		}
	}
	// Another state of the device was made meanwhile.
	iommu_detach_device(dev_state->domain, &pdev->dev);
	iommu_domain_free(dev_state->domain);
	undo_tree();
	return -EBUSY;
}
EXPORT_SYMBOL(amd_iommu_init_device);

void amd_iommu_free_device(struct pci_dev *pdev)
{
	if (!amd_iommu_v2_supported())
		return;
	struct device_state *dev_state;
	{
		SpinLockIrqSaveGuard guard(state_lock);
		dev_state = get_device_state_locked(device_id(pdev));
		if (!dev_state)
			return;
		list_del(&dev_state->list);
	}
	free_pasid_states(dev_state);
	// A binding whose address space is ending is freed by that path,
	// which still reaches the tree; the tree goes after it.
	put_device_state_wait(dev_state);
	free_pasid_state_tree(dev_state);
	free_device_state(dev_state);
}
EXPORT_SYMBOL(amd_iommu_free_device);

int amd_iommu_bind_pasid(struct pci_dev *pdev, int pasid, struct task_struct *task)
{
	if (!amd_iommu_v2_supported())
		return -ENODEV;
	struct device_state *dev_state = get_device_state(device_id(pdev));
	if (!dev_state)
		return -EINVAL;
	if (pasid < 0 || pasid >= dev_state->max_pasids) {
		put_device_state(dev_state);
		return -EINVAL;
	}
	auto *pasid_state = static_cast<struct pasid_state *>(kzalloc(sizeof(struct pasid_state), GFP_KERNEL));
	if (!pasid_state) {
		put_device_state(dev_state);
		return -ENOMEM;
	}
	atomic_set(&pasid_state->count, 1);
	init_waitqueue_head(&pasid_state->wq);
	spin_lock_init(&pasid_state->lock);
	INIT_LIST_HEAD(&pasid_state->list);
	INIT_WORK(&pasid_state->free_work, deferred_free);
	pasid_state->device_state = dev_state;
	pasid_state->pasid = pasid;
	pasid_state->binding = binding::bound;
	pasid_state->mn.ops = &iommu_mn;
	for (auto &pri : pasid_state->pri)
		pri = pri_queue{};

	struct mm_struct *mm = get_task_mm(task);
	if (!mm) {
		kfree(pasid_state);
		put_device_state(dev_state);
		return -ENOMEM;
	}
	get_task_struct(task);
	pasid_state->task = task;
	pasid_state->mm = mm;
	// The users' reference is held until the binding is complete, so
	// that the address space cannot end (and release the state) half
	// way; the registration pins the address space's record for the
	// binding's life, and the process's exit still ends it afterwards.
	if (const int reg = mmu_notifier_register(&pasid_state->mn, mm)) {
		mmput(mm);
		put_task_struct(task);
		kfree(pasid_state);
		put_device_state(dev_state);
		return reg;
	}

	int ret = set_pasid_state(dev_state, pasid_state, pasid);
	if (!ret) {
		ret = amd_iommu_domain_set_gcr3(dev_state->domain, pasid, __pa(mm->pgd));
		if (ret) {
			clear_pasid_state(dev_state, pasid, pasid_state);
			// A page request may have found it meanwhile: the
			// binding's reference goes once it is done.
			flush_workqueue(iommu_wq);
			put_pasid_state_wait(pasid_state);
		}
	}
	if (ret) {
		// Released before the notifier goes: its release path must not
		// act on a binding of the same PASID that was there before.
		set_binding(pasid_state, binding::released);
		remove_notifier_and_free(pasid_state); // drops the device-state reference
		mmput(mm);
		return ret;
	}
	mmput(mm);
	return 0; // the device-state reference stays with the binding
}
EXPORT_SYMBOL(amd_iommu_bind_pasid);

void amd_iommu_unbind_pasid(struct pci_dev *pdev, int pasid)
{
	if (!amd_iommu_v2_supported())
		return;
	struct device_state *dev_state = get_device_state(device_id(pdev));
	if (!dev_state)
		return;
	if (pasid >= 0 && pasid < dev_state->max_pasids)
		if (struct pasid_state *pasid_state = get_pasid_state(dev_state, pasid))
			unbind_pasid_state(pasid_state);
	put_device_state(dev_state);
}
EXPORT_SYMBOL(amd_iommu_unbind_pasid);

int amd_iommu_set_invalid_ppr_cb(struct pci_dev *pdev, amd_iommu_invalid_ppr_cb cb)
{
	return set_callback<&device_state::inv_ppr_cb>(pdev, cb);
}
EXPORT_SYMBOL(amd_iommu_set_invalid_ppr_cb);

int amd_iommu_set_invalidate_ctx_cb(struct pci_dev *pdev, amd_iommu_invalidate_ctx cb)
{
	return set_callback<&device_state::inv_ctx_cb>(pdev, cb);
}
EXPORT_SYMBOL(amd_iommu_set_invalidate_ctx_cb);

} // extern "C"

namespace {

int __init amd_iommu_v2_init(void)
{
	pr_info("AMD IOMMUv2 driver\n");
	if (!amd_iommu_v2_supported()) {
		pr_info("AMD IOMMUv2 functionality not available on this system\n");
		return 0;
	}
	iommu_wq = alloc_workqueue("%s", WQ_MEM_RECLAIM, 1, "amd_iommu_v2");
	if (!iommu_wq)
		return -ENOMEM;
	empty_page_table = reinterpret_cast<u64 *>(get_zeroed_page(GFP_KERNEL));
	if (!empty_page_table) {
		destroy_workqueue(iommu_wq);
		iommu_wq = nullptr;
		return -ENOMEM;
	}
	amd_iommu_register_ppr_notifier(&ppr_nb);
	return 0;
}
device_initcall(amd_iommu_v2_init);

[[maybe_unused]] void amd_iommu_v2_exit(void)
{
	if (!amd_iommu_v2_supported() || !iommu_wq)
		return;
	amd_iommu_unregister_ppr_notifier(&ppr_nb);
	flush_workqueue(iommu_wq);
	for (;;) {
		struct device_state *dev_state;
		{
			SpinLockIrqSaveGuard guard(state_lock);
			if (list_empty(&state_list))
				break;
			dev_state = list_first_entry(&state_list, struct device_state, list);
		}
		WARN_ON_ONCE(1);
		amd_iommu_free_device(dev_state->pdev);
	}
	destroy_workqueue(iommu_wq);
	free_page(reinterpret_cast<unsigned long>(empty_page_table));
}

} // namespace
