// The noop scheduler: arrival order, merging only.
#include <varno/elevator.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/slab.h>

#include "blk.h"

namespace {

struct noop_data {
	struct list_head queue;
};

noop_data *nd_of(struct request_queue *q) { return static_cast<noop_data *>(q->elevator->elevator_data); }

void noop_merged_requests(struct request_queue *, struct request *, struct request *next)
{
	list_del_init(&next->queuelist);
}

int noop_dispatch(struct request_queue *q, int)
{
	noop_data *nd = nd_of(q);
	if (list_empty(&nd->queue))
		return 0;
	struct request *rq = list_first_entry(&nd->queue, struct request, queuelist);
	list_del_init(&rq->queuelist);
	elv_dispatch_sort(q, rq);
	return 1;
}

void noop_add_request(struct request_queue *q, struct request *rq)
{
	list_add_tail(&rq->queuelist, &nd_of(q)->queue);
}

struct request *noop_former_request(struct request_queue *q, struct request *rq)
{
	if (rq->queuelist.prev == &nd_of(q)->queue)
		return nullptr;
	return list_entry(rq->queuelist.prev, struct request, queuelist);
}

struct request *noop_latter_request(struct request_queue *q, struct request *rq)
{
	if (rq->queuelist.next == &nd_of(q)->queue)
		return nullptr;
	return list_entry(rq->queuelist.next, struct request, queuelist);
}

int noop_init_queue(struct request_queue *q, struct elevator_type *e)
{
	struct elevator_queue *eq = elevator_alloc(q, e);
	if (!eq)
		return -ENOMEM;
	auto *nd = static_cast<noop_data *>(kzalloc_node(sizeof(noop_data), GFP_KERNEL, q->node));
	if (!nd) {
		kobject_put(&eq->kobj);
		return -ENOMEM;
	}
	eq->elevator_data = nd;
	INIT_LIST_HEAD(&nd->queue);
	QueueLockGuard guard(q);
	q->elevator = eq;
	return 0;
}

void noop_exit_queue(struct elevator_queue *e)
{
	auto *nd = static_cast<noop_data *>(e->elevator_data);
	BUG_ON(!list_empty(&nd->queue));
	kfree(nd);
}

constinit struct elevator_type elevator_noop = {
	.ops =
		{
			.elevator_merge_req_fn = noop_merged_requests,
			.elevator_dispatch_fn = noop_dispatch,
			.elevator_add_req_fn = noop_add_request,
			.elevator_former_req_fn = noop_former_request,
			.elevator_latter_req_fn = noop_latter_request,
			.elevator_init_fn = noop_init_queue,
			.elevator_exit_fn = noop_exit_queue,
		},
	.elevator_name = "noop",
	.elevator_owner = THIS_MODULE,
};

} // namespace

// Registered at start-up by the elevator framework, in its order.
extern "C" int noop_init(void)
{
	return elv_register(&elevator_noop);
}

extern "C" void noop_exit(void)
{
	elv_unregister(&elevator_noop);
}
