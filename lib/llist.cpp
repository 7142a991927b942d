// Lock-less singly linked lists.
#include <varno/export.h>
#include <varno/llist.h>

extern "C" bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last,
				struct llist_head *head)
{
	struct llist_node *first = READ_ONCE(head->first);
	do {
		new_last->next = first;
		// On failure `first` is reloaded with the value found.
	} while (!__atomic_compare_exchange_n(&head->first, &first, new_first, false,
					      __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
	return !first;
}
EXPORT_SYMBOL(llist_add_batch);

extern "C" struct llist_node *llist_del_first(struct llist_head *head)
{
	struct llist_node *entry = READ_ONCE(head->first);
	for (;;) {
		if (!entry)
			return nullptr;
		// Safe only because consumers are serialised: nobody else can
		// take `entry` and push it back with a different next meanwhile.
		struct llist_node *next = READ_ONCE(entry->next);
		if (__atomic_compare_exchange_n(&head->first, &entry, next, false, __ATOMIC_SEQ_CST,
						__ATOMIC_RELAXED))
			return entry;
	}
}
EXPORT_SYMBOL(llist_del_first);

extern "C" struct llist_node *llist_reverse_order(struct llist_node *head)
{
	struct llist_node *new_head = nullptr;
	while (head) {
		struct llist_node *tmp = head;
		head = head->next;
		tmp->next = new_head;
		new_head = tmp;
	}
	return new_head;
}
EXPORT_SYMBOL(llist_reverse_order);
