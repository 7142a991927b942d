// Priority-sorted lists.
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/plist.h>

extern "C" void plist_add(struct plist_node *node, struct plist_head *head)
{
	// A node must be unlinked; report each link that is not, then go on.
	WARN_ON(!plist_node_empty(node));
	WARN_ON(!list_empty(&node->prio_list));

	struct list_head *node_next = &head->node_list;
	if (plist_head_empty(head))
		goto insert_node;

	{
		struct plist_node *first, *iter, *prev = nullptr;
		first = iter = plist_first(head);
		do {
			if (node->prio < iter->prio) {
				node_next = &iter->node_list;
				break;
			}
			prev = iter;
			iter = list_entry(iter->prio_list.next, struct plist_node, prio_list);
		} while (iter != first);

		// A new priority becomes a leader, placed before the leader the
		// walk stopped at (or at the end of the circle).
		if (!prev || prev->prio != node->prio)
			list_add_tail(&node->prio_list, &iter->prio_list);
	}
insert_node:
	list_add_tail(&node->node_list, node_next);
}
EXPORT_SYMBOL(plist_add);

extern "C" void plist_del(struct plist_node *node, struct plist_head *head)
{
	if (!list_empty(&node->prio_list)) {
		if (node->node_list.next != &head->node_list) {
			struct plist_node *next = plist_next(node);
			// The next node has the same priority: it takes over as leader.
			if (list_empty(&next->prio_list))
				list_add(&next->prio_list, &node->prio_list);
		}
		list_del_init(&node->prio_list);
	}
	list_del_init(&node->node_list);
}
EXPORT_SYMBOL(plist_del);

extern "C" void plist_requeue(struct plist_node *node, struct plist_head *head)
{
	BUG_ON(plist_head_empty(head));
	BUG_ON(plist_node_empty(node));

	if (node == plist_last(head))
		return;
	struct plist_node *iter = plist_next(node);
	if (node->prio != iter->prio)
		return;

	plist_del(node, head);

	struct list_head *node_next = &head->node_list;
	for (; &iter->node_list != &head->node_list; iter = plist_next(iter)) {
		if (node->prio != iter->prio) {
			node_next = &iter->node_list;
			break;
		}
	}
	list_add_tail(&node->node_list, node_next);
}
EXPORT_SYMBOL(plist_requeue);
