// Memory-failure handling. Present form: a failed frame is marked
// poisoned and counted; its users are not yet unmapped or killed, and no
// frame can be retired by migrating its contents (there is no page
// migration), so soft offlining refuses with -EBUSY.
#include <varno/atomic.h>
#include <varno/errno.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/printk.h>

// Frames marked poisoned since boot.
constinit atomic_long_t num_poisoned_pages = ATOMIC_LONG_INIT(0);

extern "C" int memory_failure(unsigned long pfn, int, int flags)
{
	struct page *page = pfn_to_page(pfn);
	if (test_and_set_bit(PG_hwpoison, &page->flags)) {
		pr_err("MCE %#lx: already hardware poisoned\n", pfn);
		if (flags & MF_COUNT_INCREASED)
			put_page(page);
		return 0;
	}
	atomic_long_inc(&num_poisoned_pages);
	// The caller's reference keeps the frame from being reused while it
	// is still mapped.
	return 0;
}

extern "C" int soft_offline_page(struct page *page, int flags)
{
	if (flags & MF_COUNT_INCREASED)
		put_page(page);
	return -EBUSY;
}
