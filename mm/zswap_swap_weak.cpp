// WEAK FALLBACKS, TO BE REMOVED AT MERGE: stand-ins for the swap area, slot
// and swap-cache entry points that mm/swapfile.cpp and mm/swap_state.cpp
// define, so that frontswap and zswap link before those land. With no
// swap area ever switched on, none of them is reached.
#include <varno/errno.h>
#include <varno/plist.h>
#include <varno/spinlock.h>
#include <varno/swap.h>

extern "C" {
__weak struct swap_info_struct *swap_info[MAX_SWAP_AREAS];
__weak DEFINE_SPINLOCK(swap_lock);
__weak PLIST_HEAD(swap_active_head);

__weak int try_to_unuse(unsigned int, bool, unsigned long) { return -EINVAL; }
__weak struct address_space *swap_address_space(swp_entry_t) { return nullptr; }
__weak int swapcache_prepare(swp_entry_t) { return -ENOENT; }
__weak int __add_to_swap_cache(struct page *, swp_entry_t) { return -ENOMEM; }
__weak void swapcache_free(swp_entry_t, struct page *) {}
__weak int __swap_writepage(struct page *, struct writeback_control *, void (*)(struct bio *, int)) { return -EIO; }
__weak void end_swap_bio_write(struct bio *, int) {}
}

extern "C" {
__weak int add_to_swap_cache(struct page *, swp_entry_t, gfp_t) { return -ENOMEM; }
__weak void delete_from_swap_cache(struct page *) {}
__weak int free_swap_and_cache(swp_entry_t) { return 0; }
__weak swp_entry_t get_swap_page(void) { return swp_entry_t{0}; }
__weak struct page *lookup_swap_cache(swp_entry_t) { return nullptr; }
__weak int page_swapcount(struct page *) { return 0; }
__weak int swap_duplicate(swp_entry_t) { return -EINVAL; }
__weak void swap_free(swp_entry_t) {}
__weak int swap_shmem_alloc(swp_entry_t) { return 0; }
__weak int swap_writepage(struct page *, struct writeback_control *) { return -EIO; }
__weak struct page *swapin_readahead(swp_entry_t, gfp_t, struct vm_area_struct *, unsigned long) { return nullptr; }
}
