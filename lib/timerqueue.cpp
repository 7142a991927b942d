// Timer queue over the red-black tree.
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/timerqueue.h>

extern "C" {

void timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node)
{
	struct rb_node **p = &head->head.rb_node;
	struct rb_node *parent = nullptr;

	WARN_ON_ONCE(!RB_EMPTY_NODE(&node->node));

	while (*p) {
		parent = *p;
		auto *ptr = rb_entry(parent, struct timerqueue_node, node);
		// Equal times go right, after the ones already queued.
		if (node->expires < ptr->expires)
			p = &(*p)->rb_left;
		else
			p = &(*p)->rb_right;
	}
	rb_link_node(&node->node, parent, p);
	rb_insert_color(&node->node, &head->head);

	if (!head->next || node->expires < head->next->expires)
		head->next = node;
}
EXPORT_SYMBOL(timerqueue_add);

void timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node)
{
	WARN_ON_ONCE(RB_EMPTY_NODE(&node->node));

	if (head->next == node) {
		struct rb_node *rbn = rb_next(&node->node);
		head->next = rbn ? rb_entry(rbn, struct timerqueue_node, node) : nullptr;
	}
	rb_erase(&node->node, &head->head);
	RB_CLEAR_NODE(&node->node);
}
EXPORT_SYMBOL(timerqueue_del);

struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node)
{
	if (!node)
		return nullptr;
	struct rb_node *next = rb_next(&node->node);
	return next ? rb_entry(next, struct timerqueue_node, node) : nullptr;
}
EXPORT_SYMBOL(timerqueue_iterate_next);

} // extern "C"
