// Lists changed under a writer's lock and walked by readers under RCU: a
// new entry is fully linked before it is published with a release store,
// and a removed entry keeps its forward link so that a reader standing on
// it can go on; its memory may be reused only after a grace period.
#pragma once

#include <varno/list.h>

template <typename T>
static inline void rcu_assign_link(T **slot, T *value)
{
	__atomic_store_n(slot, value, __ATOMIC_RELEASE);
}

// Links entry between prev and next, then publishes it: a reader that
// reaches entry through prev->next finds both of its links already set.
static inline void __list_add_rcu(struct list_head *entry, struct list_head *prev, struct list_head *next)
{
	entry->next = next;
	entry->prev = prev;
	rcu_assign_link(&prev->next, entry);
	next->prev = entry;
}

static inline void list_add_rcu(struct list_head *entry, struct list_head *head)
{
	__list_add_rcu(entry, head, head->next);
}

static inline void list_add_tail_rcu(struct list_head *entry, struct list_head *head)
{
	__list_add_rcu(entry, head->prev, head);
}

// Leaves entry->next for readers still on the entry.
static inline void list_del_rcu(struct list_head *entry)
{
	__list_del(entry->prev, entry->next);
	entry->prev = LIST_POISON2;
}

// entry takes old's place; a reader on old still finds its way on.
static inline void list_replace_rcu(struct list_head *old, struct list_head *entry)
{
	entry->next = old->next;
	entry->prev = old->prev;
	rcu_assign_link(&entry->prev->next, entry);
	entry->next->prev = entry;
	old->prev = LIST_POISON2;
}

static inline void hlist_add_head_rcu(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *first = h->first;
	n->next = first;
	n->pprev = &h->first;
	rcu_assign_link(&h->first, n);
	if (first)
		first->pprev = &n->next;
}

// Inserts n just before next, which is on a list.
static inline void hlist_add_before_rcu(struct hlist_node *n, struct hlist_node *next)
{
	n->pprev = next->pprev;
	n->next = next;
	rcu_assign_link(n->pprev, n);
	next->pprev = &n->next;
}

// Inserts n just after prev, which is on a list.
static inline void hlist_add_behind_rcu(struct hlist_node *n, struct hlist_node *prev)
{
	n->next = prev->next;
	n->pprev = &prev->next;
	rcu_assign_link(&prev->next, n);
	if (n->next)
		n->next->pprev = &n->next;
}

static inline void hlist_del_rcu(struct hlist_node *n)
{
	__hlist_del(n);
	n->pprev = HLIST_POISON2;
}

static inline void hlist_del_init_rcu(struct hlist_node *n)
{
	if (!hlist_unhashed(n)) {
		__hlist_del(n);
		n->pprev = nullptr;
	}
}

// Puts n in old's place.
static inline void hlist_replace_rcu(struct hlist_node *old, struct hlist_node *n)
{
	struct hlist_node *next = old->next;
	n->next = next;
	n->pprev = old->pprev;
	rcu_assign_link(n->pprev, n);
	if (next)
		next->pprev = &n->next;
	old->pprev = HLIST_POISON2;
}

#define list_for_each_entry_rcu(pos, head, member)                                 \
	for (pos = list_entry(__atomic_load_n(&(head)->next, __ATOMIC_ACQUIRE),   \
			      __typeof__(*pos), member);                             \
	     &pos->member != (head);                                                 \
	     pos = list_entry(__atomic_load_n(&pos->member.next, __ATOMIC_ACQUIRE), \
			      __typeof__(*pos), member))

#define hlist_for_each_entry_rcu(pos, head, member)                                \
	for (pos = hlist_entry_safe(__atomic_load_n(&(head)->first, __ATOMIC_ACQUIRE), \
				    __typeof__(*pos), member);                       \
	     pos;                                                                    \
	     pos = hlist_entry_safe(__atomic_load_n(&pos->member.next, __ATOMIC_ACQUIRE), \
				    __typeof__(*pos), member))
