// Stable merge sort of an intrusive list, without allocation.
#pragma once

struct list_head;

extern "C" {
// cmp(priv, a, b) > 0 when a sorts after b. Equal elements keep their order.
void list_sort(void *priv, struct list_head *head,
	       int (*cmp)(void *priv, struct list_head *a, struct list_head *b));
}
