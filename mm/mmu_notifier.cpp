// MMU notifiers, and the locking of every reverse-map lock of an address
// space at once. Callbacks run inside one global SRCU read section, so
// that unregistration and tear-down can wait for every running callback.
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/mm.h>
#include <varno/mmu_notifier.h>
#include <varno/mutex.h>
#include <varno/rculist.h>
#include <varno/rmap.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/srcu.h>

namespace {

constinit struct srcu_struct srcu;
constinit bool srcu_ready;

// One pass over the list inside the SRCU section.
class SrcuReadGuard {
public:
	[[nodiscard]] SrcuReadGuard() : idx_(srcu_read_lock(&srcu)) {}
	~SrcuReadGuard() { srcu_read_unlock(&srcu, idx_); }
	SrcuReadGuard(const SrcuReadGuard &) = delete;
	SrcuReadGuard &operator=(const SrcuReadGuard &) = delete;

private:
	int idx_;
};

template <typename Fn>
void for_each_notifier(struct mm_struct *mm, Fn fn)
{
	SrcuReadGuard guard;
	struct mmu_notifier *mn;
	hlist_for_each_entry_rcu(mn, &mm->mmu_notifier_mm->list, hlist) {
		if (fn(mn))
			break;
	}
}

DEFINE_MUTEX(mm_all_locks_mutex);

// The marker of a locked root: bit 0 of its tree root's node pointer,
// free because nodes are aligned.
unsigned long *root_marker(struct anon_vma *root)
{
	return reinterpret_cast<unsigned long *>(&root->rb_root.rb_node);
}

void vm_lock_anon_vma(struct anon_vma *anon_vma)
{
	struct anon_vma *root = anon_vma->root;
	if (!(*root_marker(root) & 1)) {
		down_write(&root->rwsem);
		BUG_ON(test_and_set_bit(0, root_marker(root)));
	}
}

void vm_unlock_anon_vma(struct anon_vma *anon_vma)
{
	struct anon_vma *root = anon_vma->root;
	if (*root_marker(root) & 1) {
		BUG_ON(!test_and_clear_bit(0, root_marker(root)));
		up_write(&root->rwsem);
	}
}

void vm_lock_mapping(struct address_space *mapping)
{
	if (!test_bit(AS_MM_ALL_LOCKS, &mapping->flags)) {
		BUG_ON(test_and_set_bit(AS_MM_ALL_LOCKS, &mapping->flags));
		mutex_lock(&mapping->i_mmap_mutex);
	}
}

void vm_unlock_mapping(struct address_space *mapping)
{
	if (test_bit(AS_MM_ALL_LOCKS, &mapping->flags)) {
		mutex_unlock(&mapping->i_mmap_mutex);
		BUG_ON(!test_and_clear_bit(AS_MM_ALL_LOCKS, &mapping->flags));
	}
}

bool mmap_sem_held_exclusively(struct mm_struct *mm)
{
	if (down_read_trylock(&mm->mmap_sem)) {
		up_read(&mm->mmap_sem);
		return false;
	}
	return true;
}

int do_mmu_notifier_register(struct mmu_notifier *mn, struct mm_struct *mm, bool take_mmap_sem)
{
	BUG_ON(atomic_read(&mm->mm_users) <= 0);
	BUG_ON(!srcu_ready);

	auto *mmu_notifier_mm = static_cast<struct mmu_notifier_mm *>(kmalloc(sizeof(struct mmu_notifier_mm), GFP_KERNEL));
	if (!mmu_notifier_mm)
		return -ENOMEM;
	if (take_mmap_sem)
		down_write(&mm->mmap_sem);
	int ret = mm_take_all_locks(mm);
	if (ret == 0) {
		if (!mm_has_notifiers(mm)) {
			INIT_HLIST_HEAD(&mmu_notifier_mm->list);
			spin_lock_init(&mmu_notifier_mm->lock);
			mm->mmu_notifier_mm = mmu_notifier_mm;
			mmu_notifier_mm = nullptr;
		}
		// The registration pins the record.
		atomic_inc(&mm->mm_count);
		{
			SpinLockGuard guard(mm->mmu_notifier_mm->lock);
			hlist_add_head_rcu(&mn->hlist, &mm->mmu_notifier_mm->list);
		}
		mm_drop_all_locks(mm);
	}
	if (take_mmap_sem)
		up_write(&mm->mmap_sem);
	kfree(mmu_notifier_mm);
	BUG_ON(atomic_read(&mm->mm_users) <= 0);
	return ret;
}

} // namespace

static int __init mmu_notifier_init()
{
	init_srcu_struct(&srcu);
	srcu_ready = true;
	return 0;
}
subsys_initcall(mmu_notifier_init);

extern "C" {

int mmu_notifier_register(struct mmu_notifier *mn, struct mm_struct *mm)
{
	return do_mmu_notifier_register(mn, mm, true);
}
EXPORT_SYMBOL_GPL(mmu_notifier_register);

int __mmu_notifier_register(struct mmu_notifier *mn, struct mm_struct *mm)
{
	return do_mmu_notifier_register(mn, mm, false);
}
EXPORT_SYMBOL_GPL(__mmu_notifier_register);

void mmu_notifier_unregister(struct mmu_notifier *mn, struct mm_struct *mm)
{
	BUG_ON(atomic_read(&mm->mm_count) <= 0);
	if (!hlist_unhashed(&mn->hlist)) {
		{
			SrcuReadGuard guard;
			if (mn->ops->release)
				mn->ops->release(mn, mm);
		}
		SpinLockGuard guard(mm->mmu_notifier_mm->lock);
		// Tear-down may have unhooked it meanwhile.
		if (!hlist_unhashed(&mn->hlist))
			hlist_del_init_rcu(&mn->hlist);
	}
	synchronize_srcu(&srcu);
	BUG_ON(atomic_read(&mm->mm_count) <= 0);
	mmdrop(mm);
}
EXPORT_SYMBOL_GPL(mmu_notifier_unregister);

void __mmu_notifier_release(struct mm_struct *mm)
{
	for_each_notifier(mm, [mm](struct mmu_notifier *mn) {
		if (mn->ops->release)
			mn->ops->release(mn, mm);
		return false;
	});
	{
		SpinLockGuard guard(mm->mmu_notifier_mm->lock);
		while (!hlist_empty(&mm->mmu_notifier_mm->list)) {
			struct mmu_notifier *mn =
				hlist_entry(mm->mmu_notifier_mm->list.first, struct mmu_notifier, hlist);
			hlist_del_init_rcu(&mn->hlist);
		}
	}
	// No release started by an unregister may still run when exit_mmap
	// frees the pages.
	synchronize_srcu(&srcu);
}

void __mmu_notifier_mm_destroy(struct mm_struct *mm)
{
	BUG_ON(!hlist_empty(&mm->mmu_notifier_mm->list));
	kfree(mm->mmu_notifier_mm);
	mm->mmu_notifier_mm = MMU_NOTIFIER_MM_POISON;
}

int __mmu_notifier_clear_flush_young(struct mm_struct *mm, unsigned long address)
{
	int young = 0;
	for_each_notifier(mm, [&](struct mmu_notifier *mn) {
		if (mn->ops->clear_flush_young)
			young |= mn->ops->clear_flush_young(mn, mm, address);
		return false;
	});
	return young;
}

int __mmu_notifier_test_young(struct mm_struct *mm, unsigned long address)
{
	int young = 0;
	for_each_notifier(mm, [&](struct mmu_notifier *mn) {
		if (mn->ops->test_young)
			young = mn->ops->test_young(mn, mm, address);
		return young != 0;
	});
	return young;
}

void __mmu_notifier_change_pte(struct mm_struct *mm, unsigned long address, pte_t pte)
{
	for_each_notifier(mm, [&](struct mmu_notifier *mn) {
		if (mn->ops->change_pte)
			mn->ops->change_pte(mn, mm, address, pte);
		return false;
	});
}

void __mmu_notifier_invalidate_page(struct mm_struct *mm, unsigned long address)
{
	for_each_notifier(mm, [&](struct mmu_notifier *mn) {
		if (mn->ops->invalidate_page)
			mn->ops->invalidate_page(mn, mm, address);
		return false;
	});
}

void __mmu_notifier_invalidate_range_start(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	for_each_notifier(mm, [&](struct mmu_notifier *mn) {
		if (mn->ops->invalidate_range_start)
			mn->ops->invalidate_range_start(mn, mm, start, end);
		return false;
	});
}

void __mmu_notifier_invalidate_range_end(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	for_each_notifier(mm, [&](struct mmu_notifier *mn) {
		if (mn->ops->invalidate_range_end)
			mn->ops->invalidate_range_end(mn, mm, start, end);
		return false;
	});
}

int mm_take_all_locks(struct mm_struct *mm)
{
	BUG_ON(!mmap_sem_held_exclusively(mm));
	mutex_lock(&mm_all_locks_mutex);

	// A pending signal lets go of what was taken so far: the release
	// below skips whatever carries no marker yet.
	auto interrupted = [mm] {
		if (!signal_pending(current))
			return false;
		mm_drop_all_locks(mm);
		return true;
	};
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (interrupted())
			return -EINTR;
		if (vma->vm_file && vma->vm_file->f_mapping)
			vm_lock_mapping(vma->vm_file->f_mapping);
	}
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (interrupted())
			return -EINTR;
		if (vma->anon_vma) {
			struct anon_vma_chain *avc;
			list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
				vm_lock_anon_vma(avc->anon_vma);
		}
	}
	return 0;
}

void mm_drop_all_locks(struct mm_struct *mm)
{
	BUG_ON(!mmap_sem_held_exclusively(mm));
	BUG_ON(!mutex_is_locked(&mm_all_locks_mutex));

	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (vma->anon_vma) {
			struct anon_vma_chain *avc;
			list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
				vm_unlock_anon_vma(avc->anon_vma);
		}
		if (vma->vm_file && vma->vm_file->f_mapping)
			vm_unlock_mapping(vma->vm_file->f_mapping);
	}
	mutex_unlock(&mm_all_locks_mutex);
}

} // extern "C"
