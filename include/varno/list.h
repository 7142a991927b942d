// Intrusive doubly linked lists, embedded in the records they link.
//
// A `list_head` list is circular: the head links the first and last entries
// and an empty head points at itself. An `hlist` (hash-bucket list) has a
// one-pointer head and is not circular: the last node's `next` is NULL and
// each node points back at the pointer that points at it.
//
// Beside the classic macros there are C++ helpers that know the record type
// from a pointer to member, so a walk needs no type repeated at the call site:
//
//	for (struct foo *f : list_entries<&foo::node>(&head)) ...
//	for (struct foo *f : list_entries_safe<&foo::node>(&head)) list_del(&f->node);
//	struct foo *f = list_container<&foo::node>(pos);
#pragma once

#include <varno/compiler.h>
#include <varno/kernel.h>

struct list_head {
	struct list_head *next, *prev;
};

struct hlist_node {
	struct hlist_node *next, **pprev;
};

struct hlist_head {
	struct hlist_node *first;
};

// Poison values left in unlinked entries so that a stale use faults.
#define LIST_POISON1 (reinterpret_cast<list_head *>(0xdead000000100100UL))
#define LIST_POISON2 (reinterpret_cast<list_head *>(0xdead000000200200UL))
#define HLIST_POISON1 (reinterpret_cast<hlist_node *>(0xdead000000100100UL))
#define HLIST_POISON2 (reinterpret_cast<hlist_node **>(0xdead000000200200UL))

#define LIST_HEAD_INIT(name) {&(name), &(name)}
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head *list)
{
	WRITE_ONCE(list->next, list);
	list->prev = list;
}

static inline void __list_add(struct list_head *entry, struct list_head *prev,
			      struct list_head *next)
{
	next->prev = entry;
	entry->next = next;
	entry->prev = prev;
	WRITE_ONCE(prev->next, entry);
}

// Inserts after the head (stack order).
static inline void list_add(struct list_head *entry, struct list_head *head)
{
	__list_add(entry, head, head->next);
}

// Inserts before the head (queue order).
static inline void list_add_tail(struct list_head *entry, struct list_head *head)
{
	__list_add(entry, head->prev, head);
}

static inline void __list_del(struct list_head *prev, struct list_head *next)
{
	next->prev = prev;
	WRITE_ONCE(prev->next, next);
}

// Unlinks without touching the entry's own pointers.
static inline void __list_del_entry(struct list_head *entry)
{
	__list_del(entry->prev, entry->next);
}

// Unlinks and poisons: the entry must not be used as a list again until
// re-initialised or re-added.
static inline void list_del(struct list_head *entry)
{
	__list_del_entry(entry);
	entry->next = LIST_POISON1;
	entry->prev = LIST_POISON2;
}

// Unlinks and leaves the entry an empty list of its own.
static inline void list_del_init(struct list_head *entry)
{
	__list_del_entry(entry);
	INIT_LIST_HEAD(entry);
}

// Puts `entry` where `old` was; `old` keeps stale pointers.
static inline void list_replace(struct list_head *old, struct list_head *entry)
{
	entry->next = old->next;
	entry->next->prev = entry;
	entry->prev = old->prev;
	entry->prev->next = entry;
}

static inline void list_replace_init(struct list_head *old, struct list_head *entry)
{
	list_replace(old, entry);
	INIT_LIST_HEAD(old);
}

// Moves an entry from its list to the front or the back of another.
static inline void list_move(struct list_head *entry, struct list_head *head)
{
	__list_del_entry(entry);
	list_add(entry, head);
}

static inline void list_move_tail(struct list_head *entry, struct list_head *head)
{
	__list_del_entry(entry);
	list_add_tail(entry, head);
}

static inline bool list_is_last(const struct list_head *entry, const struct list_head *head)
{
	return entry->next == head;
}

static inline bool list_empty(const struct list_head *head)
{
	return READ_ONCE(head->next) == head;
}

// Empty, and no other processor is halfway through changing it: usable
// without the lock only when the only possible change is list_del_init.
static inline bool list_empty_careful(const struct list_head *head)
{
	struct list_head *next = head->next;
	return next == head && next == head->prev;
}

// Moves the first entry to the back.
static inline void list_rotate_left(struct list_head *head)
{
	if (!list_empty(head))
		list_move_tail(head->next, head);
}

static inline bool list_is_singular(const struct list_head *head)
{
	return !list_empty(head) && head->next == head->prev;
}

static inline void __list_cut_position(struct list_head *list, struct list_head *head,
				       struct list_head *entry)
{
	struct list_head *new_first = entry->next;
	list->next = head->next;
	list->next->prev = list;
	list->prev = entry;
	entry->next = list;
	head->next = new_first;
	new_first->prev = head;
}

// Moves the entries of `head` up to and including `entry` onto `list`,
// which must be empty (its old contents are overwritten). `entry` equal to
// `head` moves nothing.
static inline void list_cut_position(struct list_head *list, struct list_head *head,
				     struct list_head *entry)
{
	if (list_empty(head))
		return;
	if (list_is_singular(head) && head->next != entry && head != entry)
		return;
	if (entry == head)
		INIT_LIST_HEAD(list);
	else
		__list_cut_position(list, head, entry);
}

static inline void __list_splice(const struct list_head *list, struct list_head *prev,
				 struct list_head *next)
{
	struct list_head *first = list->next;
	struct list_head *last = list->prev;

	first->prev = prev;
	prev->next = first;
	last->next = next;
	next->prev = last;
}

// Joins the entries of `list` onto the front (splice) or the back
// (splice_tail) of `head`. The plain forms leave `list` stale; the _init
// forms leave it empty.
static inline void list_splice(const struct list_head *list, struct list_head *head)
{
	if (!list_empty(list))
		__list_splice(list, head, head->next);
}

static inline void list_splice_tail(struct list_head *list, struct list_head *head)
{
	if (!list_empty(list))
		__list_splice(list, head->prev, head);
}

static inline void list_splice_init(struct list_head *list, struct list_head *head)
{
	if (!list_empty(list)) {
		__list_splice(list, head, head->next);
		INIT_LIST_HEAD(list);
	}
}

static inline void list_splice_tail_init(struct list_head *list, struct list_head *head)
{
	if (!list_empty(list)) {
		__list_splice(list, head->prev, head);
		INIT_LIST_HEAD(list);
	}
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_last_entry(ptr, type, member) list_entry((ptr)->prev, type, member)
#define list_first_entry_or_null(ptr, type, member)                                \
	(!list_empty(ptr) ? list_first_entry(ptr, type, member) : nullptr)
#define list_next_entry(pos, member)                                               \
	list_entry((pos)->member.next, __typeof__(*(pos)), member)
#define list_prev_entry(pos, member)                                               \
	list_entry((pos)->member.prev, __typeof__(*(pos)), member)

// Walks. The next entry is read before the body runs only in the _safe
// forms, which may unlink (and free) the current entry.
#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_prev(pos, head) for (pos = (head)->prev; pos != (head); pos = pos->prev)
#define list_for_each_safe(pos, n, head)                                           \
	for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
#define list_for_each_prev_safe(pos, n, head)                                      \
	for (pos = (head)->prev, n = pos->prev; pos != (head); pos = n, n = pos->prev)

#define list_for_each_entry(pos, head, member)                                     \
	for (pos = list_first_entry(head, __typeof__(*pos), member);               \
	     &pos->member != (head); pos = list_next_entry(pos, member))

#define list_for_each_entry_reverse(pos, head, member)                             \
	for (pos = list_last_entry(head, __typeof__(*pos), member);                \
	     &pos->member != (head); pos = list_prev_entry(pos, member))

// A starting point for list_for_each_entry_continue: `pos` itself, or the
// head's pseudo-entry when `pos` is NULL.
#define list_prepare_entry(pos, head, member)                                      \
	((pos) ? (pos) : list_entry(head, __typeof__(*pos), member))

// Continue after `pos` (the _from forms start at `pos` itself).
#define list_for_each_entry_continue(pos, head, member)                            \
	for (pos = list_next_entry(pos, member); &pos->member != (head);           \
	     pos = list_next_entry(pos, member))

#define list_for_each_entry_continue_reverse(pos, head, member)                    \
	for (pos = list_prev_entry(pos, member); &pos->member != (head);           \
	     pos = list_prev_entry(pos, member))

#define list_for_each_entry_from(pos, head, member)                                \
	for (; &pos->member != (head); pos = list_next_entry(pos, member))

#define list_for_each_entry_safe(pos, n, head, member)                             \
	for (pos = list_first_entry(head, __typeof__(*pos), member),               \
	    n = list_next_entry(pos, member);                                      \
	     &pos->member != (head); pos = n, n = list_next_entry(n, member))

#define list_for_each_entry_safe_continue(pos, n, head, member)                    \
	for (pos = list_next_entry(pos, member), n = list_next_entry(pos, member); \
	     &pos->member != (head); pos = n, n = list_next_entry(n, member))

#define list_for_each_entry_safe_from(pos, n, head, member)                        \
	for (n = list_next_entry(pos, member); &pos->member != (head);             \
	     pos = n, n = list_next_entry(n, member))

#define list_for_each_entry_safe_reverse(pos, n, head, member)                     \
	for (pos = list_last_entry(head, __typeof__(*pos), member),                \
	    n = list_prev_entry(pos, member);                                      \
	     &pos->member != (head); pos = n, n = list_prev_entry(n, member))

// After the body of a _safe walk dropped the lock, `n` may be stale: reload
// it from `pos`, which the caller knows is still linked.
#define list_safe_reset_next(pos, n, member) n = list_next_entry(pos, member)

// Hash-bucket lists.

#define HLIST_HEAD_INIT {nullptr}
#define HLIST_HEAD(name) struct hlist_head name = {nullptr}

static inline void INIT_HLIST_HEAD(struct hlist_head *h)
{
	h->first = nullptr;
}

static inline void INIT_HLIST_NODE(struct hlist_node *n)
{
	n->next = nullptr;
	n->pprev = nullptr;
}

static inline bool hlist_unhashed(const struct hlist_node *n)
{
	return !n->pprev;
}

static inline bool hlist_empty(const struct hlist_head *h)
{
	return !READ_ONCE(h->first);
}

static inline void __hlist_del(struct hlist_node *n)
{
	struct hlist_node *next = n->next;
	struct hlist_node **pprev = n->pprev;

	WRITE_ONCE(*pprev, next);
	if (next)
		next->pprev = pprev;
}

static inline void hlist_del(struct hlist_node *n)
{
	__hlist_del(n);
	n->next = HLIST_POISON1;
	n->pprev = HLIST_POISON2;
}

static inline void hlist_del_init(struct hlist_node *n)
{
	if (!hlist_unhashed(n)) {
		__hlist_del(n);
		INIT_HLIST_NODE(n);
	}
}

static inline void hlist_add_head(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *first = h->first;
	n->next = first;
	if (first)
		first->pprev = &n->next;
	WRITE_ONCE(h->first, n);
	n->pprev = &h->first;
}

// Inserts `n` in front of `next`, which must be linked.
static inline void hlist_add_before(struct hlist_node *n, struct hlist_node *next)
{
	n->pprev = next->pprev;
	n->next = next;
	next->pprev = &n->next;
	WRITE_ONCE(*(n->pprev), n);
}

// Inserts `n` after `prev`, which must be linked.
static inline void hlist_add_behind(struct hlist_node *n, struct hlist_node *prev)
{
	n->next = prev->next;
	WRITE_ONCE(prev->next, n);
	n->pprev = &prev->next;
	if (n->next)
		n->next->pprev = &n->next;
}

// Makes a node look hashed without being on any list, so that a later
// hlist_del_init on it is harmless.
static inline void hlist_add_fake(struct hlist_node *n)
{
	n->pprev = &n->next;
}

// Moves a whole bucket to a new head; `old` becomes empty.
static inline void hlist_move_list(struct hlist_head *old, struct hlist_head *to)
{
	to->first = old->first;
	if (to->first)
		to->first->pprev = &to->first;
	old->first = nullptr;
}

#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
#define hlist_entry_safe(ptr, type, member)                                        \
	({                                                                         \
		__typeof__(ptr) ____ptr = (ptr);                                   \
		____ptr ? hlist_entry(____ptr, type, member) : nullptr;            \
	})

#define hlist_for_each(pos, head) for (pos = (head)->first; pos; pos = pos->next)
#define hlist_for_each_safe(pos, n, head)                                          \
	for (pos = (head)->first; pos && ({ n = pos->next; 1; }); pos = n)

#define hlist_for_each_entry(pos, head, member)                                    \
	for (pos = hlist_entry_safe((head)->first, __typeof__(*(pos)), member); pos; \
	     pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))

#define hlist_for_each_entry_continue(pos, member)                                 \
	for (pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member); \
	     pos; pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))

#define hlist_for_each_entry_from(pos, member)                                     \
	for (; pos; pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))

#define hlist_for_each_entry_safe(pos, n, head, member)                            \
	for (pos = hlist_entry_safe((head)->first, __typeof__(*pos), member);      \
	     pos && ({ n = pos->member.next; 1; });                                 \
	     pos = hlist_entry_safe(n, __typeof__(*pos), member))

// Typed helpers: the record type and the link member come from one pointer
// to member, so walks and containment cannot name the wrong type.

namespace list_detail {
template <typename T>
struct member_traits;
template <typename C, typename M>
struct member_traits<M C::*> {
	using container = C;
	using member = M;
};

// Offset of a member inside its record, from a pointer to member (on this
// ABI a pointer to data member is the member's offset).
template <auto Member>
constexpr std::size_t member_offset()
{
	static_assert(sizeof(Member) == sizeof(std::ptrdiff_t));
	return static_cast<std::size_t>(__builtin_bit_cast(std::ptrdiff_t, Member));
}
} // namespace list_detail

// The record that embeds the link `node` as `Member`.
template <auto Member>
static __always_inline typename list_detail::member_traits<decltype(Member)>::container *
list_container(typename list_detail::member_traits<decltype(Member)>::member *node)
{
	using C = typename list_detail::member_traits<decltype(Member)>::container;
	return reinterpret_cast<C *>(reinterpret_cast<char *>(node) -
				     list_detail::member_offset<Member>());
}

// A range over the records of a list, front to back. With Safe the next
// link is read before the record is handed out, so the body may unlink it.
template <auto Member, bool Safe>
class list_entry_range {
	using C = typename list_detail::member_traits<decltype(Member)>::container;
	static_assert(std::is_same_v<typename list_detail::member_traits<decltype(Member)>::member,
				     list_head>, "the member must be a list_head");

public:
	class iterator {
	public:
		iterator(list_head *pos) : pos_(pos), next_(Safe ? pos->next : nullptr) {}
		C *operator*() const { return list_container<Member>(pos_); }
		iterator &operator++()
		{
			pos_ = Safe ? next_ : pos_->next;
			if (Safe)
				next_ = pos_->next;
			return *this;
		}
		bool operator!=(const iterator &o) const { return pos_ != o.pos_; }

	private:
		list_head *pos_;
		list_head *next_;
	};

	explicit list_entry_range(list_head *head) : head_(head) {}
	iterator begin() const { return iterator(head_->next); }
	iterator end() const { return iterator(head_); }

private:
	list_head *head_;
};

template <auto Member>
static inline list_entry_range<Member, false> list_entries(list_head *head)
{
	return list_entry_range<Member, false>(head);
}

template <auto Member>
static inline list_entry_range<Member, true> list_entries_safe(list_head *head)
{
	return list_entry_range<Member, true>(head);
}

// The first record of a list, or NULL when it is empty.
template <auto Member>
static inline typename list_detail::member_traits<decltype(Member)>::container *
list_first_or_null(list_head *head)
{
	return list_empty(head) ? nullptr : list_container<Member>(head->next);
}

// A range over the records of a hash bucket; with Safe the body may unlink
// the record it is given.
template <auto Member, bool Safe>
class hlist_entry_range {
	using C = typename list_detail::member_traits<decltype(Member)>::container;
	static_assert(std::is_same_v<typename list_detail::member_traits<decltype(Member)>::member,
				     hlist_node>, "the member must be an hlist_node");

public:
	class iterator {
	public:
		iterator(hlist_node *pos) : pos_(pos), next_(Safe && pos ? pos->next : nullptr) {}
		C *operator*() const { return list_container<Member>(pos_); }
		iterator &operator++()
		{
			pos_ = Safe ? next_ : pos_->next;
			if (Safe && pos_)
				next_ = pos_->next;
			return *this;
		}
		bool operator!=(const iterator &o) const { return pos_ != o.pos_; }

	private:
		hlist_node *pos_;
		hlist_node *next_;
	};

	explicit hlist_entry_range(hlist_head *head) : head_(head) {}
	iterator begin() const { return iterator(head_->first); }
	iterator end() const { return iterator(nullptr); }

private:
	hlist_head *head_;
};

template <auto Member>
static inline hlist_entry_range<Member, false> hlist_entries(hlist_head *head)
{
	return hlist_entry_range<Member, false>(head);
}

template <auto Member>
static inline hlist_entry_range<Member, true> hlist_entries_safe(hlist_head *head)
{
	return hlist_entry_range<Member, true>(head);
}
