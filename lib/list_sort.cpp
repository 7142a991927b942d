// Bottom-up merge sort of an intrusive list: no recursion, no allocation,
// O(n log n) comparisons, stable.
#include <varno/export.h>
#include <varno/list.h>
#include <varno/list_sort.h>
#include <varno/printk.h>

namespace {

using cmp_fn = int (*)(void *priv, struct list_head *a, struct list_head *b);

// Partial results: level k holds 2^k nodes or nothing. The last slot only
// ever stays empty (it stops the carry loop).
constexpr int MAX_LIST_LENGTH_BITS = 20;

// Merges two NULL-terminated chains; ties take from `a`, which holds the
// earlier elements, so the sort is stable.
struct list_head *merge(void *priv, cmp_fn cmp, struct list_head *a, struct list_head *b)
{
	struct list_head head, *tail = &head;
	while (a && b) {
		if (cmp(priv, a, b) <= 0) {
			tail->next = a;
			a = a->next;
		} else {
			tail->next = b;
			b = b->next;
		}
		tail = tail->next;
	}
	tail->next = a ? a : b;
	return head.next;
}

// The last merge rebuilds the back links and closes the circle through
// `head`. The tail left over after one side runs out still gets one
// cmp(x, x) call per node, whose result is ignored: callers use the calls
// to reschedule on long lists.
void merge_and_restore_back_links(void *priv, cmp_fn cmp, struct list_head *head,
				  struct list_head *a, struct list_head *b)
{
	struct list_head *tail = head;
	while (a && b) {
		if (cmp(priv, a, b) <= 0) {
			tail->next = a;
			a->prev = tail;
			a = a->next;
		} else {
			tail->next = b;
			b->prev = tail;
			b = b->next;
		}
		tail = tail->next;
	}
	tail->next = a ? a : b;
	while (tail->next) {
		cmp(priv, tail->next, tail->next);
		tail->next->prev = tail;
		tail = tail->next;
	}
	tail->next = head;
	head->prev = tail;
}

constinit bool warned_too_long = false;

} // namespace

extern "C" void list_sort(void *priv, struct list_head *head, cmp_fn cmp)
{
	struct list_head *part[MAX_LIST_LENGTH_BITS + 1] = {};
	int max_lev = 0;

	if (list_empty(head))
		return;

	head->prev->next = nullptr;
	struct list_head *list = head->next;

	while (list) {
		struct list_head *cur = list;
		list = list->next;
		cur->next = nullptr;

		int lev;
		for (lev = 0; part[lev]; lev++) {
			cur = merge(priv, cmp, part[lev], cur);
			part[lev] = nullptr;
		}
		if (lev > max_lev) {
			if (unlikely(lev >= MAX_LIST_LENGTH_BITS)) {
				if (!warned_too_long) {
					warned_too_long = true;
					printk(KERN_DEBUG
					       "list passed to list_sort() too long for efficiency\n");
				}
				lev--;
			}
			max_lev = lev;
		}
		part[lev] = cur;
	}

	for (int lev = 0; lev < max_lev; lev++)
		if (part[lev])
			list = merge(priv, cmp, part[lev], list);

	merge_and_restore_back_links(priv, cmp, head, part[max_lev], list);
}
EXPORT_SYMBOL(list_sort);
