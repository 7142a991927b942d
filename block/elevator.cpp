// The elevator framework: registered I/O scheduler types, the scheduler
// instance of each request queue, the back-merge hash and sector trees the
// schedulers share, insertion, dispatch sorting, and run-time switching
// through the queue's "scheduler" attribute.
#include <trace/events/block.h>
#include <varno/blkdev.h>
#include <varno/blktrace.h>
#include <varno/bug.h>
#include <varno/ctype.h>
#include <varno/elevator.h>
#include <varno/iocontext.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/hash.h>
#include <varno/init.h>
#include <varno/kmod.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sprintf.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

#include "blk.h"

namespace {

constinit DEFINE_SPINLOCK(elv_list_lock); // elv_list
constinit LIST_HEAD(elv_list);
constinit char chosen_elevator[ELV_NAME_MAX];

struct elevator_type *elevator_find_locked(const char *name)
{
	lockdep_assert_held(&elv_list_lock);
	struct elevator_type *e;
	list_for_each_entry(e, &elv_list, list) {
		if (!strcmp(e->elevator_name, name))
			return e;
	}
	return nullptr;
}

void elevator_put(struct elevator_type *e)
{
	module_put(e->elevator_owner);
}

struct elevator_type *elevator_get(const char *name, bool try_loading)
{
	struct elevator_type *e;
	{
		SpinLockGuard guard(elv_list_lock);
		e = elevator_find_locked(name);
	}
	if (!e && try_loading) {
		// A missing scheduler may come as a module; until modules can
		// be loaded the request fails and the look-up stays empty.
		request_module("%s-iosched", name);
		SpinLockGuard guard(elv_list_lock);
		e = elevator_find_locked(name);
	}
	if (e && !try_module_get(e->elevator_owner))
		e = nullptr;
	return e;
}

// The bucket of a request: the golden-ratio hash of its end sector.
constexpr unsigned int rq_hash_key(sector_t end)
{
	return static_cast<unsigned int>(hash_64(end, ELV_HASH_BITS));
}
static_assert(rq_hash_key(8) == 60 && rq_hash_key(1000) == 2 && rq_hash_key(4096) == 31);

// ---- Tunables in the "iosched" directory ----

// A queue whose elevator is going has nothing to show or change.
template <auto Handler, typename... Args>
ssize_t elv_attr_call(struct kobject *kobj, struct attribute *attr, Args... args)
{
	auto *entry = container_of(attr, struct elv_fs_entry, attr);
	struct elevator_queue *e = container_of(kobj, struct elevator_queue, kobj);
	return blk_sysfs_call(entry->*Handler, e->sysfs_lock, [e] { return e->type != nullptr; }, e, args...);
}

ssize_t elv_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	return elv_attr_call<&elv_fs_entry::show>(kobj, attr, page);
}

ssize_t elv_attr_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length)
{
	return elv_attr_call<&elv_fs_entry::store>(kobj, attr, page, length);
}

constinit const struct sysfs_ops elv_sysfs_ops = {elv_attr_show, elv_attr_store};

void elevator_release(struct kobject *kobj)
{
	struct elevator_queue *e = container_of(kobj, struct elevator_queue, kobj);
	elevator_put(e->type);
	kfree(e);
}

constinit const struct kobj_type elv_ktype = {
	.release = elevator_release,
	.sysfs_ops = &elv_sysfs_ops,
};

// Switches q to new_e; the old instance stays on failure.
int elevator_switch(struct request_queue *q, struct elevator_type *new_e)
{
	struct elevator_queue *old = q->elevator;
	bool registered = old->registered;
	blk_queue_bypass_start(q);
	if (registered)
		elv_unregister_queue(q);
	{
		// The links of I/O contexts belong to the old scheduler.
		QueueLockGuard guard(q);
		ioc_clear_queue(q);
	}
	int err = new_e->ops.elevator_init_fn(q, new_e);
	if (err) {
		{
			QueueLockGuard guard(q);
			q->elevator = old;
		}
		if (registered)
			elv_register_queue(q);
		blk_queue_bypass_end(q);
		return err;
	}
	if (registered) {
		err = elv_register_queue(q);
		if (err) {
			elevator_exit(q->elevator);
			{
				QueueLockGuard guard(q);
				q->elevator = old;
			}
			elv_register_queue(q);
			blk_queue_bypass_end(q);
			return err;
		}
	}
	elevator_exit(old);
	blk_queue_bypass_end(q);
	{
		// A trace is freed only after a sched grace period: read it
		// inside a section of that flavour.
		RcuReadGuard rcu;
		if (struct blk_trace *bt = rcu_dereference_sched(q->blk_trace))
			__trace_note_message(bt, "elv switch: %s", new_e->elevator_name);
	}
	return 0;
}

int __elevator_change(struct request_queue *q, const char *name)
{
	if (!q->elevator)
		return -ENXIO;
	char elevator_name[ELV_NAME_MAX];
	strlcpy(elevator_name, name, sizeof(elevator_name));
	char *trimmed = strim(elevator_name);
	struct elevator_type *e = elevator_get(trimmed, true);
	if (!e) {
		printk(KERN_ERR "elevator: type %s not found\n", trimmed);
		return -EINVAL;
	}
	if (!strcmp(trimmed, q->elevator->type->elevator_name)) {
		elevator_put(e);
		return 0;
	}
	return elevator_switch(q, e);
}

} // namespace

extern "C" {

// ---- Registration ----

int elv_register(struct elevator_type *e)
{
	// A scheduler that keeps per-context data gets a cache of its io_cq
	// records, the generic record first in each.
	if (e->icq_size) {
		if (WARN_ON(e->icq_size < sizeof(struct io_cq) || e->icq_align < 8))
			return -EINVAL;
		snprintf(e->icq_cache_name, sizeof(e->icq_cache_name), "%s_io_cq", e->elevator_name);
		e->icq_cache = kmem_cache_create(e->icq_cache_name, e->icq_size, e->icq_align, 0, nullptr);
		if (!e->icq_cache)
			return -ENOMEM;
	}
	{
		SpinLockGuard guard(elv_list_lock);
		if (elevator_find_locked(e->elevator_name)) {
			if (e->icq_cache) {
				kmem_cache_destroy(e->icq_cache);
				e->icq_cache = nullptr;
			}
			return -EBUSY;
		}
		list_add_tail(&e->list, &elv_list);
	}
	const char *def = "";
	if (!strcmp(e->elevator_name, chosen_elevator) || (!*chosen_elevator && !strcmp(e->elevator_name, "cfq")))
		def = " (default)";
	printk(KERN_INFO "io scheduler %s registered%s\n", e->elevator_name, def);
	return 0;
}
EXPORT_SYMBOL(elv_register);

void elv_unregister(struct elevator_type *e)
{
	{
		SpinLockGuard guard(elv_list_lock);
		list_del_init(&e->list);
	}
	// io_cq records are freed after a grace period: wait for them before
	// the cache goes.
	if (e->icq_cache) {
		rcu_barrier();
		kmem_cache_destroy(e->icq_cache);
		e->icq_cache = nullptr;
	}
}
EXPORT_SYMBOL(elv_unregister);

struct elevator_queue *elevator_alloc(struct request_queue *q, struct elevator_type *e)
{
	auto *eq = static_cast<struct elevator_queue *>(kzalloc_node(sizeof(struct elevator_queue), GFP_KERNEL, q->node));
	if (!eq) {
		elevator_put(e);
		return nullptr;
	}
	eq->type = e;
	kobject_init(&eq->kobj, &elv_ktype);
	mutex_init(&eq->sysfs_lock);
	for (auto &h : eq->hash)
		INIT_HLIST_HEAD(&h);
	return eq;
}
EXPORT_SYMBOL(elevator_alloc);

int elevator_init(struct request_queue *q, const char *name)
{
	WARN_ON(!mutex_is_locked(&q->sysfs_lock));
	if (q->elevator)
		return 0;
	INIT_LIST_HEAD(&q->queue_head);
	q->last_merge = nullptr;
	q->end_sector = 0;
	q->boundary_rq = nullptr;

	struct elevator_type *e = nullptr;
	if (name) {
		e = elevator_get(name, true);
		if (!e)
			return -EINVAL;
	}
	if (!e && *chosen_elevator) {
		e = elevator_get(chosen_elevator, false);
		if (!e)
			printk(KERN_ERR "I/O scheduler %s not found\n", chosen_elevator);
	}
	if (!e) {
		e = elevator_get("cfq", false);
		if (!e) {
			printk(KERN_ERR "Default I/O scheduler not found. Using noop.\n");
			e = elevator_get("noop", false);
		}
	}
	if (!e)
		return -EINVAL;
	return e->ops.elevator_init_fn(q, e);
}
EXPORT_SYMBOL(elevator_init);

void elevator_exit(struct elevator_queue *e)
{
	{
		MutexGuard guard(e->sysfs_lock);
		if (e->type->ops.elevator_exit_fn)
			e->type->ops.elevator_exit_fn(e);
	}
	kobject_put(&e->kobj);
}
EXPORT_SYMBOL(elevator_exit);

int elevator_change(struct request_queue *q, const char *name)
{
	MutexGuard guard(q->sysfs_lock);
	return __elevator_change(q, name);
}
EXPORT_SYMBOL(elevator_change);

int elv_register_queue(struct request_queue *q)
{
	struct elevator_queue *e = q->elevator;
	int error = kobject_add(&e->kobj, &q->kobj, "%s", "iosched");
	if (error)
		return error;
	if (struct elv_fs_entry *attr = e->type->elevator_attrs) {
		for (; attr->attr.name; attr++) {
			if (sysfs_create_file(&e->kobj, &attr->attr))
				break;
		}
	}
	kobject_uevent(&e->kobj, KOBJ_ADD);
	e->registered = true;
	return 0;
}
EXPORT_SYMBOL(elv_register_queue);

void elv_unregister_queue(struct request_queue *q)
{
	if (!q)
		return;
	struct elevator_queue *e = q->elevator;
	kobject_uevent(&e->kobj, KOBJ_REMOVE);
	kobject_del(&e->kobj);
	e->registered = false;
}
EXPORT_SYMBOL(elv_unregister_queue);

// ---- The back-merge hash and the sector trees ----

void elv_rqhash_del(struct request_queue *, struct request *rq)
{
	if (ELV_ON_HASH(rq)) {
		hlist_del_init(&rq->hash);
		rq->cmd_flags &= ~REQ_HASHED;
	}
}

void elv_rqhash_add(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;
	BUG_ON(ELV_ON_HASH(rq));
	hlist_add_head(&rq->hash, &e->hash[rq_hash_key(rq_end_sector(rq))]);
	rq->cmd_flags |= REQ_HASHED;
}

static void elv_rqhash_reposition(struct request_queue *q, struct request *rq)
{
	elv_rqhash_del(q, rq);
	elv_rqhash_add(q, rq);
}

struct request *elv_rqhash_find(struct request_queue *q, sector_t offset)
{
	struct elevator_queue *e = q->elevator;
	struct hlist_node *pos, *next;
	hlist_for_each_safe(pos, next, &e->hash[rq_hash_key(offset)]) {
		struct request *rq = hlist_entry(pos, struct request, hash);
		BUG_ON(!ELV_ON_HASH(rq));
		if (unlikely(!rq_mergeable(rq))) {
			elv_rqhash_del(q, rq);
			continue;
		}
		if (rq_end_sector(rq) == offset)
			return rq;
	}
	return nullptr;
}

void elv_rb_add(struct rb_root *root, struct request *rq)
{
	struct rb_node **p = &root->rb_node;
	struct rb_node *parent = nullptr;
	while (*p) {
		parent = *p;
		struct request *__rq = rb_entry_rq(parent);
		if (blk_rq_pos(rq) < blk_rq_pos(__rq))
			p = &(*p)->rb_left;
		else
			p = &(*p)->rb_right;
	}
	rb_link_node(&rq->rb_node, parent, p);
	rb_insert_color(&rq->rb_node, root);
}
EXPORT_SYMBOL(elv_rb_add);

void elv_rb_del(struct rb_root *root, struct request *rq)
{
	BUG_ON(RB_EMPTY_NODE(&rq->rb_node));
	rb_erase(&rq->rb_node, root);
	RB_CLEAR_NODE(&rq->rb_node);
}
EXPORT_SYMBOL(elv_rb_del);

struct request *elv_rb_find(struct rb_root *root, sector_t sector)
{
	struct rb_node *n = root->rb_node;
	while (n) {
		struct request *rq = rb_entry_rq(n);
		if (sector < blk_rq_pos(rq))
			n = n->rb_left;
		else if (sector > blk_rq_pos(rq))
			n = n->rb_right;
		else
			return rq;
	}
	return nullptr;
}
EXPORT_SYMBOL(elv_rb_find);

struct request *elv_rb_former_request(struct request_queue *, struct request *rq)
{
	struct rb_node *rbprev = rb_prev(&rq->rb_node);
	return rbprev ? rb_entry_rq(rbprev) : nullptr;
}
EXPORT_SYMBOL(elv_rb_former_request);

struct request *elv_rb_latter_request(struct request_queue *, struct request *rq)
{
	struct rb_node *rbnext = rb_next(&rq->rb_node);
	return rbnext ? rb_entry_rq(rbnext) : nullptr;
}
EXPORT_SYMBOL(elv_rb_latter_request);

// ---- Merging ----

bool elv_rq_merge_ok(struct request *rq, struct bio *bio)
{
	if (!blk_rq_merge_ok(rq, bio))
		return false;
	struct elevator_queue *e = rq->q->elevator;
	if (e && e->type->ops.elevator_allow_merge_fn)
		return e->type->ops.elevator_allow_merge_fn(rq->q, rq, bio) != 0;
	return true;
}
EXPORT_SYMBOL(elv_rq_merge_ok);

int elv_merge(struct request_queue *q, struct request **req, struct bio *bio)
{
	struct elevator_queue *e = q->elevator;
	// A discard carries no data yet joins a neighbouring discard: the
	// compatibility test, not the payload, decides.
	if (!e || blk_queue_nomerges(q))
		return ELV_NO_MERGE;
	// The one-hit cache first.
	if (q->last_merge && elv_rq_merge_ok(q->last_merge, bio)) {
		int ret = blk_try_merge(q->last_merge, bio);
		if (ret != ELV_NO_MERGE) {
			*req = q->last_merge;
			return ret;
		}
	}
	if (blk_queue_noxmerges(q))
		return ELV_NO_MERGE;
	struct request *__rq = elv_rqhash_find(q, bio->bi_iter.bi_sector);
	if (__rq && elv_rq_merge_ok(__rq, bio)) {
		*req = __rq;
		return ELV_BACK_MERGE;
	}
	if (e->type->ops.elevator_merge_fn)
		return e->type->ops.elevator_merge_fn(q, req, bio);
	return ELV_NO_MERGE;
}
EXPORT_SYMBOL(elv_merge);

void elv_merged_request(struct request_queue *q, struct request *rq, int type)
{
	struct elevator_queue *e = q->elevator;
	if (e->type->ops.elevator_merged_fn)
		e->type->ops.elevator_merged_fn(q, rq, type);
	if (type == ELV_BACK_MERGE)
		elv_rqhash_reposition(q, rq);
	q->last_merge = rq;
}

void elv_merge_requests(struct request_queue *q, struct request *rq, struct request *next)
{
	struct elevator_queue *e = q->elevator;
	const bool next_sorted = next->cmd_flags & REQ_SORTED;
	if (next_sorted && e->type->ops.elevator_merge_req_fn)
		e->type->ops.elevator_merge_req_fn(q, rq, next);
	elv_rqhash_reposition(q, rq);
	if (next_sorted) {
		elv_rqhash_del(q, next);
		q->nr_sorted--;
	}
	q->last_merge = rq;
}

void elv_bio_merged(struct request_queue *q, struct request *rq, struct bio *bio)
{
	struct elevator_queue *e = q->elevator;
	if (e && e->type->ops.elevator_bio_merged_fn)
		e->type->ops.elevator_bio_merged_fn(q, rq, bio);
}

// ---- Dispatch ----

void elv_dispatch_sort(struct request_queue *q, struct request *rq)
{
	if (q->last_merge == rq)
		q->last_merge = nullptr;
	elv_rqhash_del(q, rq);
	q->nr_sorted--;
	sector_t boundary = q->end_sector;
	struct list_head *entry;
	const u64 stop_flags = REQ_SOFTBARRIER | REQ_STARTED;
	// Walk back from the tail to the first request rq may follow:
	// requests above the boundary sort before those that wrapped below it.
	list_for_each_prev(entry, &q->queue_head) {
		struct request *pos = list_entry(entry, struct request, queuelist);
		if ((rq->cmd_flags & REQ_DISCARD) != (pos->cmd_flags & REQ_DISCARD))
			break;
		if (rq_data_dir(rq) != rq_data_dir(pos))
			break;
		if (pos->cmd_flags & stop_flags)
			break;
		if (blk_rq_pos(rq) >= boundary) {
			if (blk_rq_pos(pos) < boundary)
				continue;
		} else {
			if (blk_rq_pos(pos) >= boundary)
				break;
		}
		if (blk_rq_pos(rq) >= blk_rq_pos(pos))
			break;
	}
	list_add(&rq->queuelist, entry);
}
EXPORT_SYMBOL(elv_dispatch_sort);

void elv_dispatch_add_tail(struct request_queue *q, struct request *rq)
{
	if (q->last_merge == rq)
		q->last_merge = nullptr;
	elv_rqhash_del(q, rq);
	q->nr_sorted--;
	q->end_sector = rq_end_sector(rq);
	q->boundary_rq = rq;
	list_add_tail(&rq->queuelist, &q->queue_head);
}
EXPORT_SYMBOL(elv_dispatch_add_tail);

void elv_drain_elevator(struct request_queue *q)
{
	static int printed;
	lockdep_assert_held(q->queue_lock);
	if (!q->elevator)
		return;
	while (q->elevator->type->ops.elevator_dispatch_fn(q, 1))
		;
	if (q->nr_sorted && printed++ < 10) {
		printk(KERN_ERR "%s: forced dispatching is broken (nr_sorted=%u), please report this\n",
		       q->elevator->type->elevator_name, q->nr_sorted);
	}
}

void __elv_add_request(struct request_queue *q, struct request *rq, int where)
{
	lockdep_assert_held(q->queue_lock);
	trace_block_rq_insert(q, rq);
	rq->q = q;
	if (rq->cmd_flags & REQ_SOFTBARRIER) {
		if (blk_rq_is_fs(rq)) {
			q->end_sector = rq_end_sector(rq);
			q->boundary_rq = rq;
		}
	} else if (!(rq->cmd_flags & REQ_ELVPRIV) && (where == ELV_INSERT_SORT || where == ELV_INSERT_SORT_MERGE)) {
		where = ELV_INSERT_BACK;
	}

	switch (where) {
	case ELV_INSERT_REQUEUE:
	case ELV_INSERT_FRONT:
		rq->cmd_flags |= REQ_SOFTBARRIER;
		list_add(&rq->queuelist, &q->queue_head);
		break;
	case ELV_INSERT_BACK:
		rq->cmd_flags |= REQ_SOFTBARRIER;
		elv_drain_elevator(q);
		list_add_tail(&rq->queuelist, &q->queue_head);
		__blk_run_queue(q);
		break;
	case ELV_INSERT_SORT_MERGE:
		if (!blk_queue_nomerges(q) && q->last_merge && blk_attempt_req_merge(q, q->last_merge, rq))
			break;
		if (!blk_queue_nomerges(q) && !blk_queue_noxmerges(q)) {
			bool merged = false;
			for (;;) {
				struct request *__rq = elv_rqhash_find(q, blk_rq_pos(rq));
				if (!__rq || !blk_attempt_req_merge(q, __rq, rq))
					break;
				merged = true;
				rq = __rq;
			}
			if (merged)
				break;
		}
		[[fallthrough]];
	case ELV_INSERT_SORT:
		BUG_ON(!blk_rq_is_fs(rq));
		rq->cmd_flags |= REQ_SORTED;
		q->nr_sorted++;
		if (rq_mergeable(rq)) {
			elv_rqhash_add(q, rq);
			if (!q->last_merge)
				q->last_merge = rq;
		}
		q->elevator->type->ops.elevator_add_req_fn(q, rq);
		break;
	case ELV_INSERT_FLUSH:
		rq->cmd_flags |= REQ_SOFTBARRIER;
		blk_insert_flush(rq);
		break;
	default:
		printk(KERN_ERR "%s: bad insertion point %d\n", __func__, where);
		BUG();
	}
}
EXPORT_SYMBOL(__elv_add_request);

void elv_add_request(struct request_queue *q, struct request *rq, int where)
{
	QueueLockGuard guard(q);
	__elv_add_request(q, rq, where);
}
EXPORT_SYMBOL(elv_add_request);

void elv_requeue_request(struct request_queue *q, struct request *rq)
{
	// Only a request the driver started was activated in the scheduler
	// and counted in flight; one that never started has nothing to undo.
	if (blk_rq_is_fs(rq) && (rq->cmd_flags & REQ_STARTED)) {
		if (q->in_flight[rq_is_sync(rq)])
			q->in_flight[rq_is_sync(rq)]--;
		struct elevator_queue *e = q->elevator;
		if ((rq->cmd_flags & REQ_SORTED) && e && e->type->ops.elevator_deactivate_req_fn)
			e->type->ops.elevator_deactivate_req_fn(q, rq);
	}
	rq->cmd_flags &= ~REQ_STARTED;
	__elv_add_request(q, rq, ELV_INSERT_REQUEUE);
}

void elv_completed_request(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;
	// A dispatched file-system request leaves in_flight once, when it is
	// freed or its flush sequence ends. Only a request the driver started
	// completes in the scheduler: one merged away before dispatch never
	// reached it.
	if (!blk_rq_is_fs(rq) || !(rq->cmd_flags & REQ_STARTED))
		return;
	if (q->in_flight[rq_is_sync(rq)])
		q->in_flight[rq_is_sync(rq)]--;
	if (e && (rq->cmd_flags & REQ_SORTED) && e->type->ops.elevator_completed_req_fn)
		e->type->ops.elevator_completed_req_fn(q, rq);
}

void elv_activate_rq(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;
	if (e->type->ops.elevator_activate_req_fn)
		e->type->ops.elevator_activate_req_fn(q, rq);
}

struct request *elv_former_request(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;
	if (e && e->type->ops.elevator_former_req_fn)
		return e->type->ops.elevator_former_req_fn(q, rq);
	return nullptr;
}

struct request *elv_latter_request(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;
	if (e && e->type->ops.elevator_latter_req_fn)
		return e->type->ops.elevator_latter_req_fn(q, rq);
	return nullptr;
}

int elv_set_request(struct request_queue *q, struct request *rq, struct bio *bio, gfp_t gfp_mask)
{
	struct elevator_queue *e = q->elevator;
	if (e->type->ops.elevator_set_req_fn)
		return e->type->ops.elevator_set_req_fn(q, rq, bio, gfp_mask);
	return 0;
}

void elv_put_request(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;
	if (e && e->type->ops.elevator_put_req_fn)
		e->type->ops.elevator_put_req_fn(rq);
}

int elv_may_queue(struct request_queue *q, int rw)
{
	struct elevator_queue *e = q->elevator;
	if (e && e->type->ops.elevator_may_queue_fn)
		return e->type->ops.elevator_may_queue_fn(q, rw);
	return ELV_MQUEUE_MAY;
}

// ---- The "scheduler" attribute ----

ssize_t elv_iosched_show(struct request_queue *q, char *name)
{
	if (!q->elevator || !blk_queue_flag(q, QUEUE_FLAG_STACKABLE))
		return sprintf(name, "none\n");
	struct elevator_type *elv = q->elevator->type;
	int len = 0;
	SpinLockGuard guard(elv_list_lock);
	struct elevator_type *e;
	list_for_each_entry(e, &elv_list, list) {
		if (!strcmp(elv->elevator_name, e->elevator_name))
			len += sprintf(name + len, "[%s] ", elv->elevator_name);
		else
			len += sprintf(name + len, "%s ", e->elevator_name);
	}
	len += sprintf(name + len, "\n");
	return len;
}

ssize_t elv_iosched_store(struct request_queue *q, const char *name, size_t count)
{
	if (!q->elevator)
		return static_cast<ssize_t>(count);
	int ret = __elevator_change(q, name);
	if (!ret)
		return static_cast<ssize_t>(count);
	printk(KERN_ERR "elevator: switch to %s failed\n", name);
	return ret;
}

// Asks for the boot-chosen scheduler's module when it is not built in.
void load_default_elevator_module(void)
{
	if (!*chosen_elevator)
		return;
	bool found;
	{
		SpinLockGuard guard(elv_list_lock);
		found = elevator_find_locked(chosen_elevator) != nullptr;
	}
	if (!found)
		request_module("%s-iosched", chosen_elevator);
}

} // extern "C"

// The built-in schedulers register in this order, which is the order the
// "scheduler" attribute lists them in.
static int __init elv_register_builtin(void)
{
	static int (*const builtin[])() __initconst = {noop_init, deadline_init, cfq_init};
	for (int (*init)() : builtin) {
		if (int err = init())
			printk(KERN_ERR "elevator: a built-in scheduler failed to register: %d\n", err);
	}
	return 0;
}
device_initcall(elv_register_builtin);

static int __init elevator_setup(char *str)
{
	strlcpy(chosen_elevator, str, sizeof(chosen_elevator));
	return 1;
}
__setup("elevator=", elevator_setup);
