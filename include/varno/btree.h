// B+trees: an ordered map from keys of one or more machine words to
// non-NULL pointers, in nodes of 128 bytes. The caller chooses the key
// length through a geometry and serialises all access.
#pragma once

#include <varno/gfp.h>
#include <varno/types.h>
#include <varno/mempool.h>

struct btree_head {
	unsigned long *node; // the root; NULL when empty
	mempool_t *mempool;
	int height;	     // 0 when empty, 1 when the root is a leaf
};

struct btree_geo {
	int keylen;   // key length in unsigned longs
	int no_pairs; // entries per node
	int no_longs; // key words per node
};

typedef void (*btree_visitor_fn)(void *elem, unsigned long opaque, unsigned long *key, size_t index,
				 void *func2);

extern "C" {
extern struct btree_geo btree_geo32;
extern struct btree_geo btree_geo64;
extern struct btree_geo btree_geo128;

void *btree_alloc(gfp_t gfp_mask, void *pool_data);
void btree_free(void *element, void *pool_data);
void btree_init_mempool(struct btree_head *head, mempool_t *mempool);
int btree_init(struct btree_head *head);
void btree_destroy(struct btree_head *head);

void *btree_lookup(struct btree_head *head, struct btree_geo *geo, unsigned long *key);
int btree_insert(struct btree_head *head, struct btree_geo *geo, unsigned long *key, void *val,
		 gfp_t gfp);
int btree_update(struct btree_head *head, struct btree_geo *geo, unsigned long *key, void *val);
void *btree_remove(struct btree_head *head, struct btree_geo *geo, unsigned long *key);
int btree_merge(struct btree_head *target, struct btree_head *victim, struct btree_geo *geo,
		gfp_t gfp);
void *btree_last(struct btree_head *head, struct btree_geo *geo, unsigned long *key);
void *btree_get_prev(struct btree_head *head, struct btree_geo *geo, unsigned long *key);

size_t btree_visitor(struct btree_head *head, struct btree_geo *geo, unsigned long opaque,
		     btree_visitor_fn func, void *func2);
size_t btree_grim_visitor(struct btree_head *head, struct btree_geo *geo, unsigned long opaque,
			  btree_visitor_fn func, void *func2);

// Adapters that call func2 with the key in its natural type.
void visitorl(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
void visitor32(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
void visitor64(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
void visitor128(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);

int btree_module_init(void);
void btree_module_exit(void);
}
