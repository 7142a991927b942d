// The SID table: SID-to-context lookups without a lock, and the SID of a
// context found through a move-to-front cache, a full scan, and under the
// table lock a second scan before a new SID is given out.
#include <varno/gfp.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <uapi/varno/errno.h>

#include "../include/security.h"
#include "sidtab.h"

namespace {

// Chain links are read without the table lock: a node is linked with a
// release store once fully built, and readers load links with acquire.
struct sidtab_node *load_link(struct sidtab_node *const *link)
{
	return __atomic_load_n(link, __ATOMIC_ACQUIRE);
}

void publish_link(struct sidtab_node **link, struct sidtab_node *node)
{
	__atomic_store_n(link, node, __ATOMIC_RELEASE);
}

struct sidtab_node *sidtab_find(struct sidtab *s, u32 sid)
{
	struct sidtab_node *cur = load_link(&s->htable[sidtab_hash(sid)]);
	while (cur && sid > cur->sid)
		cur = load_link(&cur->next);
	return cur && cur->sid == sid ? cur : nullptr;
}

struct context *sidtab_search_core(struct sidtab *s, u32 sid, bool force)
{
	if (!s || !s->htable)
		return nullptr;
	struct sidtab_node *node = sidtab_find(s, sid);
	if (node && (force || !node->context.len))
		return &node->context;
	node = sidtab_find(s, SECINITSID_UNLABELED);
	return node ? &node->context : nullptr;
}

// The cache is updated without the lock: a lost update only costs a later
// full scan.
struct sidtab_node *cache_get(struct sidtab *s, unsigned i)
{
	return __atomic_load_n(&s->cache[i], __ATOMIC_ACQUIRE);
}

void cache_put(struct sidtab *s, unsigned i, struct sidtab_node *node)
{
	__atomic_store_n(&s->cache[i], node, __ATOMIC_RELEASE);
}

// Moves `node`, found at cache entry `loc` (or about to be added when `loc`
// is the last entry), to the front; the entries before it shift back.
void sidtab_update_cache(struct sidtab *s, struct sidtab_node *node, unsigned loc)
{
	for (unsigned i = loc; i > 0; i--)
		cache_put(s, i, cache_get(s, i - 1));
	cache_put(s, 0, node);
}

u32 sidtab_search_cache(struct sidtab *s, struct context *context)
{
	for (unsigned i = 0; i < SIDTAB_CACHE_LEN; i++) {
		struct sidtab_node *node = cache_get(s, i);
		if (!node)
			return 0;
		if (context_cmp(&node->context, context)) {
			sidtab_update_cache(s, node, i);
			return node->sid;
		}
	}
	return 0;
}

u32 sidtab_search_context(struct sidtab *s, struct context *context)
{
	for (u32 i = 0; i < SIDTAB_SIZE; i++) {
		for (struct sidtab_node *cur = load_link(&s->htable[i]); cur; cur = load_link(&cur->next)) {
			if (context_cmp(&cur->context, context)) {
				sidtab_update_cache(s, cur, SIDTAB_CACHE_LEN - 1);
				return cur->sid;
			}
		}
	}
	return 0;
}

} // namespace

extern "C" {

int sidtab_init(struct sidtab *s)
{
	s->htable = static_cast<struct sidtab_node **>(kcalloc(SIDTAB_SIZE, sizeof(*s->htable), GFP_ATOMIC));
	if (!s->htable)
		return -ENOMEM;
	s->nel = 0;
	s->next_sid = 1;
	s->shutdown = 0;
	for (auto &entry : s->cache)
		entry = nullptr;
	spin_lock_init(&s->lock);
	return 0;
}

int sidtab_insert(struct sidtab *s, u32 sid, struct context *context)
{
	if (!s || !s->htable)
		return -ENOMEM;
	struct sidtab_node **link = &s->htable[sidtab_hash(sid)];
	struct sidtab_node *cur = *link;
	while (cur && sid > cur->sid) {
		link = &cur->next;
		cur = cur->next;
	}
	if (cur && sid == cur->sid)
		return -EEXIST;

	auto *node = static_cast<struct sidtab_node *>(kmalloc(sizeof(struct sidtab_node), GFP_ATOMIC));
	if (!node)
		return -ENOMEM;
	node->sid = sid;
	if (context_cpy(&node->context, context)) {
		kfree(node);
		return -ENOMEM;
	}
	node->next = cur;
	publish_link(link, node);
	s->nel++;
	// The highest SID is never given out, so next_sid cannot wrap to 0.
	if (sid >= s->next_sid)
		s->next_sid = sid == SIDTAB_SID_LIMIT ? SIDTAB_SID_LIMIT : sid + 1;
	return 0;
}

struct context *sidtab_search(struct sidtab *s, u32 sid)
{
	return sidtab_search_core(s, sid, false);
}

struct context *sidtab_search_force(struct sidtab *s, u32 sid)
{
	return sidtab_search_core(s, sid, true);
}

int sidtab_map(struct sidtab *s, int (*apply)(u32 sid, struct context *context, void *args),
	       void *args)
{
	if (!s || !s->htable)
		return 0;
	for (u32 i = 0; i < SIDTAB_SIZE; i++) {
		for (struct sidtab_node *cur = load_link(&s->htable[i]); cur; cur = load_link(&cur->next)) {
			if (int rc = apply(cur->sid, &cur->context, args))
				return rc;
		}
	}
	return 0;
}

int sidtab_context_to_sid(struct sidtab *s, struct context *context, u32 *out_sid)
{
	*out_sid = SECSID_NULL;
	u32 sid = sidtab_search_cache(s, context);
	if (!sid)
		sid = sidtab_search_context(s, context);
	if (!sid) {
		SpinLockIrqSaveGuard guard(s->lock);
		// Another task may have added the context meanwhile.
		sid = sidtab_search_context(s, context);
		if (!sid) {
			if (s->next_sid == SIDTAB_SID_LIMIT || s->shutdown)
				return -ENOMEM;
			sid = s->next_sid++;
			if (context->len)
				pr_info("SEVarno:  Context %s is not valid (left unmapped).\n", context->str);
			int rc = sidtab_insert(s, sid, context);
			if (rc) {
				s->next_sid--;
				return rc;
			}
		}
	}
	*out_sid = sid;
	return 0;
}

void sidtab_hash_eval(struct sidtab *h, const char *tag)
{
	u32 slots_used = 0;
	u32 max_chain_len = 0;
	for (u32 i = 0; i < SIDTAB_SIZE; i++) {
		u32 chain_len = 0;
		for (struct sidtab_node *cur = h->htable[i]; cur; cur = cur->next)
			chain_len++;
		if (chain_len)
			slots_used++;
		if (chain_len > max_chain_len)
			max_chain_len = chain_len;
	}
	pr_debug("%s:  %d entries and %d/%d buckets used, longest chain length %d\n", tag,
		 int(h->nel), int(slots_used), int(SIDTAB_SIZE), int(max_chain_len));
}

void sidtab_destroy(struct sidtab *s)
{
	if (!s || !s->htable)
		return;
	for (u32 i = 0; i < SIDTAB_SIZE; i++) {
		struct sidtab_node *cur = s->htable[i];
		while (cur) {
			struct sidtab_node *next = cur->next;
			context_destroy(&cur->context);
			kfree(cur);
			cur = next;
		}
		s->htable[i] = nullptr;
	}
	kfree(s->htable);
	s->htable = nullptr;
	s->nel = 0;
	s->next_sid = 1;
	// The cache pointed into the freed chains.
	for (auto &entry : s->cache)
		entry = nullptr;
}

void sidtab_set(struct sidtab *dst, struct sidtab *src)
{
	SpinLockIrqSaveGuard guard(src->lock);
	dst->htable = src->htable;
	dst->nel = src->nel;
	dst->next_sid = src->next_sid;
	dst->shutdown = 0;
	for (unsigned i = 0; i < SIDTAB_CACHE_LEN; i++)
		cache_put(dst, i, nullptr);
}

void sidtab_shutdown(struct sidtab *s)
{
	SpinLockIrqSaveGuard guard(s->lock);
	s->shutdown = 1;
}

} // extern "C"
