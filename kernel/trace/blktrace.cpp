// Block I/O tracing: the traces of request queues, set up by the block
// device's trace ioctls (records to relay files in debugfs "block/NAME")
// or through the disk's sysfs directory "trace" (records to the top-level
// trace buffer while the "blk" tracer is current); the probes on the block
// tracepoints that write the records; the notes (process names, the start
// time, messages); and the "blk" tracer with the text of the records.
#include <varno/blktrace.h>

#include <trace/events/block.h>
#include <varno/atomic.h>
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/debugfs.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/genhd.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kstrtox.h>
#include <varno/libfs.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/relay.h>
#include <varno/ring_buffer.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/timekeeping.h>
#include <varno/trace_seq.h>
#include <varno/uaccess.h>

#include "trace.h"
#include "trace_iterator.h"

namespace {

constinit DEFINE_MUTEX(blk_tree_mutex);
struct dentry *blk_tree_root;
constinit DEFINE_MUTEX(blk_probe_mutex); // the probes' attachment with blk_probes_ref
atomic_t blk_probes_ref;
unsigned int blktrace_seq = 1;
constinit LIST_HEAD(running_trace_list);
constinit DEFINE_SPINLOCK(running_trace_lock);

// The "blk" tracer: current, and its instance.
bool blk_tracer_enabled;
struct trace_array *blk_tr;

constexpr u32 TRACE_BLK_OPT_CLASSIC = 0x1;
struct tracer_opt blk_tracer_opts[] = {
	{"blk_classic", TRACE_BLK_OPT_CLASSIC},
	{nullptr, 0},
};
struct tracer_flags blk_tracer_flags = {0, blk_tracer_opts};

u64 be64(u64 v) { return __builtin_bswap64(v); }

// Room for a record of `length` bytes in this processor's relay buffer
// (interrupts off), or null when it cannot be placed. The record becomes
// visible to readers only at relay_commit, once it is whole.
void *relay_place(struct rchan *chan, size_t length)
{
	struct rchan_buf *buf = chan->buf[smp_processor_id()];
	if (unlikely(buf->offset + length > chan->subbuf_size)) {
		if (!relay_switch_subbuf(buf, length))
			return nullptr;
	}
	return static_cast<char *>(buf->data) + buf->offset;
}

void relay_commit(struct rchan *chan, size_t length)
{
	struct rchan_buf *buf = chan->buf[smp_processor_id()];
	smp_wmb();
	WRITE_ONCE(buf->offset, buf->offset + length);
}
u32 be32(u32 v) { return __builtin_bswap32(v); }

// The payload of a remap, big-endian: the device and first sector the I/O
// was sent to, and the device it now goes to.
struct blk_io_trace_remap remap_payload(dev_t from_dev, dev_t to_dev, sector_t from)
{
	struct blk_io_trace_remap r;
	r.device_from = be32(from_dev);
	r.device_to = be32(to_dev);
	r.sector_from = be64(from);
	return r;
}

// Whether records go to the "blk" tracer's buffer.
bool blk_tracer_on() { return READ_ONCE(blk_tracer_enabled) && blk_tr; }

// ---- Notes -----------------------------------------------------------------------------

void trace_note(struct blk_trace *bt, pid_t pid, u32 action, const void *data, size_t len)
{
	const int cpu = smp_processor_id();
	struct blk_io_trace *t;
	// What both forms of a note carry, and its text after it.
	const auto fill = [&](struct blk_io_trace *note) {
		note->pid = static_cast<u32>(pid);
		note->action = action;
		note->device = bt->dev;
		note->cpu = static_cast<u32>(cpu);
		note->pdu_len = static_cast<u16>(len);
		memcpy(note + 1, data, len);
	};
	if (blk_tracer_on()) {
		struct ring_buffer *buffer = blk_tr->trace_buffer.buffer;
		const int pc = preempt_count();
		struct ring_buffer_event *event =
			trace_buffer_lock_reserve(buffer, TRACE_BLK, sizeof(*t) + len, 0, pc);
		if (!event)
			return;
		t = static_cast<struct blk_io_trace *>(ring_buffer_event_data(event));
		t->time = 0;
		t->sector = 0;
		t->bytes = 0;
		t->error = 0;
		fill(t);
		trace_buffer_unlock_commit(buffer, event, 0, pc);
		return;
	}
	if (!bt->rchan)
		return;
	t = static_cast<struct blk_io_trace *>(relay_place(bt->rchan, sizeof(*t) + len));
	if (!t)
		return;
	*t = {};
	t->magic = BLK_IO_TRACE_MAGIC | BLK_IO_TRACE_VERSION;
	t->time = static_cast<u64>(ktime_to_ns(ktime_get()));
	fill(t);
	relay_commit(bt->rchan, sizeof(*t) + len);
}

// The task's name, into every running trace, once per generation.
void trace_note_tsk(struct task_struct *tsk)
{
	tsk->btrace_seq = blktrace_seq;
	SpinLockIrqSaveGuard guard(running_trace_lock);
	struct blk_trace *bt;
	list_for_each_entry(bt, &running_trace_list, running_list)
		trace_note(bt, tsk->pid, BLK_TN_PROCESS, tsk->comm, sizeof(tsk->comm));
}

// The wall clock at the start.
void trace_note_time(struct blk_trace *bt)
{
	struct timespec now;
	getnstimeofday(&now);
	const u32 words[2] = {static_cast<u32>(now.tv_sec), static_cast<u32>(now.tv_nsec)};
	IrqSaveGuard irqs;
	trace_note(bt, 0, BLK_TN_TIMESTAMP, words, sizeof(words));
}

} // namespace

extern "C" bool blk_trace_takes_notes(struct blk_trace *bt)
{
	if (READ_ONCE(bt->trace_state) != Blktrace_running && !blk_tracer_on())
		return false;
	return bt->act_mask & BLK_TC_NOTIFY;
}

extern "C" __printf(2, 3) void __trace_note_message(struct blk_trace *bt, const char *fmt, ...)
{
	if (!blk_trace_takes_notes(bt))
		return;
	IrqSaveGuard irqs;
	char *buf = reinterpret_cast<char *>(per_cpu_ptr(bt->msg_data, smp_processor_id()));
	va_list args;
	va_start(args, fmt);
	const int n = vscnprintf(buf, BLK_TN_MAX_MSG, fmt, args);
	va_end(args);
	trace_note(bt, 0, BLK_TN_MESSAGE, buf, static_cast<size_t>(n));
}

namespace {

// ---- Records -----------------------------------------------------------------------------

// Whether the record is filtered out.
bool act_log_check(struct blk_trace *bt, u32 what, sector_t sector, pid_t pid)
{
	if (((static_cast<u32>(bt->act_mask) << BLK_TC_SHIFT) & what) == 0)
		return true;
	if (sector && (sector < bt->start_lba || sector > bt->end_lba))
		return true;
	if (bt->pid && static_cast<u32>(pid) != bt->pid)
		return true;
	return false;
}

// The categories request flags add to an action.
u32 rw_categories(u64 rw)
{
	u32 what = BLK_TC_ACT((rw & REQ_WRITE) ? BLK_TC_WRITE : BLK_TC_READ);
	if (rw & REQ_SYNC)
		what |= BLK_TC_ACT(BLK_TC_SYNC);
	if (rw & REQ_RAHEAD)
		what |= BLK_TC_ACT(BLK_TC_AHEAD);
	if (rw & REQ_META)
		what |= BLK_TC_ACT(BLK_TC_META);
	if (rw & REQ_DISCARD)
		what |= BLK_TC_ACT(BLK_TC_DISCARD);
	if (rw & REQ_FLUSH)
		what |= BLK_TC_ACT(BLK_TC_FLUSH);
	if (rw & REQ_FUA)
		what |= BLK_TC_ACT(BLK_TC_FUA);
	return what;
}

void __blk_add_trace(struct blk_trace *bt, sector_t sector, unsigned int bytes, u64 rw, u32 what, int error,
		     int pdu_len, const void *pdu_data)
{
	const bool to_tracer = blk_tracer_on();
	if (READ_ONCE(bt->trace_state) != Blktrace_running && !to_tracer)
		return;
	what |= rw_categories(rw);
	struct task_struct *tsk = current;
	const pid_t pid = tsk->pid;
	if (act_log_check(bt, what, sector, pid))
		return;
	const size_t len = sizeof(struct blk_io_trace) + static_cast<size_t>(pdu_len);
	const auto fill = [&](struct blk_io_trace *t, int cpu) {
		t->cpu = static_cast<u32>(cpu);
		t->pid = static_cast<u32>(pid);
		t->sector = sector;
		t->bytes = bytes;
		t->action = what;
		t->device = bt->dev;
		t->error = static_cast<u16>(error);
		t->pdu_len = static_cast<u16>(pdu_len);
		if (pdu_len)
			memcpy(t + 1, pdu_data, static_cast<size_t>(pdu_len));
	};
	if (to_tracer) {
		tracing_record_cmdline(tsk);
		struct ring_buffer *buffer = blk_tr->trace_buffer.buffer;
		const int pc = preempt_count();
		struct ring_buffer_event *event = trace_buffer_lock_reserve(buffer, TRACE_BLK, len, 0, pc);
		if (!event)
			return;
		// The record header stands where the relay form has its magic
		// and sequence; the buffer stamps the time.
		auto *t = static_cast<struct blk_io_trace *>(ring_buffer_event_data(event));
		t->time = 0;
		fill(t, raw_smp_processor_id());
		trace_buffer_unlock_commit(buffer, event, 0, pc);
		return;
	}
	if (!bt->rchan)
		return;
	if (unlikely(tsk->btrace_seq != blktrace_seq))
		trace_note_tsk(tsk);
	IrqSaveGuard irqs;
	const int cpu = smp_processor_id();
	auto *t = static_cast<struct blk_io_trace *>(relay_place(bt->rchan, len));
	if (!t)
		return;
	unsigned long *sequence = per_cpu_ptr(bt->sequence, cpu);
	t->magic = BLK_IO_TRACE_MAGIC | BLK_IO_TRACE_VERSION;
	t->sequence = static_cast<u32>(++(*sequence));
	t->time = static_cast<u64>(ktime_to_ns(ktime_get()));
	fill(t, cpu);
	relay_commit(bt->rchan, len);
}

// ---- Probes ----------------------------------------------------------------------------

struct blk_trace *queue_trace(struct request_queue *q) { return READ_ONCE(q->blk_trace); }

void blk_add_trace_rq(struct request_queue *q, struct request *rq, unsigned int nr_bytes, u32 what)
{
	struct blk_trace *bt = queue_trace(q);
	if (likely(!bt))
		return;
	if (rq->cmd_type == REQ_TYPE_BLOCK_PC) {
		what |= BLK_TC_ACT(BLK_TC_PC);
		__blk_add_trace(bt, 0, nr_bytes, rq->cmd_flags, what, rq->errors, rq->cmd_len, rq->cmd);
	} else {
		what |= BLK_TC_ACT(BLK_TC_FS);
		__blk_add_trace(bt, blk_rq_pos(rq), nr_bytes, rq->cmd_flags, what, rq->errors, 0, nullptr);
	}
}

void blk_add_trace_rq_abort(void *, struct request_queue *q, struct request *rq)
{
	blk_add_trace_rq(q, rq, blk_rq_bytes(rq), BLK_TA_ABORT);
}
void blk_add_trace_rq_insert(void *, struct request_queue *q, struct request *rq)
{
	blk_add_trace_rq(q, rq, blk_rq_bytes(rq), BLK_TA_INSERT);
}
void blk_add_trace_rq_issue(void *, struct request_queue *q, struct request *rq)
{
	blk_add_trace_rq(q, rq, blk_rq_bytes(rq), BLK_TA_ISSUE);
}
void blk_add_trace_rq_requeue(void *, struct request_queue *q, struct request *rq)
{
	blk_add_trace_rq(q, rq, blk_rq_bytes(rq), BLK_TA_REQUEUE);
}
void blk_add_trace_rq_complete(void *, struct request_queue *q, struct request *rq, unsigned int nr_bytes)
{
	blk_add_trace_rq(q, rq, nr_bytes, BLK_TA_COMPLETE);
}

void blk_add_trace_bio(struct request_queue *q, struct bio *bio, u32 what, int error)
{
	struct blk_trace *bt = queue_trace(q);
	if (likely(!bt))
		return;
	if (!error && !bio_flagged(bio, BIO_UPTODATE))
		error = EIO;
	__blk_add_trace(bt, bio->bi_iter.bi_sector, bio->bi_iter.bi_size, bio->bi_rw, what, error, 0, nullptr);
}

void blk_add_trace_bio_bounce(void *, struct request_queue *q, struct bio *bio)
{
	blk_add_trace_bio(q, bio, BLK_TA_BOUNCE, 0);
}
void blk_add_trace_bio_complete(void *, struct request_queue *q, struct bio *bio, int error)
{
	blk_add_trace_bio(q, bio, BLK_TA_COMPLETE, error);
}
void blk_add_trace_bio_backmerge(void *, struct request_queue *q, struct request *, struct bio *bio)
{
	blk_add_trace_bio(q, bio, BLK_TA_BACKMERGE, 0);
}
void blk_add_trace_bio_frontmerge(void *, struct request_queue *q, struct request *, struct bio *bio)
{
	blk_add_trace_bio(q, bio, BLK_TA_FRONTMERGE, 0);
}
void blk_add_trace_bio_queue(void *, struct request_queue *q, struct bio *bio)
{
	blk_add_trace_bio(q, bio, BLK_TA_QUEUE, 0);
}

void blk_add_trace_getrq_as(struct request_queue *q, struct bio *bio, int rw, u32 what)
{
	if (bio) {
		blk_add_trace_bio(q, bio, what, 0);
		return;
	}
	if (struct blk_trace *bt = queue_trace(q))
		__blk_add_trace(bt, 0, 0, rw ? REQ_WRITE : 0, what, 0, 0, nullptr);
}
void blk_add_trace_getrq(void *, struct request_queue *q, struct bio *bio, int rw)
{
	blk_add_trace_getrq_as(q, bio, rw, BLK_TA_GETRQ);
}
void blk_add_trace_sleeprq(void *, struct request_queue *q, struct bio *bio, int rw)
{
	blk_add_trace_getrq_as(q, bio, rw, BLK_TA_SLEEPRQ);
}

void blk_add_trace_plug(void *, struct request_queue *q)
{
	if (struct blk_trace *bt = queue_trace(q))
		__blk_add_trace(bt, 0, 0, 0, BLK_TA_PLUG, 0, 0, nullptr);
}
void blk_add_trace_unplug(void *, struct request_queue *q, unsigned int depth, bool explicit_unplug)
{
	if (struct blk_trace *bt = queue_trace(q)) {
		const u64 rpdu = be64(depth);
		__blk_add_trace(bt, 0, 0, 0, explicit_unplug ? BLK_TA_UNPLUG_IO : BLK_TA_UNPLUG_TIMER, 0, sizeof(rpdu),
				&rpdu);
	}
}
void blk_add_trace_split(void *, struct request_queue *q, struct bio *bio, unsigned int pdu)
{
	if (struct blk_trace *bt = queue_trace(q)) {
		const u64 rpdu = be64(pdu);
		__blk_add_trace(bt, bio->bi_iter.bi_sector, bio->bi_iter.bi_size, bio->bi_rw, BLK_TA_SPLIT,
				bio_flagged(bio, BIO_UPTODATE) ? 0 : EIO, sizeof(rpdu), &rpdu);
	}
}
void blk_add_trace_bio_remap(void *, struct request_queue *q, struct bio *bio, dev_t dev, sector_t from)
{
	struct blk_trace *bt = queue_trace(q);
	if (likely(!bt))
		return;
	const struct blk_io_trace_remap r = remap_payload(dev, bio->bi_bdev ? bio->bi_bdev->bd_dev : 0, from);
	__blk_add_trace(bt, bio->bi_iter.bi_sector, bio->bi_iter.bi_size, bio->bi_rw, BLK_TA_REMAP,
			!bio_flagged(bio, BIO_UPTODATE), sizeof(r), &r);
}
void blk_add_trace_rq_remap(void *, struct request_queue *q, struct request *rq, dev_t dev, sector_t from)
{
	struct blk_trace *bt = queue_trace(q);
	if (likely(!bt))
		return;
	const struct blk_io_trace_remap r = remap_payload(dev, rq->rq_disk ? disk_devt(rq->rq_disk) : 0, from);
	__blk_add_trace(bt, blk_rq_pos(rq), blk_rq_bytes(rq), rq->cmd_flags & REQ_WRITE, BLK_TA_REMAP,
			rq->errors != 0, sizeof(r), &r);
}

void blk_register_tracepoints()
{
	WARN_ON(trace_block_rq_abort.register_probe(blk_add_trace_rq_abort, nullptr));
	WARN_ON(trace_block_rq_insert.register_probe(blk_add_trace_rq_insert, nullptr));
	WARN_ON(trace_block_rq_issue.register_probe(blk_add_trace_rq_issue, nullptr));
	WARN_ON(trace_block_rq_requeue.register_probe(blk_add_trace_rq_requeue, nullptr));
	WARN_ON(trace_block_rq_complete.register_probe(blk_add_trace_rq_complete, nullptr));
	WARN_ON(trace_block_bio_bounce.register_probe(blk_add_trace_bio_bounce, nullptr));
	WARN_ON(trace_block_bio_complete.register_probe(blk_add_trace_bio_complete, nullptr));
	WARN_ON(trace_block_bio_backmerge.register_probe(blk_add_trace_bio_backmerge, nullptr));
	WARN_ON(trace_block_bio_frontmerge.register_probe(blk_add_trace_bio_frontmerge, nullptr));
	WARN_ON(trace_block_bio_queue.register_probe(blk_add_trace_bio_queue, nullptr));
	WARN_ON(trace_block_getrq.register_probe(blk_add_trace_getrq, nullptr));
	WARN_ON(trace_block_sleeprq.register_probe(blk_add_trace_sleeprq, nullptr));
	WARN_ON(trace_block_plug.register_probe(blk_add_trace_plug, nullptr));
	WARN_ON(trace_block_unplug.register_probe(blk_add_trace_unplug, nullptr));
	WARN_ON(trace_block_split.register_probe(blk_add_trace_split, nullptr));
	WARN_ON(trace_block_bio_remap.register_probe(blk_add_trace_bio_remap, nullptr));
	WARN_ON(trace_block_rq_remap.register_probe(blk_add_trace_rq_remap, nullptr));
}

void blk_unregister_tracepoints()
{
	trace_block_rq_remap.unregister_probe(blk_add_trace_rq_remap, nullptr);
	trace_block_bio_remap.unregister_probe(blk_add_trace_bio_remap, nullptr);
	trace_block_split.unregister_probe(blk_add_trace_split, nullptr);
	trace_block_unplug.unregister_probe(blk_add_trace_unplug, nullptr);
	trace_block_plug.unregister_probe(blk_add_trace_plug, nullptr);
	trace_block_sleeprq.unregister_probe(blk_add_trace_sleeprq, nullptr);
	trace_block_getrq.unregister_probe(blk_add_trace_getrq, nullptr);
	trace_block_bio_queue.unregister_probe(blk_add_trace_bio_queue, nullptr);
	trace_block_bio_frontmerge.unregister_probe(blk_add_trace_bio_frontmerge, nullptr);
	trace_block_bio_backmerge.unregister_probe(blk_add_trace_bio_backmerge, nullptr);
	trace_block_bio_complete.unregister_probe(blk_add_trace_bio_complete, nullptr);
	trace_block_bio_bounce.unregister_probe(blk_add_trace_bio_bounce, nullptr);
	trace_block_rq_complete.unregister_probe(blk_add_trace_rq_complete, nullptr);
	trace_block_rq_requeue.unregister_probe(blk_add_trace_rq_requeue, nullptr);
	trace_block_rq_issue.unregister_probe(blk_add_trace_rq_issue, nullptr);
	trace_block_rq_insert.unregister_probe(blk_add_trace_rq_insert, nullptr);
	trace_block_rq_abort.unregister_probe(blk_add_trace_rq_abort, nullptr);
	synchronize_sched();
}

void get_probe_ref()
{
	MutexGuard guard(blk_probe_mutex);
	if (atomic_inc_return(&blk_probes_ref) == 1)
		blk_register_tracepoints();
}

void put_probe_ref()
{
	MutexGuard guard(blk_probe_mutex);
	if (atomic_dec_and_test(&blk_probes_ref))
		blk_unregister_tracepoints();
}

// ---- Files ---------------------------------------------------------------------------------

ssize_t blk_dropped_read(struct file *filp, char __user *buffer, size_t count, loff_t *ppos)
{
	auto *bt = static_cast<struct blk_trace *>(filp->private_data);
	char buf[16];
	const int n = snprintf(buf, sizeof(buf), "%u\n", static_cast<unsigned>(atomic_read(&bt->dropped)));
	return simple_read_from_buffer(buffer, count, ppos, buf, static_cast<size_t>(n));
}

ssize_t blk_msg_write(struct file *filp, const char __user *buffer, size_t count, loff_t *)
{
	if (count >= BLK_TN_MAX_MSG)
		return -EINVAL;
	auto *msg = static_cast<char *>(kmalloc(count + 1, GFP_KERNEL));
	if (!msg)
		return -ENOMEM;
	if (copy_from_user(msg, buffer, count)) {
		kfree(msg);
		return -EFAULT;
	}
	msg[count] = '\0';
	auto *bt = static_cast<struct blk_trace *>(filp->private_data);
	__trace_note_message(bt, "%s", msg);
	kfree(msg);
	return static_cast<ssize_t>(count);
}

const struct file_operations blk_dropped_fops = {
	.owner = THIS_MODULE,
	.llseek = default_llseek,
	.read = blk_dropped_read,
	.open = simple_open,
};

const struct file_operations blk_msg_fops = {
	.owner = THIS_MODULE,
	.llseek = noop_llseek,
	.write = blk_msg_write,
	.open = simple_open,
};

// A full buffer refuses the next sub-buffer; the records meanwhile are lost.
int blk_subbuf_start_callback(struct rchan_buf *buf, void *, void *, size_t)
{
	if (!relay_buf_full(buf))
		return 1;
	auto *bt = static_cast<struct blk_trace *>(buf->chan->private_data);
	atomic_inc(&bt->dropped);
	return 0;
}

int blk_remove_buf_file_callback(struct dentry *dentry)
{
	debugfs_remove(dentry);
	return 0;
}

struct dentry *blk_create_buf_file_callback(const char *filename, struct dentry *parent, umode_t mode,
					    struct rchan_buf *buf, int *)
{
	return debugfs_create_file(filename, mode, parent, buf, &relay_file_operations);
}

struct rchan_callbacks blk_relay_callbacks = {
	.subbuf_start = blk_subbuf_start_callback,
	.buf_mapped = nullptr,
	.buf_unmapped = nullptr,
	.create_buf_file = blk_create_buf_file_callback,
	.remove_buf_file = blk_remove_buf_file_callback,
};

// ---- Life cycle ---------------------------------------------------------------------------

void blk_trace_free(struct blk_trace *bt)
{
	debugfs_remove(bt->msg_file);
	debugfs_remove(bt->dropped_file);
	if (bt->rchan)
		relay_close(bt->rchan);
	debugfs_remove(bt->dir);
	if (bt->sequence)
		free_percpu(bt->sequence);
	if (bt->msg_data)
		free_percpu(bt->msg_data);
	kfree(bt);
}

// A trace no longer attached: off the running list, no probe left
// inside it, then freed with its probe reference.
void blk_trace_cleanup(struct blk_trace *bt)
{
	{
		SpinLockIrqSaveGuard guard(running_trace_lock);
		if (!list_empty(&bt->running_list))
			list_del_init(&bt->running_list);
	}
	synchronize_sched();
	blk_trace_free(bt);
	put_probe_ref();
}

// The sector range of the device: the partition's, or everything.
void blk_trace_setup_lba(struct blk_trace *bt, struct block_device *bdev)
{
	struct hd_struct *part = bdev ? bdev->bd_part : nullptr;
	if (part && bdev != bdev->bd_contains && part->partno) {
		bt->start_lba = part->start_sect;
		bt->end_lba = part->start_sect + part->nr_sects;
	} else {
		bt->start_lba = 0;
		bt->end_lba = ~0ULL;
	}
}

int do_blk_trace_setup(struct request_queue *q, const char *name, dev_t dev, struct block_device *bdev,
		       struct blk_user_trace_setup *buts)
{
	if (!buts->buf_size || !buts->buf_nr)
		return -EINVAL;
	strncpy(buts->name, name, BLKTRACE_BDEV_SIZE);
	buts->name[BLKTRACE_BDEV_SIZE - 1] = '\0';
	for (char *p = buts->name; *p; p++)
		if (*p == '/')
			*p = '_';

	auto *bt = static_cast<struct blk_trace *>(kzalloc(sizeof(struct blk_trace), GFP_KERNEL));
	if (!bt)
		return -ENOMEM;
	INIT_LIST_HEAD(&bt->running_list);
	int ret = -ENOMEM;
	bt->sequence = alloc_percpu(unsigned long);
	bt->msg_data = static_cast<unsigned char *>(__alloc_percpu(BLK_TN_MAX_MSG, alignof(char)));
	if (!bt->sequence || !bt->msg_data)
		goto err;
	ret = -ENOENT;
	{
		MutexGuard guard(blk_tree_mutex);
		if (!blk_tree_root)
			blk_tree_root = debugfs_create_dir("block", nullptr);
		if (!blk_tree_root)
			goto err;
	}
	bt->dir = debugfs_create_dir(buts->name, blk_tree_root);
	if (!bt->dir)
		goto err;
	bt->dev = dev;
	atomic_set(&bt->dropped, 0);
	ret = -EIO;
	bt->dropped_file = debugfs_create_file("dropped", 0444, bt->dir, bt, &blk_dropped_fops);
	if (!bt->dropped_file)
		goto err;
	bt->msg_file = debugfs_create_file("msg", 0222, bt->dir, bt, &blk_msg_fops);
	if (!bt->msg_file)
		goto err;
	bt->rchan = relay_open("trace", bt->dir, buts->buf_size, buts->buf_nr, &blk_relay_callbacks, bt);
	if (!bt->rchan)
		goto err;

	bt->act_mask = buts->act_mask ? buts->act_mask : static_cast<u16>(~0);
	blk_trace_setup_lba(bt, bdev);
	if (buts->start_lba)
		bt->start_lba = buts->start_lba;
	if (buts->end_lba)
		bt->end_lba = buts->end_lba;
	bt->pid = buts->pid;
	bt->trace_state = Blktrace_setup;

	ret = -EBUSY;
	if (cmpxchg(&q->blk_trace, static_cast<struct blk_trace *>(nullptr), bt) != nullptr)
		goto err;
	get_probe_ref();
	return 0;
err:
	blk_trace_free(bt);
	return ret;
}

int compat_blk_trace_setup(struct request_queue *q, char *name, dev_t dev, struct block_device *bdev,
			   char __user *arg)
{
	struct compat_blk_user_trace_setup cbuts;
	if (copy_from_user(&cbuts, arg, sizeof(cbuts)))
		return -EFAULT;
	struct blk_user_trace_setup buts = {};
	buts.act_mask = cbuts.act_mask;
	buts.buf_size = cbuts.buf_size;
	buts.buf_nr = cbuts.buf_nr;
	buts.start_lba = cbuts.start_lba;
	buts.end_lba = cbuts.end_lba;
	buts.pid = cbuts.pid;
	int ret = do_blk_trace_setup(q, name, dev, bdev, &buts);
	if (ret)
		return ret;
	if (copy_to_user(arg, buts.name, BLKTRACE_BDEV_SIZE)) {
		blk_trace_remove(q);
		return -EFAULT;
	}
	return 0;
}

// A trace for the "blk" tracer: no relay channel and no files.
int blk_trace_setup_queue(struct request_queue *q, struct block_device *bdev)
{
	auto *bt = static_cast<struct blk_trace *>(kzalloc(sizeof(struct blk_trace), GFP_KERNEL));
	if (!bt)
		return -ENOMEM;
	INIT_LIST_HEAD(&bt->running_list);
	bt->msg_data = static_cast<unsigned char *>(__alloc_percpu(BLK_TN_MAX_MSG, alignof(char)));
	if (!bt->msg_data) {
		blk_trace_free(bt);
		return -ENOMEM;
	}
	bt->dev = bdev->bd_dev;
	bt->act_mask = static_cast<u16>(~0);
	blk_trace_setup_lba(bt, bdev);
	if (cmpxchg(&q->blk_trace, static_cast<struct blk_trace *>(nullptr), bt) != nullptr) {
		blk_trace_free(bt);
		return -EBUSY;
	}
	get_probe_ref();
	return 0;
}

// Stops a running trace: 0, or -EINVAL when it is not running.
int blk_trace_stop(struct blk_trace *bt)
{
	if (bt->trace_state != Blktrace_running)
		return -EINVAL;
	WRITE_ONCE(bt->trace_state, Blktrace_stopped);
	{
		SpinLockIrqSaveGuard guard(running_trace_lock);
		list_del_init(&bt->running_list);
	}
	if (bt->rchan)
		relay_flush(bt->rchan);
	return 0;
}

} // namespace

// ---- The letters and the command text of the block events -------------------------------

namespace {

// Where the operation letters' bits lie in one source of them (request
// flags or record categories); a letter whose bit is 0 is never written.
struct rwbs_bits {
	u64 flush, write, discard, fua, rahead, sync, meta, secure;
	bool discard_first; // a discarding write shows "D", not "W"
};

constexpr struct rwbs_bits request_rwbs_bits = {
	REQ_FLUSH, REQ_WRITE, REQ_DISCARD, REQ_FUA, REQ_RAHEAD, REQ_SYNC, REQ_META, REQ_SECURE, false,
};
constexpr struct rwbs_bits category_rwbs_bits = {
	BLK_TC_FLUSH, BLK_TC_WRITE, BLK_TC_DISCARD, BLK_TC_FUA, BLK_TC_AHEAD, BLK_TC_SYNC, BLK_TC_META, 0, true,
};

// "F" for a flush; the direction ("W", "D", "R" with bytes, else "N");
// then "F", "A", "S", "M" and "E" for the flags set; a zero byte.
void fill_rwbs_letters(char *rwbs, u64 bits, bool has_bytes, const struct rwbs_bits &b)
{
	int i = 0;
	if (bits & b.flush)
		rwbs[i++] = 'F';
	if ((bits & b.discard) && (b.discard_first || !(bits & b.write)))
		rwbs[i++] = 'D';
	else if (bits & b.write)
		rwbs[i++] = 'W';
	else
		rwbs[i++] = has_bytes ? 'R' : 'N';
	const struct {
		u64 bit;
		char letter;
	} tail[] = {{b.fua, 'F'}, {b.rahead, 'A'}, {b.sync, 'S'}, {b.meta, 'M'}, {b.secure, 'E'}};
	for (const auto &t : tail) {
		if (bits & t.bit)
			rwbs[i++] = t.letter;
	}
	rwbs[i] = '\0';
}

} // namespace

extern "C" void blk_fill_rwbs(char *rwbs, u64 rw, int bytes)
{
	fill_rwbs_letters(rwbs, rw, bytes != 0, request_rwbs_bits);
}
EXPORT_SYMBOL_GPL(blk_fill_rwbs);

namespace {

// How many bytes of `len` to show: all, or up to and with the first of
// two or more trailing zero bytes (then the text says it was cut).
size_t shown_bytes(const unsigned char *p, size_t len, bool *cut)
{
	size_t end = len;
	while (end && !p[end - 1])
		end--;
	*cut = len - end >= 2;
	return *cut ? end + 1 : len;
}

} // namespace

extern "C" void blk_dump_cmd(char *buf, struct request *rq)
{
	buf[0] = '\0';
	if (rq->cmd_type != REQ_TYPE_BLOCK_PC || !rq->cmd_len)
		return;
	bool cut;
	const size_t n = shown_bytes(rq->cmd, rq->cmd_len, &cut);
	char *p = buf;
	for (size_t i = 0; i < n; i++)
		p += sprintf(p, "%s%02x", i ? " " : "", rq->cmd[i]);
	if (cut)
		strcpy(p, " ..");
}
EXPORT_SYMBOL_GPL(blk_dump_cmd);

// ---- Set-up, start and stop, removal --------------------------------------------------------

extern "C" int blk_trace_setup(struct request_queue *q, char *name, dev_t dev, struct block_device *bdev,
			       char __user *arg)
{
	struct blk_user_trace_setup buts;
	if (copy_from_user(&buts, arg, sizeof(buts)))
		return -EFAULT;
	int ret = do_blk_trace_setup(q, name, dev, bdev, &buts);
	if (ret)
		return ret;
	if (copy_to_user(arg, &buts, sizeof(buts))) {
		blk_trace_remove(q);
		return -EFAULT;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(blk_trace_setup);

extern "C" int blk_trace_startstop(struct request_queue *q, int start)
{
	struct blk_trace *bt = q->blk_trace;
	if (!bt)
		return -EINVAL;
	if (!start)
		return blk_trace_stop(bt);
	if (bt->trace_state != Blktrace_setup && bt->trace_state != Blktrace_stopped)
		return -EINVAL;
	blktrace_seq++;
	smp_mb();
	WRITE_ONCE(bt->trace_state, Blktrace_running);
	{
		SpinLockIrqSaveGuard guard(running_trace_lock);
		list_add(&bt->running_list, &running_trace_list);
	}
	trace_note_time(bt);
	return 0;
}
EXPORT_SYMBOL_GPL(blk_trace_startstop);

// A running trace is stopped first, then freed with the rest: it leaves
// the running list, its files and its probe reference.
extern "C" int blk_trace_remove(struct request_queue *q)
{
	struct blk_trace *bt = xchg(&q->blk_trace, static_cast<struct blk_trace *>(nullptr));
	if (!bt)
		return -EINVAL;
	if (bt->trace_state == Blktrace_running)
		blk_trace_stop(bt);
	blk_trace_cleanup(bt);
	return 0;
}
EXPORT_SYMBOL_GPL(blk_trace_remove);

extern "C" void blk_trace_shutdown(struct request_queue *q)
{
	if (q->blk_trace) {
		blk_trace_startstop(q, 0);
		blk_trace_remove(q);
	}
}

extern "C" int blk_trace_ioctl(struct block_device *bdev, unsigned cmd, char __user *arg)
{
	struct request_queue *q = bdev_get_queue(bdev);
	if (!q)
		return -ENXIO;
	MutexGuard guard(bdev->bd_mutex);
	char b[BDEVNAME_SIZE];
	switch (cmd) {
	case BLK_TRACE_IOC_SETUP:
		bdevname(bdev, b);
		return blk_trace_setup(q, b, bdev->bd_dev, bdev, arg);
	case BLK_TRACE_IOC_SETUP32:
		bdevname(bdev, b);
		return compat_blk_trace_setup(q, b, bdev->bd_dev, bdev, arg);
	case BLK_TRACE_IOC_START:
		return blk_trace_startstop(q, 1);
	case BLK_TRACE_IOC_STOP:
		return blk_trace_startstop(q, 0);
	case BLK_TRACE_IOC_TEARDOWN:
		return blk_trace_remove(q);
	default:
		return -ENOTTY;
	}
}

extern "C" void blk_add_driver_data(struct request_queue *q, struct request *rq, void *data, size_t len)
{
	struct blk_trace *bt = queue_trace(q);
	if (likely(!bt))
		return;
	const sector_t sector = rq->cmd_type == REQ_TYPE_BLOCK_PC ? 0 : blk_rq_pos(rq);
	__blk_add_trace(bt, sector, blk_rq_bytes(rq), 0, BLK_TA_DRV_DATA, rq->errors, static_cast<int>(len), data);
}
EXPORT_SYMBOL_GPL(blk_add_driver_data);

// ---- The "blk" tracer and the text of the records ---------------------------------------------

namespace {

const struct blk_io_trace *te_blk_io_trace(const struct trace_entry *ent)
{
	return reinterpret_cast<const struct blk_io_trace *>(ent);
}
const unsigned char *pdu_start(const struct trace_entry *ent)
{
	return reinterpret_cast<const unsigned char *>(te_blk_io_trace(ent) + 1);
}
u32 t_action(const struct trace_entry *ent) { return te_blk_io_trace(ent)->action; }
u32 t_bytes(const struct trace_entry *ent) { return te_blk_io_trace(ent)->bytes; }
u32 t_sec(const struct trace_entry *ent) { return te_blk_io_trace(ent)->bytes >> 9; }
unsigned long long t_sector(const struct trace_entry *ent) { return te_blk_io_trace(ent)->sector; }
u16 t_error(const struct trace_entry *ent) { return te_blk_io_trace(ent)->error; }

u64 get_pdu_int(const struct trace_entry *ent)
{
	u64 v;
	memcpy(&v, pdu_start(ent), sizeof(v));
	return be64(v);
}

void get_pdu_remap(const struct trace_entry *ent, struct blk_io_trace_remap *r)
{
	memcpy(r, pdu_start(ent), sizeof(*r));
	r->device_from = be32(r->device_from);
	r->device_to = be32(r->device_to);
	r->sector_from = be64(r->sector_from);
}

// The letters of a record, from its categories.
void fill_rwbs(char *rwbs, const struct blk_io_trace *t)
{
	if (t->action == BLK_TN_MESSAGE) {
		rwbs[0] = 'N';
		rwbs[1] = '\0';
		return;
	}
	fill_rwbs_letters(rwbs, t->action >> BLK_TC_SHIFT, t->bytes != 0, category_rwbs_bits);
}

int blk_log_action_classic(struct trace_iterator *iter, const char *act)
{
	char rwbs[RWBS_LEN];
	const unsigned long long ts = iter->ts;
	const unsigned long nsec_rem = static_cast<unsigned long>(ts % 1000000000ULL);
	const unsigned secs = static_cast<unsigned>(ts / 1000000000ULL);
	const struct blk_io_trace *t = te_blk_io_trace(iter->ent);
	fill_rwbs(rwbs, t);
	return trace_seq_printf(&iter->seq, "%3d,%-3d %2d %5d.%09lu %5u %2s %3s ", MAJOR(t->device),
				MINOR(t->device), iter->cpu, secs, nsec_rem, iter->ent->pid, act, rwbs);
}

int blk_log_action(struct trace_iterator *iter, const char *act)
{
	char rwbs[RWBS_LEN];
	const struct blk_io_trace *t = te_blk_io_trace(iter->ent);
	fill_rwbs(rwbs, t);
	return trace_seq_printf(&iter->seq, "%3d,%-3d %2s %3s ", MAJOR(t->device), MINOR(t->device), act, rwbs);
}

int blk_log_dump_pdu(struct trace_seq *s, const struct trace_entry *ent)
{
	const size_t pdu_len = te_blk_io_trace(ent)->pdu_len;
	if (!pdu_len)
		return 1;
	const unsigned char *pdu = pdu_start(ent);
	bool cut;
	const size_t n = shown_bytes(pdu, pdu_len, &cut);
	int ret = trace_seq_putc(s, '(');
	for (size_t i = 0; ret && i < n; i++)
		ret = trace_seq_printf(s, "%s%02x", i ? " " : "", pdu[i]);
	if (ret)
		ret = trace_seq_puts(s, cut ? " ..) " : ") ");
	return ret;
}

int blk_log_generic(struct trace_seq *s, const struct trace_entry *ent)
{
	char cmd[TASK_COMM_LEN];
	trace_find_cmdline(ent->pid, cmd);
	if (t_action(ent) & BLK_TC_ACT(BLK_TC_PC)) {
		int ret = trace_seq_printf(s, "%u ", t_bytes(ent));
		if (!ret)
			return ret;
		ret = blk_log_dump_pdu(s, ent);
		if (!ret)
			return ret;
		return trace_seq_printf(s, "[%s]\n", cmd);
	}
	if (t_sec(ent))
		return trace_seq_printf(s, "%llu + %u [%s]\n", t_sector(ent), t_sec(ent), cmd);
	return trace_seq_printf(s, "[%s]\n", cmd);
}

int blk_log_with_error(struct trace_seq *s, const struct trace_entry *ent)
{
	if (t_action(ent) & BLK_TC_ACT(BLK_TC_PC)) {
		int ret = blk_log_dump_pdu(s, ent);
		if (ret)
			return trace_seq_printf(s, "[%d]\n", t_error(ent));
		return 0;
	}
	if (t_sec(ent))
		return trace_seq_printf(s, "%llu + %u [%d]\n", t_sector(ent), t_sec(ent), t_error(ent));
	return trace_seq_printf(s, "%llu [%d]\n", t_sector(ent), t_error(ent));
}

int blk_log_remap(struct trace_seq *s, const struct trace_entry *ent)
{
	struct blk_io_trace_remap r;
	get_pdu_remap(ent, &r);
	return trace_seq_printf(s, "%llu + %u <- (%d,%d) %llu\n", t_sector(ent), t_sec(ent), MAJOR(r.device_from),
				MINOR(r.device_from), static_cast<unsigned long long>(r.sector_from));
}

int blk_log_plug(struct trace_seq *s, const struct trace_entry *ent)
{
	char cmd[TASK_COMM_LEN];
	trace_find_cmdline(ent->pid, cmd);
	return trace_seq_printf(s, "[%s]\n", cmd);
}

int blk_log_unplug(struct trace_seq *s, const struct trace_entry *ent)
{
	char cmd[TASK_COMM_LEN];
	trace_find_cmdline(ent->pid, cmd);
	return trace_seq_printf(s, "[%s] %llu\n", cmd, static_cast<unsigned long long>(get_pdu_int(ent)));
}

int blk_log_split(struct trace_seq *s, const struct trace_entry *ent)
{
	char cmd[TASK_COMM_LEN];
	trace_find_cmdline(ent->pid, cmd);
	return trace_seq_printf(s, "%llu / %llu [%s]\n", t_sector(ent),
				static_cast<unsigned long long>(get_pdu_int(ent)), cmd);
}

int blk_log_msg(struct trace_seq *s, const struct trace_entry *ent)
{
	int ret = trace_seq_putmem(s, pdu_start(ent), te_blk_io_trace(ent)->pdu_len);
	if (ret)
		ret = trace_seq_putc(s, '\n');
	return ret;
}

struct what2act_entry {
	const char *act[2]; // short, long
	int (*print)(struct trace_seq *s, const struct trace_entry *ent);
};
constexpr what2act_entry what2act[] = {
	{{"", ""}, nullptr},
	{{"Q", "queue"}, blk_log_generic},
	{{"M", "backmerge"}, blk_log_generic},
	{{"F", "frontmerge"}, blk_log_generic},
	{{"G", "getrq"}, blk_log_generic},
	{{"S", "sleeprq"}, blk_log_generic},
	{{"R", "requeue"}, blk_log_with_error},
	{{"D", "issue"}, blk_log_generic},
	{{"C", "complete"}, blk_log_with_error},
	{{"P", "plug"}, blk_log_plug},
	{{"U", "unplug_io"}, blk_log_unplug},
	{{"UT", "unplug_timer"}, blk_log_unplug},
	{{"I", "insert"}, blk_log_generic},
	{{"X", "split"}, blk_log_split},
	{{"B", "bounce"}, blk_log_generic},
	{{"A", "remap"}, blk_log_remap},
};
constexpr u32 what2act_last = sizeof(what2act) / sizeof(what2act[0]) - 1;
static_assert(what2act_last == __BLK_TA_REMAP);

enum print_line_t print_one_line(struct trace_iterator *iter, bool classic)
{
	struct trace_seq *s = &iter->seq;
	const struct blk_io_trace *t = te_blk_io_trace(iter->ent);
	const u32 what = t->action & ((1u << BLK_TC_SHIFT) - 1);
	const int long_act = (trace_flags & TRACE_ITER_VERBOSE) ? 1 : 0;
	auto log_action = classic ? blk_log_action_classic : blk_log_action;
	int ret;
	if (t->action == BLK_TN_MESSAGE) {
		ret = log_action(iter, long_act ? "message" : "m");
		if (ret)
			ret = blk_log_msg(s, iter->ent);
	} else if (unlikely(what == 0 || what > what2act_last)) {
		ret = trace_seq_printf(s, "Unknown action %x\n", what);
	} else {
		ret = log_action(iter, what2act[what].act[long_act]);
		if (ret)
			ret = what2act[what].print(s, iter->ent);
	}
	return ret ? TRACE_TYPE_HANDLED : TRACE_TYPE_PARTIAL_LINE;
}

enum print_line_t blk_trace_event_print(struct trace_iterator *iter, int, struct trace_event *)
{
	return print_one_line(iter, false);
}

// The relay form of the record: its header rebuilt, then the rest.
enum print_line_t blk_trace_event_print_binary(struct trace_iterator *iter, int, struct trace_event *)
{
	struct trace_seq *s = &iter->seq;
	const struct blk_io_trace *t = te_blk_io_trace(iter->ent);
	const u32 magic = BLK_IO_TRACE_MAGIC | BLK_IO_TRACE_VERSION;
	const u32 sequence = 0;
	const u64 time = iter->ts;
	constexpr size_t offset = __builtin_offsetof(struct blk_io_trace, sector);
	const bool ok = trace_seq_putmem(s, &magic, sizeof(magic)) && trace_seq_putmem(s, &sequence, sizeof(sequence)) &&
			trace_seq_putmem(s, &time, sizeof(time)) &&
			trace_seq_putmem(s, reinterpret_cast<const char *>(t) + offset,
					 sizeof(*t) - offset + t->pdu_len);
	return ok ? TRACE_TYPE_HANDLED : TRACE_TYPE_PARTIAL_LINE;
}

int blk_tracer_init(struct trace_array *tr)
{
	blk_tr = tr;
	WRITE_ONCE(blk_tracer_enabled, true);
	return 0;
}
void blk_tracer_start(struct trace_array *) { WRITE_ONCE(blk_tracer_enabled, true); }
void blk_tracer_stop(struct trace_array *) { WRITE_ONCE(blk_tracer_enabled, false); }
void blk_tracer_reset(struct trace_array *tr) { blk_tracer_stop(tr); }

void blk_tracer_print_header(struct seq_file *m)
{
	if (!(blk_tracer_flags.val & TRACE_BLK_OPT_CLASSIC))
		return;
	seq_puts(m, "# DEV   CPU TIMESTAMP     PID ACT FLG\n"
		    "#  |     |     |           |   |   |\n");
}

enum print_line_t blk_tracer_print_line(struct trace_iterator *iter)
{
	if (!(blk_tracer_flags.val & TRACE_BLK_OPT_CLASSIC))
		return TRACE_TYPE_UNHANDLED;
	return print_one_line(iter, true);
}

// The classic line has its own context columns.
int blk_tracer_set_flag(struct trace_array *, u32, u32 bit, int set)
{
	if (bit == TRACE_BLK_OPT_CLASSIC) {
		if (set)
			trace_flags &= ~TRACE_ITER_CONTEXT_INFO;
		else
			trace_flags |= TRACE_ITER_CONTEXT_INFO;
	}
	return 0;
}

struct tracer blk_tracer = {
	.name = "blk",
	.init = blk_tracer_init,
	.reset = blk_tracer_reset,
	.start = blk_tracer_start,
	.stop = blk_tracer_stop,
	.print_header = blk_tracer_print_header,
	.print_line = blk_tracer_print_line,
	.set_flag = blk_tracer_set_flag,
	.flags = &blk_tracer_flags,
};

struct trace_event_functions trace_blk_event_funcs = {
	.trace = blk_trace_event_print,
	.raw = nullptr,
	.hex = nullptr,
	.binary = blk_trace_event_print_binary,
};

struct trace_event trace_blk_event = {
	.node = {},
	.list = {},
	.type = TRACE_BLK,
	.funcs = &trace_blk_event_funcs,
};

int __init init_blk_tracer()
{
	if (!register_ftrace_event(&trace_blk_event)) {
		pr_warn("Warning: could not register block events\n");
		return 1;
	}
	if (register_tracer(&blk_tracer) != 0) {
		pr_warn("Warning: could not register the block tracer\n");
		unregister_ftrace_event(&trace_blk_event);
		return 1;
	}
	return 0;
}
device_initcall(init_blk_tracer);

// ---- The disk's sysfs directory "trace" --------------------------------------------------------

struct mask_map {
	int mask;
	const char *str;
};
constexpr mask_map mask_maps[] = {
	{BLK_TC_READ, "read"},	     {BLK_TC_WRITE, "write"},	{BLK_TC_FLUSH, "flush"},
	{BLK_TC_SYNC, "sync"},	     {BLK_TC_QUEUE, "queue"},	{BLK_TC_REQUEUE, "requeue"},
	{BLK_TC_ISSUE, "issue"},     {BLK_TC_COMPLETE, "complete"}, {BLK_TC_FS, "fs"},
	{BLK_TC_PC, "pc"},	     {BLK_TC_AHEAD, "ahead"},	{BLK_TC_META, "meta"},
	{BLK_TC_DISCARD, "discard"}, {BLK_TC_DRV_DATA, "drv_data"}, {BLK_TC_FUA, "fua"},
};
static_assert(sizeof(mask_maps) / sizeof(mask_maps[0]) == 15);

// A comma-separated list of names: their bits, -EINVAL or -ENOMEM.
int blk_trace_str2mask(const char *str)
{
	char *copy = kstrdup(str, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	char *s = strim(copy);
	int mask = 0;
	while (true) {
		char *token = strsep(&s, ",");
		if (!token)
			break;
		if (*token == '\0')
			continue;
		bool found = false;
		for (const mask_map &m : mask_maps) {
			if (strcasecmp(token, m.str) == 0) {
				mask |= m.mask;
				found = true;
				break;
			}
		}
		if (!found) {
			mask = -EINVAL;
			break;
		}
	}
	kfree(copy);
	return mask;
}

ssize_t blk_trace_mask2str(char *buf, int mask)
{
	char *p = buf;
	for (const mask_map &m : mask_maps) {
		if (mask & m.mask)
			p += sprintf(p, "%s%s", (p == buf) ? "" : ",", m.str);
	}
	*p++ = '\n';
	*p = '\0';
	return p - buf;
}

enum class trace_attr { enable, act_mask, pid, start_lba, end_lba };

trace_attr which_attr(struct device_attribute *attr);

// The block device of a disk's sysfs device, referenced; null: none.
struct block_device *attr_bdev(struct device *dev) { return bdget(dev->devt); }

// `fn`(queue, block device) for the disk of a sysfs device, under the
// block device's mutex; -ENXIO when it has no block device or no queue.
template <typename Fn>
ssize_t with_attr_queue(struct device *dev, Fn fn)
{
	struct block_device *bdev = attr_bdev(dev);
	if (!bdev)
		return -ENXIO;
	struct gendisk *disk = dev_to_disk(dev);
	struct request_queue *q = disk ? disk->queue : nullptr;
	ssize_t ret = -ENXIO;
	if (q) {
		MutexGuard guard(bdev->bd_mutex);
		ret = fn(q, bdev);
	}
	bdput(bdev);
	return ret;
}

ssize_t sysfs_blk_trace_attr_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return with_attr_queue(dev, [attr, buf](struct request_queue *q, struct block_device *) -> ssize_t {
		ssize_t ret;
		const trace_attr which = which_attr(attr);
		struct blk_trace *bt = q->blk_trace;
		if (which == trace_attr::enable) {
			ret = sprintf(buf, "%u\n", bt ? 1u : 0u);
		} else if (!bt) {
			ret = sprintf(buf, "disabled\n");
		} else {
			switch (which) {
			case trace_attr::act_mask:
				ret = blk_trace_mask2str(buf, bt->act_mask);
				break;
			case trace_attr::pid:
				ret = sprintf(buf, "%u\n", bt->pid);
				break;
			case trace_attr::start_lba:
				ret = sprintf(buf, "%llu\n", static_cast<unsigned long long>(bt->start_lba));
				break;
			default:
				ret = sprintf(buf, "%llu\n", static_cast<unsigned long long>(bt->end_lba));
				break;
			}
		}
		return ret;
	});
}

// The value of an act_mask write: a whole hexadecimal number, or a list
// of names.
int parse_act_mask(const char *buf, unsigned long long *value)
{
	char tmp[64];
	const size_t n = strnlen(buf, sizeof(tmp) - 1);
	memcpy(tmp, buf, n);
	tmp[n] = '\0';
	// The whole text must be a number: read as a leading hexadecimal prefix,
	// "fs", "flush", "fua", "discard" and "drv_data" would be 0xf or 0xd.
	if (kstrtoull(strim(tmp), 16, value) == 0)
		return 0;
	const int mask = blk_trace_str2mask(buf);
	if (mask < 0)
		return mask;
	*value = static_cast<unsigned long long>(mask);
	return 0;
}

ssize_t sysfs_blk_trace_attr_store(struct device *dev, struct device_attribute *attr, const char *buf,
				   size_t count)
{
	if (count == 0)
		return -EINVAL;
	const trace_attr which = which_attr(attr);
	unsigned long long value;
	if (which == trace_attr::act_mask) {
		const int err = parse_act_mask(buf, &value);
		if (err)
			return err;
	} else if (sscanf(buf, "%llu", &value) != 1) {
		return -EINVAL;
	}
	const ssize_t ret = with_attr_queue(dev, [which, value](struct request_queue *q,
								 struct block_device *bdev) -> ssize_t {
		ssize_t ret;
		if (which == trace_attr::enable) {
			if (value) {
				ret = blk_trace_setup_queue(q, bdev);
			} else {
				struct blk_trace *bt = xchg(&q->blk_trace, static_cast<struct blk_trace *>(nullptr));
				if (bt) {
					blk_trace_cleanup(bt);
					ret = 0;
				} else {
					ret = -EINVAL;
				}
			}
		} else {
			ret = 0;
			if (!q->blk_trace)
				ret = blk_trace_setup_queue(q, bdev);
			if (ret == 0) {
				struct blk_trace *bt = q->blk_trace;
				switch (which) {
				case trace_attr::act_mask:
					bt->act_mask = static_cast<u16>(value);
					break;
				case trace_attr::pid:
					bt->pid = static_cast<u32>(value);
					break;
				case trace_attr::start_lba:
					bt->start_lba = value;
					break;
				default:
					bt->end_lba = value;
					break;
				}
			}
		}
		return ret;
	});
	return ret ? ret : static_cast<ssize_t>(count);
}

struct device_attribute dev_attr_enable = {{"enable", 0644}, sysfs_blk_trace_attr_show, sysfs_blk_trace_attr_store};
struct device_attribute dev_attr_act_mask = {{"act_mask", 0644}, sysfs_blk_trace_attr_show,
					     sysfs_blk_trace_attr_store};
struct device_attribute dev_attr_pid = {{"pid", 0644}, sysfs_blk_trace_attr_show, sysfs_blk_trace_attr_store};
struct device_attribute dev_attr_start_lba = {{"start_lba", 0644}, sysfs_blk_trace_attr_show,
					      sysfs_blk_trace_attr_store};
struct device_attribute dev_attr_end_lba = {{"end_lba", 0644}, sysfs_blk_trace_attr_show,
					    sysfs_blk_trace_attr_store};

trace_attr which_attr(struct device_attribute *attr)
{
	if (attr == &dev_attr_enable)
		return trace_attr::enable;
	if (attr == &dev_attr_act_mask)
		return trace_attr::act_mask;
	if (attr == &dev_attr_pid)
		return trace_attr::pid;
	if (attr == &dev_attr_start_lba)
		return trace_attr::start_lba;
	return trace_attr::end_lba;
}

struct attribute *blk_trace_attrs[] = {
	&dev_attr_enable.attr, &dev_attr_act_mask.attr, &dev_attr_pid.attr,
	&dev_attr_start_lba.attr, &dev_attr_end_lba.attr, nullptr,
};

const struct attribute_group blk_trace_attr_group = {
	.name = "trace",
	.is_visible = nullptr,
	.attrs = blk_trace_attrs,
	.bin_attrs = nullptr,
};

} // namespace

extern "C" int blk_trace_init_sysfs(struct device *dev)
{
	return sysfs_create_group(&dev->kobj, &blk_trace_attr_group);
}

extern "C" void blk_trace_remove_sysfs(struct device *dev)
{
	sysfs_remove_group(&dev->kobj, &blk_trace_attr_group);
}
