// tblk: a RAM block device for testing and running the block layer (see
// include/varno/tblk.h). Not a model of any hardware.
#include <varno/tblk.h>

#include <varno/bio.h>
#include <varno/debugfs.h>
#include <varno/blkdev.h>
#include <varno/elevator.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/genhd.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/pagemap.h>
#include <varno/cpumask.h>
#include <varno/smp.h>
#include <varno/timer.h>
#include <varno/jiffies.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/sprintf.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

namespace {

int tblk_major;
constinit DEFINE_MUTEX(tblk_index_lock); // tblk_used
constinit unsigned long tblk_used;	  // bit per index in use

// Module parameters of the device made at start-up.
unsigned long tblk_size_kb = 16384;
unsigned int tblk_request_based = 1;
module_param(tblk_size_kb, ulong, 0444);
module_param(tblk_request_based, uint, 0444);

// debugfs's "tblk" directory: one command-log file per device.
struct dentry *tblk_debugfs_dir;

// The logged commands still in the ring, oldest first, a line each:
// operation, sector, length in bytes, flags as executed, hardware queue
// (0: the device has one).
int log_show(struct seq_file *m, void *)
{
	auto *dev = static_cast<struct tblk_device *>(m->private_);
	static struct tblk_cmd cmds[TBLK_LOG_SIZE];
	static DEFINE_MUTEX(cmds_lock); // cmds
	MutexGuard guard(cmds_lock);
	unsigned int n = tblk_read_log(dev, 0, cmds, TBLK_LOG_SIZE);
	for (unsigned int i = 0; i < n; i++) {
		const struct tblk_cmd &c = cmds[i];
		// An empty flush carries the write flag too.
		const char *op = (c.flags & REQ_FLUSH) && !c.bytes ? "flush" : (c.flags & REQ_WRITE) ? "write" : "read";
		seq_printf(m, "%s %llu %u 0x%llx %u\n", op, static_cast<unsigned long long>(c.sector), c.bytes,
			   static_cast<unsigned long long>(c.flags), c.hw_queue);
	}
	return 0;
}

int log_open(struct inode *inode, struct file *file)
{
	return single_open(file, log_show, inode->i_private);
}

const struct file_operations log_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = log_open,
	.release = single_release,
};

void log_cmd_locked(struct tblk_device *dev, u64 flags, sector_t sector, unsigned int bytes,
		    unsigned int hw_queue = 0)
{
	lockdep_assert_held(&dev->lock);
	struct tblk_cmd &c = dev->log[dev->log_count % TBLK_LOG_SIZE];
	c.hw_queue = hw_queue;
	c.flags = flags;
	c.sector = sector;
	c.bytes = bytes;
	dev->log_count++;
}

// Copies one segment to or from the device's pages; the device checks
// every sector against its capacity itself.
int copy_segment_locked(struct tblk_device *dev, sector_t sector, struct bio_vec bv, bool write)
{
	u64 end = sector + (bv.bv_len >> 9);
	if (end < sector || end > dev->config.capacity_sectors)
		return -EIO;
	if (dev->fail_armed && dev->fail_sector >= sector && dev->fail_sector < end)
		return -EIO;
	char *buf = static_cast<char *>(page_address(bv.bv_page)) + bv.bv_offset;
	unsigned int done = 0;
	while (done < bv.bv_len) {
		u64 byte = (static_cast<u64>(sector) << 9) + done;
		unsigned long idx = static_cast<unsigned long>(byte >> PAGE_SHIFT);
		unsigned int off = static_cast<unsigned int>(byte & (PAGE_SIZE - 1));
		unsigned int n = min(bv.bv_len - done, static_cast<unsigned int>(PAGE_SIZE) - off);
		struct page *p = dev->pages[idx];
		if (write) {
			if (!p) {
				p = alloc_page(static_cast<gfp_t>(GFP_ATOMIC) | GFP_ZERO);
				if (!p)
					return -ENOMEM;
				dev->pages[idx] = p;
			}
			memcpy(static_cast<char *>(page_address(p)) + off, buf + done, n);
		} else if (p) {
			memcpy(buf + done, static_cast<char *>(page_address(p)) + off, n);
		} else {
			memset(buf + done, 0, n);
		}
		done += n;
	}
	return 0;
}

struct tblk_device *dev_of(struct request_queue *q) { return static_cast<struct tblk_device *>(q->queuedata); }

// ---- Bio-based ----

void tblk_make_request(struct request_queue *q, struct bio *bio)
{
	struct tblk_device *dev = dev_of(q);
	bool write = bio_data_dir(bio) == WRITE;
	int err = 0;
	{
		SpinLockIrqSaveGuard guard(dev->lock);
		log_cmd_locked(dev, bio->bi_rw & (REQ_WRITE | REQ_FLUSH | REQ_FUA), bio->bi_iter.bi_sector,
			       bio->bi_iter.bi_size);
		sector_t sector = bio->bi_iter.bi_sector;
		struct bio_vec bv;
		struct bvec_iter iter;
		bio_for_each_segment(bv, bio, iter) {
			err = copy_segment_locked(dev, sector, bv, write);
			if (err)
				break;
			sector += bv.bv_len >> 9;
		}
	}
	bio_endio(bio, err);
}

// ---- Request-based ----

int tblk_do_request_locked(struct tblk_device *dev, struct request *rq, unsigned int hw_queue = 0)
{
	log_cmd_locked(dev, rq->cmd_flags & (REQ_WRITE | REQ_FLUSH | REQ_FUA), blk_rq_pos(rq), blk_rq_bytes(rq),
		       hw_queue);
	if (!blk_rq_bytes(rq))
		return 0; // a cache flush: the pages are the medium
	bool write = rq_data_dir(rq) == WRITE;
	sector_t sector = blk_rq_pos(rq);
	struct req_iterator iter;
	struct bio_vec bv;
	rq_for_each_segment(bv, rq, iter) {
		int err = copy_segment_locked(dev, sector, bv, write);
		if (err)
			return err;
		sector += bv.bv_len >> 9;
	}
	return 0;
}

// Counts a completion that runs away from the processor that submitted
// the request.
void note_done_cpu(struct tblk_device *dev, int submitter)
{
	if (submitter != -1 && submitter != raw_smp_processor_id())
		__atomic_add_fetch(&dev->done_off_submitter, 1, __ATOMIC_RELAXED);
}

void tblk_softirq_done(struct request *rq)
{
	note_done_cpu(dev_of(rq->q), rq->cpu);
	blk_end_request_all(rq, rq->errors);
}

// Ends the deferred requests; from the timer or on the other processor.
void complete_deferred(struct tblk_device *dev)
{
	LIST_HEAD(done);
	{
		SpinLockIrqSaveGuard guard(dev->deferred_lock);
		list_splice_init(&dev->deferred, &done);
	}
	while (!list_empty(&done)) {
		struct request *rq = list_first_entry(&done, struct request, queuelist);
		list_del_init(&rq->queuelist);
		int submitter = rq->mq_ctx ? rq->mq_ctx->cpu : rq->cpu;
		if (submitter != -1 && submitter != raw_smp_processor_id())
			__atomic_add_fetch(&dev->completed_remotely, 1, __ATOMIC_RELAXED);
		if (rq->q->mq_ops)
			blk_mq_complete_request(rq);
		else
			blk_complete_request(rq);
	}
}

void complete_deferred_timer(unsigned long data)
{
	complete_deferred(reinterpret_cast<struct tblk_device *>(data));
}

void complete_deferred_call(void *data)
{
	complete_deferred(static_cast<struct tblk_device *>(data));
}

// Another online processor than this one, or this one when it is alone.
int other_cpu()
{
	int self = raw_smp_processor_id();
	unsigned int next = cpumask_next(self, cpu_online_mask);
	if (next >= static_cast<unsigned int>(nr_cpu_ids))
		next = cpumask_first(cpu_online_mask);
	return static_cast<int>(next);
}

// Hands a request whose result is set to the timer or to another
// processor. Never waits while holding deferred_lock: the call on the
// other processor takes it.
void defer_completion(struct tblk_device *dev, struct request *rq)
{
	bool first;
	{
		SpinLockIrqSaveGuard guard(dev->deferred_lock);
		first = list_empty(&dev->deferred);
		list_add_tail(&rq->queuelist, &dev->deferred);
	}
	if (!first)
		return; // a timer or a call is on its way
	if (dev->config.completion == tblk_completion::timer) {
		mod_timer(&dev->complete_timer, jiffies + 1);
		return;
	}
	int cpu = other_cpu();
	if (cpu == raw_smp_processor_id()) {
		complete_deferred(dev);
		return;
	}
	dev->complete_csd.func = complete_deferred_call;
	dev->complete_csd.info = dev;
	dev->complete_csd.flags = 0;
	// Waits for the previous call to finish with the record first.
	smp_call_function_single_async(cpu, &dev->complete_csd);
}

bool defers(const struct tblk_device *dev)
{
	return dev->config.completion == tblk_completion::timer || dev->config.completion == tblk_completion::remote;
}

bool stalls_locked(struct tblk_device *dev, struct request *rq)
{
	return dev->stall_armed && dev->stall_sector >= blk_rq_pos(rq) &&
	       dev->stall_sector < blk_rq_pos(rq) + blk_rq_sectors(rq);
}

// On a request this device left stalled.
enum blk_eh_timer_return tblk_timed_out_locked(struct tblk_device *dev, struct request *rq)
{
	lockdep_assert_held(&dev->lock);
	dev->timeouts++;
	enum blk_eh_timer_return answer = dev->timeout_answer;
	switch (answer) {
	case BLK_EH_HANDLED:
		list_del_init(&rq->queuelist);
		rq->errors = -ETIMEDOUT;
		break;
	case BLK_EH_RESET_TIMER:
		dev->timeout_answer = BLK_EH_HANDLED;
		break;
	default:
		break;
	}
	return answer;
}

// Request-based devices: called with the queue lock (dev->lock) held.
enum blk_eh_timer_return tblk_timed_out(struct request *rq)
{
	return tblk_timed_out_locked(dev_of(rq->q), rq);
}

// ---- Multi-queue ----

enum blk_eh_timer_return tblk_mq_timed_out(struct request *rq)
{
	struct tblk_device *dev = dev_of(rq->q);
	SpinLockIrqSaveGuard guard(dev->lock);
	return tblk_timed_out_locked(dev, rq);
}

void tblk_mq_complete(struct request *rq)
{
	note_done_cpu(dev_of(rq->q), rq->mq_ctx->cpu);
	blk_mq_end_io(rq, rq->errors);
}

enum class mq_action { busy, requeue, stall, complete };

// What the device does with a request, decided under its lock; the data
// of a completed request is copied here too.
mq_action tblk_mq_take_locked(struct tblk_device *dev, struct blk_mq_hw_ctx *hctx, struct request *rq)
{
	lockdep_assert_held(&dev->lock);
	if (dev->busy_next) {
		dev->busy_next--;
		dev->busy_answers++;
		return mq_action::busy;
	}
	if (dev->requeue_next) {
		dev->requeue_next--;
		dev->requeues++;
		return mq_action::requeue;
	}
	if (stalls_locked(dev, rq)) {
		list_add_tail(&rq->queuelist, &dev->stalled);
		return mq_action::stall;
	}
	if (blk_rq_is_fs(rq)) {
		rq->errors = tblk_do_request_locked(dev, rq, hctx->queue_num);
	} else {
		log_cmd_locked(dev, rq->cmd_flags & REQ_WRITE, blk_rq_pos(rq), 0, hctx->queue_num);
		rq->errors = -EIO;
	}
	return mq_action::complete;
}

int tblk_queue_rq(struct blk_mq_hw_ctx *hctx, struct request *rq)
{
	struct tblk_device *dev = dev_of(hctx->queue);
	mq_action action;
	{
		SpinLockIrqSaveGuard guard(dev->lock);
		action = tblk_mq_take_locked(dev, hctx, rq);
	}
	switch (action) {
	case mq_action::busy:
		// Like hardware whose queue is full: stop, and restart once
		// there is room again.
		blk_mq_stop_hw_queue(hctx);
		blk_mq_delay_queue(hctx, 1);
		return BLK_MQ_RQ_QUEUE_BUSY;
	case mq_action::requeue:
		blk_mq_requeue_request(rq);
		blk_mq_kick_requeue_list(hctx->queue);
		break;
	case mq_action::stall:
		break;
	case mq_action::complete:
		if (defers(dev))
			defer_completion(dev, rq);
		else
			blk_mq_complete_request(rq);
		break;
	}
	return BLK_MQ_RQ_QUEUE_OK;
}

struct blk_mq_ops tblk_mq_ops = {
	.queue_rq = tblk_queue_rq,
	.map_queue = blk_mq_map_queue,
	.timeout = tblk_mq_timed_out,
	.complete = tblk_mq_complete,
	.init_hctx = nullptr,
	.exit_hctx = nullptr,
	.init_request = nullptr,
	.exit_request = nullptr,
};

struct request_queue *tblk_init_mq_queue(struct tblk_device *dev, const struct tblk_config *config)
{
	if (config->share_tags_with) {
		dev->set = config->share_tags_with->set;
		if (!dev->set)
			return nullptr;
	} else {
		dev->set = &dev->tag_set;
		dev->tag_set.ops = &tblk_mq_ops;
		dev->tag_set.nr_hw_queues = config->nr_hw_queues ? config->nr_hw_queues : 1;
		dev->tag_set.queue_depth = config->queue_depth ? config->queue_depth : 64;
		dev->tag_set.reserved_tags = config->reserved_tags;
		dev->tag_set.numa_node = -1;
		dev->tag_set.flags = BLK_MQ_F_SHOULD_MERGE;
		dev->tag_set.driver_data = dev;
		if (blk_mq_alloc_tag_set(&dev->tag_set)) {
			dev->set = nullptr;
			return nullptr;
		}
	}
	struct request_queue *q = blk_mq_init_queue(dev->set);
	if (IS_ERR(q)) {
		if (dev->set == &dev->tag_set)
			blk_mq_free_tag_set(&dev->tag_set);
		dev->set = nullptr;
		return nullptr;
	}
	return q;
}

// Called with the queue lock (dev->lock) held.
void tblk_request_fn(struct request_queue *q)
{
	struct tblk_device *dev = dev_of(q);
	while (struct request *rq = blk_fetch_request(q)) {
		if (stalls_locked(dev, rq)) {
			list_add_tail(&rq->queuelist, &dev->stalled);
			continue;
		}
		int err = blk_rq_is_fs(rq) ? tblk_do_request_locked(dev, rq) : -EIO;
		if (dev->config.completion != tblk_completion::inline_) {
			rq->errors = err;
			if (defers(dev))
				defer_completion(dev, rq);
			else
				blk_complete_request(rq);
		} else {
			__blk_end_request_all(rq, err);
		}
	}
}

// A one-page transfer without a bio, logged like any command.
int tblk_rw_page(struct block_device *bdev, sector_t sector, struct page *page, int rw)
{
	auto *dev = static_cast<struct tblk_device *>(bdev->bd_disk->private_data);
	bool write = rw & REQ_WRITE;
	int err;
	{
		SpinLockIrqSaveGuard guard(dev->lock);
		log_cmd_locked(dev, static_cast<u64>(rw) & (REQ_WRITE | REQ_FLUSH | REQ_FUA), sector, PAGE_SIZE);
		err = copy_segment_locked(dev, sector, {page, static_cast<unsigned int>(PAGE_SIZE), 0}, write);
	}
	page_endio(page, write ? WRITE : READ, err);
	return err;
}

const struct block_device_operations tblk_fops = {};
const struct block_device_operations tblk_rw_page_fops = {.rw_page = tblk_rw_page};

int alloc_index()
{
	MutexGuard guard(tblk_index_lock);
	for (int i = 0; i < static_cast<int>(sizeof(tblk_used) * 8); i++) {
		if (!(tblk_used & (1UL << i))) {
			tblk_used |= 1UL << i;
			return i;
		}
	}
	return -ENOSPC;
}

void free_index(int i)
{
	MutexGuard guard(tblk_index_lock);
	tblk_used &= ~(1UL << i);
}

void free_pages_of(struct tblk_device *dev)
{
	if (!dev->pages)
		return;
	for (unsigned long i = 0; i < dev->nr_pages; i++)
		if (dev->pages[i])
			__free_page(dev->pages[i]);
	vfree(dev->pages);
}

} // namespace

extern "C" {

struct tblk_device *tblk_create(const struct tblk_config *config)
{
	auto *dev = static_cast<struct tblk_device *>(kzalloc(sizeof(struct tblk_device), GFP_KERNEL));
	if (!dev)
		return nullptr;
	dev->config = *config;
	spin_lock_init(&dev->lock);
	INIT_LIST_HEAD(&dev->stalled);
	spin_lock_init(&dev->deferred_lock);
	INIT_LIST_HEAD(&dev->deferred);
	setup_timer(&dev->complete_timer, complete_deferred_timer, reinterpret_cast<unsigned long>(dev));
	dev->index = alloc_index();
	if (dev->index < 0) {
		kfree(dev);
		return nullptr;
	}
	dev->nr_pages = static_cast<unsigned long>((config->capacity_sectors * 512 + PAGE_SIZE - 1) / PAGE_SIZE);
	dev->pages = static_cast<struct page **>(vzalloc(max(dev->nr_pages, 1UL) * sizeof(struct page *)));
	if (!dev->pages)
		goto fail;

	if (config->personality == tblk_personality::request_based) {
		dev->q = blk_init_queue(tblk_request_fn, &dev->lock);
	} else if (config->personality == tblk_personality::multi_queue) {
		dev->q = tblk_init_mq_queue(dev, config);
	} else {
		dev->q = blk_alloc_queue(GFP_KERNEL);
		if (dev->q)
			blk_queue_make_request(dev->q, tblk_make_request);
	}
	if (!dev->q)
		goto fail;
	dev->q->queuedata = dev;
	if (!dev->q->mq_ops) {
		blk_queue_softirq_done(dev->q, tblk_softirq_done);
		blk_queue_rq_timed_out(dev->q, tblk_timed_out);
	}
	blk_queue_rq_timeout(dev->q, 5);
	if (config->logical_block_size)
		blk_queue_logical_block_size(dev->q, config->logical_block_size);
	if (config->physical_block_size)
		blk_queue_physical_block_size(dev->q, config->physical_block_size);
	blk_queue_max_hw_sectors(dev->q, config->max_hw_sectors ? config->max_hw_sectors : 1024);
	if (config->max_segments)
		blk_queue_max_segments(dev->q, config->max_segments);
	blk_queue_flush(dev->q, config->flush_flags);
	queue_flag_set_unlocked(QUEUE_FLAG_NONROT, dev->q);
	if (config->elevator && config->personality == tblk_personality::request_based &&
	    elevator_change(dev->q, config->elevator))
		goto fail;

	dev->disk = alloc_disk(1);
	if (!dev->disk)
		goto fail;
	dev->disk->major = tblk_major;
	dev->disk->first_minor = dev->index;
	dev->disk->fops = config->rw_page ? &tblk_rw_page_fops : &tblk_fops;
	dev->disk->private_data = dev;
	dev->disk->queue = dev->q;
	snprintf(dev->disk->disk_name, DISK_NAME_LEN, "tblk%d", dev->index);
	set_capacity(dev->disk, config->capacity_sectors);
	add_disk(dev->disk);
	// Without debugfs the log is still read through tblk_read_log.
	if (tblk_debugfs_dir)
		dev->log_file = debugfs_create_file(dev->disk->disk_name, 0400, tblk_debugfs_dir, dev, &log_fops);
	return dev;
fail:
	if (dev->q)
		blk_cleanup_queue(dev->q);
	if (dev->set == &dev->tag_set)
		blk_mq_free_tag_set(&dev->tag_set);
	free_pages_of(dev);
	free_index(dev->index);
	kfree(dev);
	return nullptr;
}
EXPORT_SYMBOL(tblk_create);

void tblk_destroy(struct tblk_device *dev)
{
	debugfs_remove(dev->log_file);
	del_gendisk(dev->disk);
	blk_cleanup_queue(dev->q);
	// The queue is drained: no deferred completion is left to run.
	del_timer_sync(&dev->complete_timer);
	put_disk(dev->disk);
	if (dev->set == &dev->tag_set)
		blk_mq_free_tag_set(&dev->tag_set);
	free_pages_of(dev);
	free_index(dev->index);
	kfree(dev);
}
EXPORT_SYMBOL(tblk_destroy);

unsigned int tblk_read_log(struct tblk_device *dev, unsigned int from, struct tblk_cmd *out, unsigned int max)
{
	SpinLockIrqSaveGuard guard(dev->lock);
	unsigned int n = 0;
	if (dev->log_count > TBLK_LOG_SIZE && from < dev->log_count - TBLK_LOG_SIZE)
		from = dev->log_count - TBLK_LOG_SIZE;
	for (unsigned int i = from; i < dev->log_count && n < max; i++)
		out[n++] = dev->log[i % TBLK_LOG_SIZE];
	return n;
}
EXPORT_SYMBOL(tblk_read_log);

void tblk_fail_sector(struct tblk_device *dev, sector_t sector, bool armed)
{
	SpinLockIrqSaveGuard guard(dev->lock);
	dev->fail_sector = sector;
	dev->fail_armed = armed;
}
EXPORT_SYMBOL(tblk_fail_sector);

void tblk_stall_sector(struct tblk_device *dev, sector_t sector, bool armed, enum blk_eh_timer_return answer)
{
	SpinLockIrqSaveGuard guard(dev->lock);
	dev->stall_sector = sector;
	dev->stall_armed = armed;
	dev->timeout_answer = answer;
}
EXPORT_SYMBOL(tblk_stall_sector);

unsigned int tblk_release_stalled(struct tblk_device *dev)
{
	if (dev->q->mq_ops) {
		// Multi-queue requests end outside the device lock.
		LIST_HEAD(stalled);
		{
			SpinLockIrqSaveGuard guard(dev->lock);
			list_splice_init(&dev->stalled, &stalled);
		}
		unsigned int n = 0;
		while (!list_empty(&stalled)) {
			struct request *rq = list_first_entry(&stalled, struct request, queuelist);
			list_del_init(&rq->queuelist);
			blk_mq_end_io(rq, -EIO);
			n++;
		}
		return n;
	}
	SpinLockIrqSaveGuard guard(dev->lock);
	unsigned int n = 0;
	while (!list_empty(&dev->stalled)) {
		struct request *rq = list_first_entry(&dev->stalled, struct request, queuelist);
		list_del_init(&rq->queuelist);
		__blk_end_request_all(rq, -EIO);
		n++;
	}
	return n;
}
EXPORT_SYMBOL(tblk_release_stalled);

void tblk_answer_busy(struct tblk_device *dev, unsigned int n)
{
	SpinLockIrqSaveGuard guard(dev->lock);
	dev->busy_next = n;
}
EXPORT_SYMBOL(tblk_answer_busy);

void tblk_requeue_next(struct tblk_device *dev, unsigned int n)
{
	SpinLockIrqSaveGuard guard(dev->lock);
	dev->requeue_next = n;
}
EXPORT_SYMBOL(tblk_requeue_next);

} // extern "C"

static int __init tblk_init(void)
{
	tblk_major = register_blkdev(0, "tblk");
	if (tblk_major < 0)
		return tblk_major;
	tblk_debugfs_dir = debugfs_create_dir("tblk", nullptr);
	struct tblk_config config = {
		.personality = tblk_request_based ? tblk_personality::request_based : tblk_personality::bio_based,
		.completion = tblk_completion::softirq,
		.capacity_sectors = static_cast<u64>(tblk_size_kb) * 2,
		.logical_block_size = 512,
		.physical_block_size = 512,
		.max_hw_sectors = 0,
		.max_segments = 0,
		.flush_flags = static_cast<unsigned int>(REQ_FLUSH | REQ_FUA),
		.elevator = nullptr,
	};
	if (!tblk_create(&config))
		printk(KERN_ERR "tblk: cannot create tblk0\n");
	return 0;
}
// After the schedulers (device level, registered earlier in link order).
late_initcall(tblk_init);
