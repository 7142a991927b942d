// The deadline scheduler: sector-ordered batches in one direction at a
// time, a time limit per request, reads preferred over writes up to a
// limit, and front merges.
#include "deadline-rules.h"

#include <varno/elevator.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/module.h>
#include <varno/rbtree.h>
#include <varno/slab.h>
#include <varno/sprintf.h>

#include "blk.h"

namespace {

constexpr int read_expire = 250 / 2;
constexpr int write_expire = 5 * 250;
constexpr int writes_starved = 2;
constexpr int fifo_batch = 16;

struct deadline_data {
	struct rb_root sort_list[2];
	struct list_head fifo_list[2];
	struct request *next_rq[2];
	unsigned int batching;
	unsigned int starved;
	int fifo_expire[2];
	int fifo_batch;
	int writes_starved;
	int front_merges;
};

deadline_data *dd_of(struct request_queue *q) { return static_cast<deadline_data *>(q->elevator->elevator_data); }

struct rb_root *deadline_rb_root(deadline_data *dd, struct request *rq) { return &dd->sort_list[rq_data_dir(rq)]; }

struct request *deadline_latter_request(struct request *rq)
{
	struct rb_node *node = rb_next(&rq->rb_node);
	return node ? rb_entry_rq(node) : nullptr;
}

void deadline_del_rq_rb(deadline_data *dd, struct request *rq)
{
	const int dir = rq_data_dir(rq);
	if (dd->next_rq[dir] == rq)
		dd->next_rq[dir] = deadline_latter_request(rq);
	elv_rb_del(deadline_rb_root(dd, rq), rq);
}

void deadline_remove_request(struct request_queue *q, struct request *rq)
{
	deadline_data *dd = dd_of(q);
	list_del_init(&rq->queuelist);
	deadline_del_rq_rb(dd, rq);
	(void)q;
}

void deadline_add_request(struct request_queue *q, struct request *rq)
{
	deadline_data *dd = dd_of(q);
	const int dir = rq_data_dir(rq);
	elv_rb_add(deadline_rb_root(dd, rq), rq);
	rq->fifo_time = jiffies + static_cast<unsigned long>(dd->fifo_expire[dir]);
	list_add_tail(&rq->queuelist, &dd->fifo_list[dir]);
}

int deadline_merge(struct request_queue *q, struct request **req, struct bio *bio)
{
	deadline_data *dd = dd_of(q);
	if (dd->front_merges) {
		sector_t sector = bio_end_sector(bio);
		struct request *__rq = elv_rb_find(&dd->sort_list[bio_data_dir(bio)], sector);
		if (__rq && elv_rq_merge_ok(__rq, bio)) {
			*req = __rq;
			return ELV_FRONT_MERGE;
		}
	}
	return ELV_NO_MERGE;
}

void deadline_merged_request(struct request_queue *q, struct request *req, int type)
{
	deadline_data *dd = dd_of(q);
	if (type == ELV_FRONT_MERGE) {
		elv_rb_del(deadline_rb_root(dd, req), req);
		elv_rb_add(deadline_rb_root(dd, req), req);
	}
}

void deadline_merged_requests(struct request_queue *q, struct request *req, struct request *next)
{
	if (!list_empty(&req->queuelist) && !list_empty(&next->queuelist)) {
		if (time_before(next->fifo_time, req->fifo_time)) {
			list_move(&req->queuelist, &next->queuelist);
			req->fifo_time = next->fifo_time;
		}
	}
	deadline_remove_request(q, next);
}

void deadline_move_request(deadline_data *dd, struct request *rq)
{
	const int dir = rq_data_dir(rq);
	struct request_queue *q = rq->q;
	dd->next_rq[READ] = nullptr;
	dd->next_rq[WRITE] = nullptr;
	dd->next_rq[dir] = deadline_latter_request(rq);
	deadline_remove_request(q, rq);
	elv_dispatch_add_tail(q, rq);
}

int deadline_dispatch_requests(struct request_queue *q, int)
{
	deadline_data *dd = dd_of(q);
	const bool reads = !list_empty(&dd->fifo_list[READ]);
	const bool writes = !list_empty(&dd->fifo_list[WRITE]);
	struct request *rq = dd->next_rq[WRITE] ? dd->next_rq[WRITE] : dd->next_rq[READ];

	if (deadline_rules::batch_continues(rq != nullptr, dd->batching, dd->fifo_batch)) {
		dd->batching++;
		deadline_move_request(dd, rq);
		return 1;
	}

	int dir;
	switch (deadline_rules::choose_direction(reads, writes, dd->starved, dd->writes_starved)) {
	case deadline_rules::Direction::read:
		BUG_ON(RB_EMPTY_ROOT(&dd->sort_list[READ]));
		dir = READ;
		break;
	case deadline_rules::Direction::write:
		BUG_ON(RB_EMPTY_ROOT(&dd->sort_list[WRITE]));
		dir = WRITE;
		break;
	default:
		return 0;
	}

	struct request *head = list_first_entry(&dd->fifo_list[dir], struct request, queuelist);
	if (time_after_eq(jiffies, head->fifo_time) || !dd->next_rq[dir])
		rq = head;
	else
		rq = dd->next_rq[dir];
	dd->batching = 1;
	deadline_move_request(dd, rq);
	return 1;
}

int deadline_init_queue(struct request_queue *q, struct elevator_type *e)
{
	struct elevator_queue *eq = elevator_alloc(q, e);
	if (!eq)
		return -ENOMEM;
	auto *dd = static_cast<deadline_data *>(kzalloc_node(sizeof(deadline_data), GFP_KERNEL, q->node));
	if (!dd) {
		kobject_put(&eq->kobj);
		return -ENOMEM;
	}
	eq->elevator_data = dd;
	INIT_LIST_HEAD(&dd->fifo_list[READ]);
	INIT_LIST_HEAD(&dd->fifo_list[WRITE]);
	dd->sort_list[READ] = RB_ROOT;
	dd->sort_list[WRITE] = RB_ROOT;
	dd->fifo_expire[READ] = read_expire;
	dd->fifo_expire[WRITE] = write_expire;
	dd->writes_starved = writes_starved;
	dd->front_merges = 1;
	dd->fifo_batch = fifo_batch;
	QueueLockGuard guard(q);
	q->elevator = eq;
	return 0;
}

void deadline_exit_queue(struct elevator_queue *e)
{
	auto *dd = static_cast<deadline_data *>(e->elevator_data);
	BUG_ON(!list_empty(&dd->fifo_list[READ]));
	BUG_ON(!list_empty(&dd->fifo_list[WRITE]));
	kfree(dd);
}

// Tunables: the field each names, its range, and whether it is shown and
// written in milliseconds.
template <int &(*Field)(deadline_data *), long long Lo, long long Hi, bool Ms>
ssize_t tunable_show(struct elevator_queue *e, char *page)
{
	int v = Field(static_cast<deadline_data *>(e->elevator_data));
	return sprintf(page, "%lld\n", Ms ? deadline_rules::ticks_to_ms(v) : static_cast<long long>(v));
}

template <int &(*Field)(deadline_data *), long long Lo, long long Hi, bool Ms>
ssize_t tunable_store(struct elevator_queue *e, const char *page, size_t count)
{
	int v = deadline_rules::parse_clamped(page, Lo, Hi);
	Field(static_cast<deadline_data *>(e->elevator_data)) = Ms ? deadline_rules::ms_to_ticks(v) : v;
	return static_cast<ssize_t>(count);
}

int &f_read_expire(deadline_data *dd) { return dd->fifo_expire[READ]; }
int &f_write_expire(deadline_data *dd) { return dd->fifo_expire[WRITE]; }
int &f_writes_starved(deadline_data *dd) { return dd->writes_starved; }
int &f_front_merges(deadline_data *dd) { return dd->front_merges; }
int &f_fifo_batch(deadline_data *dd) { return dd->fifo_batch; }

constexpr long long kIntMax = 0x7fffffff;
constexpr long long kIntMin = -kIntMax - 1;

template <int &(*Field)(deadline_data *), long long Lo, long long Hi, bool Ms>
constexpr struct elv_fs_entry tunable(const char *name)
{
	return {{name, 0644}, tunable_show<Field, Lo, Hi, Ms>, tunable_store<Field, Lo, Hi, Ms>};
}

struct elv_fs_entry deadline_attrs[] = {
	tunable<f_read_expire, 0, kIntMax, true>("read_expire"),
	tunable<f_write_expire, 0, kIntMax, true>("write_expire"),
	tunable<f_writes_starved, kIntMin, kIntMax, false>("writes_starved"),
	tunable<f_front_merges, 0, 1, false>("front_merges"),
	tunable<f_fifo_batch, 0, kIntMax, false>("fifo_batch"),
	{},
};

constinit struct elevator_type iosched_deadline = {
	.ops =
		{
			.elevator_merge_fn = deadline_merge,
			.elevator_merged_fn = deadline_merged_request,
			.elevator_merge_req_fn = deadline_merged_requests,
			.elevator_dispatch_fn = deadline_dispatch_requests,
			.elevator_add_req_fn = deadline_add_request,
			.elevator_former_req_fn = elv_rb_former_request,
			.elevator_latter_req_fn = elv_rb_latter_request,
			.elevator_init_fn = deadline_init_queue,
			.elevator_exit_fn = deadline_exit_queue,
		},
	.elevator_attrs = deadline_attrs,
	.elevator_name = "deadline",
	.elevator_owner = THIS_MODULE,
};

} // namespace

// Registered at start-up by the elevator framework, in its order.
extern "C" int deadline_init(void)
{
	return elv_register(&iosched_deadline);
}

extern "C" void deadline_exit(void)
{
	elv_unregister(&iosched_deadline);
}
