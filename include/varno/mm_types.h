// The page descriptor: one per page frame, in the virtual memory map.
#pragma once

#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/types.h>
#include <stddef.h>

struct address_space;
struct kmem_cache;

struct page {
	// Page flags (bits 0-24), last CPU/PID (39-55), zone (56-57), node (58-63).
	unsigned long flags;
	union {
		// Owning address space; bit 0 set means an anonymous mapping.
		struct address_space *mapping;
		// Slab head page: address of object 0.
		void *s_mem;
	};
	union {
		// While free: the migrate type of the list the page is on.
		unsigned long index;
		void *freelist;
		bool pfmemalloc;
	};
	union {
		// -1 for an unmapped page; -128 marks the head of a free buddy block.
		int _mapcount;
		// Slab head page: objects in use.
		unsigned int active;
	};
	atomic_t _count;
	struct list_head lru;
	union {
		// Order of a free buddy block, in its first page.
		unsigned long private_;
		// Tail pages of a compound page point at the head.
		struct page *first_page;
		// Slab head page: the owning cache.
		struct kmem_cache *slab_cache;
	};
};
static_assert(sizeof(struct page) == 56);
static_assert(offsetof(struct page, mapping) == 8 && offsetof(struct page, index) == 16);
static_assert(offsetof(struct page, _mapcount) == 24 && offsetof(struct page, _count) == 28);
static_assert(offsetof(struct page, lru) == 32 && offsetof(struct page, private_) == 48);
