// The block completion softirq, request time-outs and synchronous
// execution. A driver's completion is queued on the processor that
// should run it (the submitter's, unless the two share a cache) and ended
// there by the block softirq; a request past its deadline is handed to
// its queue's time-out handler; a caller may run a request and wait.
#include <varno/blk-mq.h>
#include <varno/blkdev.h>
#include <varno/bug.h>
#include <varno/completion.h>
#include <varno/cpu.h>
#include <varno/elevator.h>
#include <varno/export.h>
#include <varno/hung_task.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <uapi/varno/sg.h>

#include "blk-mq.h"
#include "blk.h"

namespace {

// Requests completed by drivers wait here for the block softirq, on the
// CPU that completed them.
DEFINE_PER_CPU(struct list_head, blk_cpu_done);

// Appends a request to this processor's completion list; the softirq is
// raised by the first entry (later ones find it pending).
void queue_for_block_softirq_irqoff(struct request *req)
{
	struct list_head *list = this_cpu_ptr(&blk_cpu_done);
	list_add_tail(&req->ipi_list, list);
	if (list->next == &req->ipi_list)
		raise_softirq_irqoff(BLOCK_SOFTIRQ);
}

// Cross-processor call target: the request completes here.
void trigger_softirq(void *data)
{
	IrqSaveGuard irq;
	queue_for_block_softirq_irqoff(static_cast<struct request *>(data));
}

// Requests left on a processor that went down complete on this one.
int blk_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	if ((action & ~CPU_EV_FROZEN) == CPU_EV_DEAD) {
		int cpu = static_cast<int>(reinterpret_cast<long>(hcpu));
		IrqSaveGuard irq;
		list_splice_tail_init(&per_cpu(blk_cpu_done, cpu), this_cpu_ptr(&blk_cpu_done));
		raise_softirq_irqoff(BLOCK_SOFTIRQ);
	}
	return NOTIFY_OK;
}

struct notifier_block blk_cpu_notifier = {blk_cpu_notify, nullptr, 0};

void blk_done_softirq(struct softirq_action *)
{
	LIST_HEAD(local);
	{
		IrqSaveGuard irq;
		list_splice_init(this_cpu_ptr(&blk_cpu_done), &local);
	}
	while (!list_empty(&local)) {
		struct request *rq = list_first_entry(&local, struct request, ipi_list);
		list_del_init(&rq->ipi_list);
		rq->q->softirq_done_fn(rq);
	}
}

} // namespace

extern "C" {

void __blk_complete_request(struct request *req)
{
	struct request_queue *q = req->q;
	BUG_ON(!q->softirq_done_fn);
	IrqSaveGuard irq;
	int cpu = smp_processor_id();
	int target = req->cpu;
	bool shared = !blk_queue_flag(q, QUEUE_FLAG_SAME_FORCE) && target != -1 && cpus_share_cache(cpu, target);
	if (target == -1 || target == cpu || shared || !cpu_online(target)) {
		queue_for_block_softirq_irqoff(req);
		return;
	}
	req->csd.func = trigger_softirq;
	req->csd.info = req;
	req->csd.flags = 0;
	smp_call_function_single_async(target, &req->csd);
}
EXPORT_SYMBOL(__blk_complete_request);

void blk_complete_request(struct request *req)
{
	// The first to claim completion wins over a racing time-out.
	if (!test_and_set_bit(REQ_ATOM_COMPLETE, &req->atomic_flags))
		__blk_complete_request(req);
}
EXPORT_SYMBOL(blk_complete_request);

// ---- Time-outs ----

// A long time-out does not park the queue's timer far ahead: it fires at
// most this far out and is re-armed from the deadlines it finds then.
constexpr unsigned long BLK_MAX_TIMEOUT = 5 * HZ;

unsigned long blk_rq_timeout(unsigned long timeout)
{
	unsigned long maxt = round_jiffies_up(jiffies + BLK_MAX_TIMEOUT);
	return time_after(timeout, maxt) ? maxt : timeout;
}

void blk_add_timer(struct request *req)
{
	struct request_queue *q = req->q;
	if (!q->rq_timed_out_fn)
		return;
	BUG_ON(!list_empty(&req->timeout_list));
	if (!req->timeout)
		req->timeout = q->rq_timeout;
	req->deadline = jiffies + req->timeout;
	// Multi-queue requests are found by a scan of the busy tags.
	if (!q->mq_ops)
		list_add_tail(&req->timeout_list, &q->timeout_list);
	unsigned long expiry = blk_rq_timeout(round_jiffies_up(req->deadline));
	if (!timer_pending(&q->timeout) || time_before(expiry, q->timeout.expires)) {
		unsigned long diff = q->timeout.expires - expiry;
		// Skip re-arming when the timer fires soon enough anyway.
		if (!timer_pending(&q->timeout) || static_cast<long>(diff) >= 125)
			mod_timer(&q->timeout, expiry);
	}
}

void blk_delete_timer(struct request *req)
{
	list_del_init(&req->timeout_list);
}

static void blk_rq_timed_out(struct request *req)
{
	struct request_queue *q = req->q;
	// Without a handler nobody would ever end a request left claimed:
	// the claim is released so that the driver's own completion counts.
	enum blk_eh_timer_return ret = q->rq_timed_out_fn ? q->rq_timed_out_fn(req) : BLK_EH_RESET_TIMER;
	switch (ret) {
	case BLK_EH_HANDLED:
		if (q->mq_ops)
			blk_mq_complete_timed_out(req);
		else
			__blk_complete_request(req);
		break;
	case BLK_EH_RESET_TIMER:
		blk_add_timer(req);
		clear_bit(REQ_ATOM_COMPLETE, &req->atomic_flags);
		break;
	case BLK_EH_NOT_HANDLED:
		// The driver will complete the request itself; it stays claimed.
		break;
	default:
		printk(KERN_ERR "block: bad eh return: %d\n", static_cast<int>(ret));
		break;
	}
}

void blk_rq_check_expired(struct request *rq, unsigned long *next, bool *next_set)
{
	if (time_after_eq(jiffies, rq->deadline)) {
		list_del_init(&rq->timeout_list);
		if (!test_and_set_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags))
			blk_rq_timed_out(rq);
	} else if (!*next_set || time_after(*next, rq->deadline)) {
		*next = rq->deadline;
		*next_set = true;
	}
}

void blk_rq_timed_out_timer(unsigned long data)
{
	auto *q = reinterpret_cast<struct request_queue *>(data);
	unsigned long next = 0;
	bool next_set = false;
	QueueLockGuard guard(q);
	struct request *rq, *tmp;
	list_for_each_entry_safe(rq, tmp, &q->timeout_list, timeout_list)
		blk_rq_check_expired(rq, &next, &next_set);
	if (next_set)
		mod_timer(&q->timeout, round_jiffies_up(next));
}

void blk_abort_request(struct request *req)
{
	if (test_and_set_bit(REQ_ATOM_COMPLETE, &req->atomic_flags))
		return;
	blk_delete_timer(req);
	blk_rq_timed_out(req);
}
EXPORT_SYMBOL(blk_abort_request);

// ---- Synchronous execution ----

static void blk_end_sync_rq(struct request *rq, int error)
{
	auto *waiting = static_cast<struct completion *>(rq->end_io_data);
	rq->end_io_data = nullptr;
	complete(waiting);
	(void)error;
}

void blk_execute_rq_nowait(struct request_queue *q, struct gendisk *disk, struct request *rq, int at_head,
			   rq_end_io_fn done)
{
	WARN_ON(irqs_disabled());
	int where = at_head ? ELV_INSERT_FRONT : ELV_INSERT_BACK;
	rq->rq_disk = disk;
	rq->end_io = done;
	if (q->mq_ops) {
		blk_mq_insert_request(rq, at_head, true, false);
		return;
	}
	// Read now: the request may be ended and freed before the run returns.
	const bool is_pm_resume = rq->cmd_type == REQ_TYPE_PM_RESUME;
	QueueLockGuard guard(q);
	if (unlikely(blk_queue_dying(q))) {
		rq->cmd_flags |= REQ_QUIET;
		rq->errors = -ENXIO;
		__blk_end_request_all(rq, rq->errors);
		return;
	}
	__elv_add_request(q, rq, where);
	__blk_run_queue(q);
	// A runtime-suspended queue may be stopped; the resume must run.
	if (is_pm_resume)
		__blk_run_queue_uncond(q);
}
EXPORT_SYMBOL(blk_execute_rq_nowait);

int blk_execute_rq(struct request_queue *q, struct gendisk *disk, struct request *rq, int at_head)
{
	// A driver may write sense data whether or not the caller wants it.
	char sense[SG_SENSE_BUFFER];
	const bool own_sense = !rq->sense;
	if (own_sense) {
		memset(sense, 0, sizeof(sense));
		rq->sense = sense;
		rq->sense_len = 0;
	}
	struct completion wait;
	init_completion(&wait);
	rq->end_io_data = &wait;
	blk_execute_rq_nowait(q, disk, rq, at_head, blk_end_sync_rq);
	// Waiting in slices shorter than the hung-task time-out: a slow
	// command is not reported as a hung task.
	unsigned long hang_check = READ_ONCE(sysctl_hung_task_timeout_secs);
	if (hang_check)
		while (!wait_for_completion_io_timeout(&wait, hang_check * (HZ / 2)))
			;
	else
		wait_for_completion_io(&wait);
	int err = rq->errors ? -EIO : 0;
	if (own_sense) {
		rq->sense = nullptr;
		rq->sense_len = 0;
	}
	return err;
}
EXPORT_SYMBOL(blk_execute_rq);

} // extern "C"

static int __init blk_softirq_init(void)
{
	int cpu;
	for_each_possible_cpu(cpu) INIT_LIST_HEAD(&per_cpu(blk_cpu_done, cpu));
	open_softirq(BLOCK_SOFTIRQ, blk_done_softirq);
	register_cpu_notifier(&blk_cpu_notifier);
	return 0;
}
subsys_initcall(blk_softirq_init);
