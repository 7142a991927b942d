// Frontswap: routes swap-cache pages to the one registered backend before
// the swap device. Each area keeps a bit per slot that says the backend
// holds the slot's page; an area switched on before any backend existed is
// remembered in need_init and introduced to the backend when it registers.
#include <varno/bitmap.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/debugfs.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/frontswap.h>
#include <varno/init.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/pagemap.h>
#include <varno/plist.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/swap.h>
#include <varno/swapops.h>

// The backend; none until one registers. (A file-scope name beside the
// record's tag, which it hides here.)
static constinit struct frontswap_ops *frontswap_ops = nullptr;

namespace {

// Types switched on while no backend existed.
constinit unsigned long need_init = 0;
static_assert(MAX_SWAP_AREAS <= BITS_PER_LONG);

constinit bool frontswap_writethrough_enabled = false;
constinit bool frontswap_tmem_exclusive_gets_enabled = false;

// Statistics, unlocked.
constinit u64 frontswap_loads = 0;
constinit u64 frontswap_succ_stores = 0;
constinit u64 frontswap_failed_stores = 0;
constinit u64 frontswap_invalidates = 0;

void inc_frontswap_pages(struct swap_info_struct *sis) { atomic_inc(&sis->frontswap_pages); }
void dec_frontswap_pages(struct swap_info_struct *sis) { atomic_dec(&sis->frontswap_pages); }

swp_entry_t page_swap_entry(const struct page *page) { return swp_entry_t{page->private_}; }

} // namespace

extern "C" struct frontswap_ops *frontswap_register_ops(struct frontswap_ops *ops)
{
	struct frontswap_ops *old = frontswap_ops;
	for (unsigned int type = 0; type < MAX_SWAP_AREAS; type++) {
		if (!test_and_clear_bit(static_cast<long>(type), &need_init))
			continue;
		struct swap_info_struct *sis = swap_info[type];
		if (!sis || !sis->frontswap_map)
			return static_cast<struct frontswap_ops *>(ERR_PTR(-EINVAL));
		ops->init(type);
	}
	frontswap_ops = ops;
	return old;
}
EXPORT_SYMBOL(frontswap_register_ops);

extern "C" void frontswap_writethrough(bool enable)
{
	frontswap_writethrough_enabled = enable;
}
EXPORT_SYMBOL(frontswap_writethrough);

extern "C" void frontswap_tmem_exclusive_gets(bool enable)
{
	frontswap_tmem_exclusive_gets_enabled = enable;
}
EXPORT_SYMBOL(frontswap_tmem_exclusive_gets);

extern "C" void __frontswap_init(unsigned int type, unsigned long *map)
{
	struct swap_info_struct *sis = swap_info[type];
	BUG_ON(sis == nullptr);
	if (WARN_ON(!map))
		return;
	sis->frontswap_map = map;
	if (frontswap_ops)
		frontswap_ops->init(type);
	else {
		BUG_ON(type >= MAX_SWAP_AREAS);
		set_bit(static_cast<long>(type), &need_init);
	}
}
EXPORT_SYMBOL(__frontswap_init);

extern "C" bool __frontswap_test(struct swap_info_struct *sis, unsigned long offset)
{
	if (frontswap_ops && sis->frontswap_map)
		return test_bit(static_cast<long>(offset), sis->frontswap_map);
	return false;
}
EXPORT_SYMBOL(__frontswap_test);

namespace {

void __frontswap_clear(struct swap_info_struct *sis, unsigned long offset)
{
	clear_bit(static_cast<long>(offset), sis->frontswap_map);
	dec_frontswap_pages(sis);
}

} // namespace

extern "C" int __frontswap_store(struct page *page)
{
	BUG_ON(!PageLocked(page));
	if (!frontswap_ops)
		return -1;
	const swp_entry_t entry = page_swap_entry(page);
	const unsigned int type = swp_type(entry);
	const unsigned long offset = swp_offset(entry);
	struct swap_info_struct *sis = swap_info[type];
	const bool dup = __frontswap_test(sis, offset);
	int ret = frontswap_ops->store(type, offset, page);
	if (ret == 0) {
		set_bit(static_cast<long>(offset), sis->frontswap_map);
		frontswap_succ_stores++;
		if (!dup)
			inc_frontswap_pages(sis);
	} else {
		frontswap_failed_stores++;
		// The backend's older copy of this slot no longer matches the page.
		if (dup) {
			__frontswap_clear(sis, offset);
			frontswap_ops->invalidate_page(type, offset);
		}
	}
	if (frontswap_writethrough_enabled)
		ret = -1;
	return ret;
}
EXPORT_SYMBOL(__frontswap_store);

extern "C" int __frontswap_load(struct page *page)
{
	BUG_ON(!PageLocked(page));
	const swp_entry_t entry = page_swap_entry(page);
	const unsigned int type = swp_type(entry);
	const unsigned long offset = swp_offset(entry);
	struct swap_info_struct *sis = swap_info[type];
	if (!__frontswap_test(sis, offset))
		return -1;
	const int ret = frontswap_ops->load(type, offset, page);
	if (ret == 0) {
		frontswap_loads++;
		if (frontswap_tmem_exclusive_gets_enabled) {
			SetPageDirty(page);
			__frontswap_clear(sis, offset);
		}
	}
	return ret;
}
EXPORT_SYMBOL(__frontswap_load);

extern "C" void __frontswap_invalidate_page(unsigned int type, unsigned long offset)
{
	struct swap_info_struct *sis = swap_info[type];
	if (!__frontswap_test(sis, offset))
		return;
	frontswap_ops->invalidate_page(type, offset);
	__frontswap_clear(sis, offset);
	frontswap_invalidates++;
}
EXPORT_SYMBOL(__frontswap_invalidate_page);

extern "C" void __frontswap_invalidate_area(unsigned int type)
{
	struct swap_info_struct *sis = swap_info[type];
	if (frontswap_ops) {
		if (!sis->frontswap_map)
			return;
		frontswap_ops->invalidate_area(type);
		atomic_set(&sis->frontswap_pages, 0);
		bitmap_zero(sis->frontswap_map, sis->max);
	}
	clear_bit(static_cast<long>(type), &need_init);
}
EXPORT_SYMBOL(__frontswap_invalidate_area);

namespace {

unsigned long __frontswap_curr_pages_locked()
{
	lockdep_assert_held(&swap_lock);
	unsigned long totalpages = 0;
	struct swap_info_struct *si;
	plist_for_each_entry(si, &swap_active_head, list)
		totalpages += static_cast<unsigned long>(atomic_read(&si->frontswap_pages));
	return totalpages;
}

// Chooses the area to bring pages in from and how many (0: all of its
// frontswap pages): -ENOMEM when no area's pages fit in memory, -EINVAL
// when there is no area.
int __frontswap_unuse_pages_locked(unsigned long total, unsigned long *unused, int *swapid)
{
	lockdep_assert_held(&swap_lock);
	int ret = -EINVAL;
	struct swap_info_struct *si;
	plist_for_each_entry(si, &swap_active_head, list) {
		const unsigned long si_frontswap_pages = static_cast<unsigned long>(atomic_read(&si->frontswap_pages));
		const unsigned long pages = total < si_frontswap_pages ? total : 0;
		const unsigned long wanted = pages ? pages : si_frontswap_pages;
		if (security_vm_enough_memory_mm(current->mm, static_cast<long>(wanted))) {
			ret = -ENOMEM;
			continue;
		}
		vm_unacct_memory(static_cast<long>(wanted));
		*unused = pages;
		*swapid = si->type;
		return 0;
	}
	return ret;
}

} // namespace

extern "C" unsigned long frontswap_curr_pages(void)
{
	SpinLockGuard guard(swap_lock);
	return __frontswap_curr_pages_locked();
}
EXPORT_SYMBOL(frontswap_curr_pages);

extern "C" void frontswap_shrink(unsigned long target_pages)
{
	unsigned long pages_to_unuse = 0;
	int type = -1;
	{
		SpinLockGuard guard(swap_lock);
		const unsigned long total = __frontswap_curr_pages_locked();
		if (total <= target_pages)
			return;
		if (__frontswap_unuse_pages_locked(total - target_pages, &pages_to_unuse, &type) < 0)
			return;
	}
	try_to_unuse(static_cast<unsigned int>(type), true, pages_to_unuse);
}
EXPORT_SYMBOL(frontswap_shrink);

namespace {

int __init init_frontswap()
{
	struct dentry *root = debugfs_create_dir("frontswap", nullptr);
	if (!root || IS_ERR(root))
		return -ENXIO;
	debugfs_create_u64("loads", 0444, root, &frontswap_loads);
	debugfs_create_u64("succ_stores", 0444, root, &frontswap_succ_stores);
	debugfs_create_u64("failed_stores", 0444, root, &frontswap_failed_stores);
	debugfs_create_u64("invalidates", 0444, root, &frontswap_invalidates);
	return 0;
}

} // namespace

module_init(init_frontswap);
