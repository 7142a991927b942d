// Frontswap: the hook between the swap cache and the swap device. Before a
// page is written to its slot one registered backend may keep it instead,
// and before a slot is read the backend may supply the page.
#pragma once

#include <varno/bitops.h>
#include <varno/swap.h>
#include <varno/types.h>

struct page;

struct frontswap_ops {
	void (*init)(unsigned int type);
	int (*store)(unsigned int type, unsigned long offset, struct page *page);
	int (*load)(unsigned int type, unsigned long offset, struct page *page);
	void (*invalidate_page)(unsigned int type, unsigned long offset);
	void (*invalidate_area)(unsigned int type);
};

extern "C" {
// Installs the backend; the previous one, or an error pointer (-EINVAL)
// when an area switched on before it has no frontswap map.
struct frontswap_ops *frontswap_register_ops(struct frontswap_ops *ops);
void frontswap_writethrough(bool enable);
void frontswap_tmem_exclusive_gets(bool enable);
void __frontswap_init(unsigned int type, unsigned long *map);
// On a locked swap-cache page: 0 when the backend took (supplied) the
// page, -1 or the backend's error otherwise.
int __frontswap_store(struct page *page);
int __frontswap_load(struct page *page);
bool __frontswap_test(struct swap_info_struct *sis, unsigned long offset);
void __frontswap_invalidate_page(unsigned int type, unsigned long offset);
void __frontswap_invalidate_area(unsigned int type);
unsigned long frontswap_curr_pages(void);
void frontswap_shrink(unsigned long target_pages);
}

static inline void frontswap_init(unsigned int type, unsigned long *map) { __frontswap_init(type, map); }
static inline int frontswap_store(struct page *page) { return __frontswap_store(page); }
static inline int frontswap_load(struct page *page) { return __frontswap_load(page); }
static inline bool frontswap_test(struct swap_info_struct *sis, unsigned long offset)
{
	return __frontswap_test(sis, offset);
}
static inline void frontswap_invalidate_page(unsigned int type, unsigned long offset)
{
	__frontswap_invalidate_page(type, offset);
}
static inline void frontswap_invalidate_area(unsigned int type) { __frontswap_invalidate_area(type); }
