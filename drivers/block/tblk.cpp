// tblk: a RAM block device for testing and running the block layer (see
// include/varno/tblk.h). Not a model of any hardware. Built into the
// image as "tblk", and from the same source as the loadable module
// "tblkm": the image's copy always registers, so the module takes a name of
// its own (its disks are tblkm0, ..., its debugfs directory "tblkm") and
// keeps its entry points to itself rather than export them a second time.
#include <varno/tblk.h>
#include <varno/tblk_scsi.h>
#include <uapi/varno/sg.h>

#include <uapi/varno/hdreg.h>

#include <varno/bio.h>
#include <varno/blk_scsi.h>
#include <varno/bsg.h>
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
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/pagemap.h>
#include <varno/cpumask.h>
#include <varno/smp.h>
#include <varno/timer.h>
#include <varno/jiffies.h>
#include <varno/printk.h>
#include <varno/parser.h>
#include <varno/kstrtox.h>
#include <varno/uaccess.h>
#include <varno/fs.h>
#include <varno/libfs.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/sprintf.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

#ifdef MODULE
#define TBLK_EXPORT(sym) static_assert(true)
#else
#define TBLK_EXPORT(sym) EXPORT_SYMBOL(sym)
#endif

namespace {

// Names the block major, the debugfs directory and the disks.
constexpr char tblk_name[] = KBUILD_MODNAME;
constexpr size_t tblk_name_len = sizeof(tblk_name) - 1;

int tblk_major;
constinit DEFINE_MUTEX(tblk_index_lock); // tblk_used, tblk_devices, each device's held tags
constinit unsigned long tblk_used;	  // bit per index in use
constexpr int TBLK_MAX_DEVICES = static_cast<int>(sizeof(tblk_used) * 8);
// The devices by index, for the control file; a device leaves before it
// is torn down.
struct tblk_device *tblk_devices[TBLK_MAX_DEVICES];

// Module parameters of the device made at start-up.
unsigned long tblk_size_kb = 16384;
unsigned int tblk_request_based = 1;
module_param(tblk_size_kb, ulong, 0444);
module_param(tblk_request_based, uint, 0444);
// Devices made at start-up and through the control file have room for
// partitions.
unsigned int tblk_minors = 16;
module_param(tblk_minors, uint, 0444);
// The first device starts read-only; it serves discard (zeroing, secure
// too) over up to tblk_discard_sectors a command (0: no discard).
unsigned int tblk_ro;
unsigned int tblk_discard_sectors = 65536;
module_param(tblk_ro, uint, 0444);
module_param(tblk_discard_sectors, uint, 0444);
// The first device's medium: physical memory from this address on ("448M",
// "0x1c000000"), RAM the boot options left out of the kernel's map, in
// place of pages of the allocator (null: pages).
char *tblk_phys_addr;
module_param(tblk_phys_addr, charp, 0444);

// debugfs's "tblk" directory: the control file and one command-log file
// per device.
struct dentry *tblk_debugfs_dir;
struct dentry *tblk_control_file;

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
		const char *op = (c.flags & REQ_FLUSH) && !c.bytes ? "flush"
				 : (c.flags & REQ_DISCARD)	 ? ((c.flags & REQ_SECURE) ? "secure_discard" : "discard")
				 : (c.flags & REQ_WRITE_SAME)	 ? "write_same"
				 : (c.flags & REQ_WRITE)	 ? "write"
								 : "read";
		seq_printf(m, "%s %llu %u 0x%llx %u\n", op, static_cast<unsigned long long>(c.sector), c.bytes,
			   static_cast<unsigned long long>(c.flags), c.hw_queue);
	}
	return 0;
}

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

// Writes n bytes at off of the page in *slot, one of dev's, making the
// page first (a copy of `seed` when there is one, else zeroes). Under
// dev->lock, hence the atomic allocation.
int store_locked(struct tblk_device *dev, struct page **slot, struct page *seed, unsigned int off, const char *src,
		 unsigned int n, unsigned long *made)
{
	lockdep_assert_held(&dev->lock);
	if (!*slot) {
		struct page *p = alloc_page(static_cast<gfp_t>(GFP_ATOMIC) | GFP_ZERO);
		if (!p)
			return -ENOMEM;
		if (seed)
			memcpy(page_address(p), page_address(seed), PAGE_SIZE);
		*slot = p;
		if (made)
			(*made)++;
	}
	memcpy(static_cast<char *>(page_address(*slot)) + off, src, n);
	return 0;
}

// The volatile cache reaches the medium: each cached page replaces the
// medium's copy.
void flush_cache_locked(struct tblk_device *dev)
{
	lockdep_assert_held(&dev->lock);
	if (!dev->cache || !dev->cached)
		return;
	for (unsigned long i = 0; i < dev->nr_pages; i++) {
		if (!dev->cache[i])
			continue;
		if (dev->pages[i])
			__free_page(dev->pages[i]);
		dev->pages[i] = dev->cache[i];
		dev->cache[i] = nullptr;
	}
	dev->cached = 0;
}

// Copies one segment to or from the device; the device checks every
// sector against its capacity itself. With a volatile cache a write goes
// to the cache, or with FUA to the medium (and to a cached copy, which
// must not hide it); a read sees the cache first.
int copy_segment_locked(struct tblk_device *dev, sector_t sector, struct bio_vec bv, bool write, bool fua = false)
{
	lockdep_assert_held(&dev->lock);
	u64 end = sector + (bv.bv_len >> 9);
	if (end < sector || end > dev->config.capacity_sectors)
		return -EIO;
	if (dev->fail_armed && dev->fail_sector >= sector && dev->fail_sector < end)
		return -EIO;
	if (dev->config.bounce_pfn && page_to_pfn(bv.bv_page) > dev->config.bounce_pfn)
		return -EIO; // beyond the device's reach: the queue should have bounced it
	char *buf = static_cast<char *>(page_address(bv.bv_page)) + bv.bv_offset;
	if (dev->phys) {
		char *medium = dev->phys + (static_cast<u64>(sector) << 9);
		if (write)
			memcpy(medium, buf, bv.bv_len);
		else
			memcpy(buf, medium, bv.bv_len);
		return 0;
	}
	unsigned int done = 0;
	while (done < bv.bv_len) {
		u64 byte = (static_cast<u64>(sector) << 9) + done;
		unsigned long idx = static_cast<unsigned long>(byte >> PAGE_SHIFT);
		unsigned int off = static_cast<unsigned int>(byte & (PAGE_SIZE - 1));
		unsigned int n = min(bv.bv_len - done, static_cast<unsigned int>(PAGE_SIZE) - off);
		struct page *cached = dev->cache ? dev->cache[idx] : nullptr;
		if (write) {
			bool to_cache = dev->cache && !fua;
			if (to_cache || cached) {
				int err = store_locked(dev, &dev->cache[idx], dev->pages[idx], off, buf + done, n, &dev->cached);
				if (err)
					return err;
			}
			if (!to_cache) {
				int err = store_locked(dev, &dev->pages[idx], nullptr, off, buf + done, n, nullptr);
				if (err)
					return err;
			}
		} else if (struct page *p = cached ? cached : dev->pages[idx]) {
			memcpy(buf + done, static_cast<char *>(page_address(p)) + off, n);
		} else {
			memset(buf + done, 0, n);
		}
		done += n;
	}
	return 0;
}

// Discard, secure discard and write-same, served on the RAM. Discarded
// whole pages are freed (and read as zeroes), partial ones cleared, when
// the device promises zeroes or the discard is secure; a plain discard
// on a device that promises nothing keeps the data. Write-same copies its
// one logical block over the range.
int discard_locked(struct tblk_device *dev, sector_t sector, unsigned int bytes, bool erase)
{
	lockdep_assert_held(&dev->lock);
	u64 end = sector + (bytes >> 9);
	if (end < sector || end > dev->config.capacity_sectors)
		return -EIO;
	if (dev->fail_armed && dev->fail_sector >= sector && dev->fail_sector < end)
		return -EIO;
	if (!erase)
		return 0;
	if (dev->phys) {
		memset(dev->phys + (static_cast<u64>(sector) << 9), 0, bytes);
		return 0;
	}
	unsigned int done = 0;
	while (done < bytes) {
		u64 byte = (static_cast<u64>(sector) << 9) + done;
		unsigned long idx = static_cast<unsigned long>(byte >> PAGE_SHIFT);
		unsigned int off = static_cast<unsigned int>(byte & (PAGE_SIZE - 1));
		unsigned int n = min(bytes - done, static_cast<unsigned int>(PAGE_SIZE) - off);
		struct page **slots[] = {&dev->pages[idx], dev->cache ? &dev->cache[idx] : nullptr};
		for (struct page **slot : slots) {
			if (!slot || !*slot)
				continue;
			if (n == PAGE_SIZE) {
				__free_page(*slot);
				*slot = nullptr;
				if (slot != &dev->pages[idx])
					dev->cached--;
			} else {
				memset(static_cast<char *>(page_address(*slot)) + off, 0, n);
			}
		}
		done += n;
	}
	return 0;
}

int write_same_locked(struct tblk_device *dev, sector_t sector, unsigned int bytes, struct bio_vec bv, bool fua)
{
	lockdep_assert_held(&dev->lock);
	if (!bv.bv_len || bytes % bv.bv_len)
		return -EIO;
	for (unsigned int done = 0; done < bytes; done += bv.bv_len) {
		int err = copy_segment_locked(dev, sector + (done >> 9), bv, true, fua);
		if (err)
			return err;
	}
	return 0;
}

// A command without a walk of data segments: 1 when `flags` names none.
int special_locked(struct tblk_device *dev, u64 flags, sector_t sector, unsigned int bytes, struct bio *bio)
{
	int err;
	if (flags & REQ_DISCARD)
		err = discard_locked(dev, sector, bytes, (flags & REQ_SECURE) || dev->config.discard_zeroes_data);
	else if (flags & REQ_WRITE_SAME)
		err = write_same_locked(dev, sector, bytes, bio->bi_io_vec[0], flags & REQ_FUA);
	else
		return 1;
	// The stored tuples follow the data the command left behind.
	for (struct bio *b = bio; !err && b; b = b->bi_next)
		err = tblk_integrity_transfer_locked(dev, b, true);
	return err;
}

constexpr u64 TBLK_LOGGED_FLAGS = REQ_WRITE | REQ_FLUSH | REQ_FUA | REQ_DISCARD | REQ_SECURE | REQ_WRITE_SAME;

// The disk's geometry as a partitioning tool expects it: fixed heads and
// sectors per track, the cylinders that fit (at most 65535).
int tblk_getgeo(struct block_device *bdev, struct hd_geometry *geo)
{
	const u64 per_cylinder = 64 * 32;
	const u64 cylinders = get_capacity(bdev->bd_disk) / per_cylinder;
	geo->heads = 64;
	geo->sectors = 32;
	geo->cylinders = static_cast<unsigned short>(cylinders > 0xFFFF ? 0xFFFF : cylinders);
	return 0;
}

struct tblk_device *dev_of(struct request_queue *q) { return static_cast<struct tblk_device *>(q->queuedata); }

// ---- SCSI commands (the responder is tblk_scsi.cpp) ----

// Bytes at any position: whole sectors directly, a partial sector
// through a copy of it.
int scsi_rw_locked(void *ctx, u64 pos, struct page *page, unsigned int offset, unsigned int len, bool write)
{
	auto *dev = static_cast<struct tblk_device *>(ctx);
	char *buf = static_cast<char *>(page_address(page)) + offset;
	while (len) {
		unsigned int off = static_cast<unsigned int>(pos & 511);
		sector_t sector = pos >> 9;
		unsigned int n;
		int err;
		if (!off && len >= 512) {
			n = len & ~511U;
			err = copy_segment_locked(dev, sector, {page, n, offset}, write);
		} else {
			n = min(len, 512 - off);
			struct page *tmp = alloc_page(GFP_ATOMIC);
			if (!tmp)
				return -ENOMEM;
			char *t = static_cast<char *>(page_address(tmp));
			err = copy_segment_locked(dev, sector, {tmp, 512, 0}, false);
			if (!err && write) {
				memcpy(t + off, buf, n);
				err = copy_segment_locked(dev, sector, {tmp, 512, 0}, true);
			} else if (!err) {
				memcpy(buf, t + off, n);
			}
			__free_page(tmp);
		}
		if (err)
			return err;
		pos += n;
		buf += n;
		offset += n;
		len -= n;
	}
	return 0;
}

void scsi_flush_locked(void *ctx) { flush_cache_locked(static_cast<struct tblk_device *>(ctx)); }

// A request that is not a file-system one: a SCSI command runs through
// the responder; anything else fails.
int tblk_pc_request_locked(struct tblk_device *dev, struct request *rq, unsigned int hw_queue = 0)
{
	lockdep_assert_held(&dev->lock);
	log_cmd_locked(dev, rq->cmd_flags & REQ_WRITE, blk_rq_pos(rq), blk_rq_bytes(rq), hw_queue);
	if (rq->cmd_type != REQ_TYPE_BLOCK_PC) {
		rq->errors = -EIO;
		return -EIO;
	}
	const struct tblk_scsi_target target = {
		.capacity_sectors = get_capacity(dev->disk),
		.logical_block_size = queue_logical_block_size(dev->q),
		.read_only = dev->disk->part0.policy != 0,
		.write_cache = dev->cache != nullptr,
		.ctx = dev,
		.rw = scsi_rw_locked,
		.flush = scsi_flush_locked,
	};
	int ret = tblk_scsi_execute(rq, &target);
	if (rq->errors == TBLK_STATUS_CHECK_CONDITION) {
		dev->check_conditions++;
		if (rq->sense)
			dev->sense_given++;
	}
	return ret;
}

// The error a request ends with: a command's status is reported in the
// request itself.
int end_error(const struct request *rq)
{
	if (blk_rq_is_fs(rq) || rq->errors <= 0)
		return rq->errors;
	return -EIO;
}

// SCSI pass-through, as a SCSI disk offers it; other commands are left to
// the block layer.
int tblk_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case sg_cmd::get_version:
	case sg_cmd::get_idlun:
	case sg_cmd::get_bus_number:
	case sg_cmd::set_timeout:
	case sg_cmd::get_timeout:
	case sg_cmd::get_reserved_size:
	case sg_cmd::set_reserved_size:
	case sg_cmd::emulated_host:
	case sg_cmd::io:
	case sg_cmd::send_command:
	case sg_cmd::cd_packet_command:
		break;
	default:
		return -ENOTTY;
	}
	struct request_queue *q = bdev->bd_disk->queue;
	if (!q->request_fn && !q->mq_ops)
		return -ENOTTY; // bio-based: no commands
	return scsi_cmd_blk_ioctl(bdev, mode, cmd, reinterpret_cast<void __user *>(arg));
}

// ---- Bio-based ----

void tblk_make_request(struct request_queue *q, struct bio *bio)
{
	struct tblk_device *dev = dev_of(q);
	bool write = bio_data_dir(bio) == WRITE;
	int err = 0;
	blk_queue_bounce(q, &bio);
	{
		SpinLockIrqSaveGuard guard(dev->lock);
		log_cmd_locked(dev, bio->bi_rw & TBLK_LOGGED_FLAGS, bio->bi_iter.bi_sector, bio->bi_iter.bi_size);
		// A flush empties the cache before the data, as the flag asks.
		if (bio->bi_rw & REQ_FLUSH)
			flush_cache_locked(dev);
		bool fua = bio->bi_rw & REQ_FUA;
		sector_t sector = bio->bi_iter.bi_sector;
		struct bio_vec bv;
		struct bvec_iter iter;
		err = special_locked(dev, bio->bi_rw, sector, bio->bi_iter.bi_size, bio);
		if (err != 1)
			goto done;
		err = 0;
		bio_for_each_segment(bv, bio, iter) {
			err = copy_segment_locked(dev, sector, bv, write, fua);
			if (err)
				break;
			sector += bv.bv_len >> 9;
		}
		if (!err)
			err = tblk_integrity_transfer_locked(dev, bio, write);
	}
done:
	bio_endio(bio, err);
}

// ---- Request-based ----

int tblk_do_request_locked(struct tblk_device *dev, struct request *rq, unsigned int hw_queue = 0)
{
	lockdep_assert_held(&dev->lock);
	log_cmd_locked(dev, rq->cmd_flags & TBLK_LOGGED_FLAGS, blk_rq_pos(rq), blk_rq_bytes(rq), hw_queue);
	if (rq->cmd_flags & REQ_FLUSH)
		flush_cache_locked(dev);
	if (!blk_rq_bytes(rq))
		return 0;
	int special = special_locked(dev, rq->cmd_flags, blk_rq_pos(rq), blk_rq_bytes(rq), rq->bio);
	if (special != 1)
		return special;
	bool write = rq_data_dir(rq) == WRITE;
	bool fua = rq->cmd_flags & REQ_FUA;
	sector_t sector = blk_rq_pos(rq);
	struct req_iterator iter;
	struct bio_vec bv;
	rq_for_each_segment(bv, rq, iter) {
		int err = copy_segment_locked(dev, sector, bv, write, fua);
		if (err)
			return err;
		sector += bv.bv_len >> 9;
	}
	struct bio *bio;
	__rq_for_each_bio(bio, rq) {
		int err = tblk_integrity_transfer_locked(dev, bio, write);
		if (err)
			return err;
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

// The size of the next piece of a request to end: the device's partial
// step, or all that is left. Counts the piece.
unsigned int next_piece(struct tblk_device *dev, struct request *rq)
{
	unsigned int step = __atomic_load_n(&dev->partial_bytes, __ATOMIC_RELAXED);
	__atomic_add_fetch(&dev->partial_steps, 1, __ATOMIC_RELAXED);
	return step ? step : blk_rq_bytes(rq);
}

// Counts a piece after which the request was still pending.
void note_pending(struct tblk_device *dev) { __atomic_add_fetch(&dev->partial_left, 1, __ATOMIC_RELAXED); }

void tblk_softirq_done(struct request *rq)
{
	struct request_queue *q = rq->q;
	struct tblk_device *dev = dev_of(q);
	note_done_cpu(dev, rq->cpu);
	int err = end_error(rq);
	while (blk_end_request(rq, err, next_piece(dev, rq)))
		note_pending(dev);
	// A tag came free: requests may be waiting for one.
	if (blk_queue_tagged(q))
		blk_run_queue_async(q);
}

// Ends a request from the dispatch, with the queue lock held.
void end_request_locked(struct tblk_device *dev, struct request *rq, int err)
{
	lockdep_assert_held(&dev->lock);
	while (__blk_end_request(rq, err, next_piece(dev, rq)))
		note_pending(dev);
}

// A request's time-out. Only a stalled request is meant to time out; one
// whose deferred completion runs late on a loaded machine gets its timer
// again (tblk_timed_out_locked), but a completion that arrives while the
// time-out path holds the request is dropped by the core, so the time-out
// of a device that stalls nothing stays far beyond any completion's delay.
constexpr unsigned int TBLK_TIMEOUT = 30 * HZ;
// Once a stall is armed: a stalled request times out within a test.
constexpr unsigned int TBLK_STALL_TIMEOUT = 5;

// The ticks a request of the device takes; 0 when the timer ends all
// that wait at once.
unsigned int service_ticks(const struct tblk_device *dev)
{
	if (dev->config.completion != tblk_completion::timer)
		return 0;
	return __atomic_load_n(&dev->service_ticks, __ATOMIC_RELAXED);
}

// Ends the deferred requests; from the timer or on the other processor.
// A device with a service time ends only the first and times the next.
void complete_deferred(struct tblk_device *dev)
{
	LIST_HEAD(done);
	{
		SpinLockIrqSaveGuard guard(dev->deferred_lock);
		if (unsigned int ticks = service_ticks(dev)) {
			if (!list_empty(&dev->deferred))
				list_move_tail(dev->deferred.next, &done);
			if (!list_empty(&dev->deferred))
				mod_timer(&dev->complete_timer, jiffies + ticks);
		} else {
			list_splice_init(&dev->deferred, &done);
		}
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
		unsigned int ticks = service_ticks(dev);
		mod_timer(&dev->complete_timer, jiffies + (ticks ? ticks : 1));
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
	lockdep_assert_held(&dev->lock);
	return dev->stall_armed && dev->stall_sector >= blk_rq_pos(rq) &&
	       dev->stall_sector < blk_rq_pos(rq) + blk_rq_sectors(rq);
}

bool held_stalled_locked(struct tblk_device *dev, struct request *rq)
{
	lockdep_assert_held(&dev->lock);
	struct request *t;
	list_for_each_entry(t, &dev->stalled, queuelist) if (t == rq) return true;
	return false;
}

// On a timed-out request. Only a stalled one gets the answer the test set:
// any other is still on its way to completion (a deferred completion that
// a loaded machine runs late), so its timer starts again. Leaving such a
// request to the driver would lose it, since its completion then comes to
// a request the core holds as completed already.
enum blk_eh_timer_return tblk_timed_out_locked(struct tblk_device *dev, struct request *rq)
{
	lockdep_assert_held(&dev->lock);
	if (!held_stalled_locked(dev, rq))
		return BLK_EH_RESET_TIMER;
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
	struct tblk_device *dev = dev_of(rq->q);
	note_done_cpu(dev, rq->mq_ctx->cpu);
	int err = end_error(rq);
	while (blk_update_request(rq, err, next_piece(dev, rq)))
		note_pending(dev);
	__blk_mq_end_io(rq, err);
}

// ---- Polled completion ----
//
// A polled device raises no completion of its own: done requests wait on
// `polled` until the poll function ends them, at most its budget a call.

// Claims and schedules the poll unless it is scheduled already.
void kick_poll(struct tblk_device *dev)
{
	if (blk_iopoll_claim(&dev->iopoll))
		blk_iopoll_sched(&dev->iopoll);
}

void leave_for_poll(struct tblk_device *dev, struct request *rq)
{
	{
		SpinLockIrqSaveGuard guard(dev->deferred_lock);
		list_add_tail(&rq->queuelist, &dev->polled);
	}
	kick_poll(dev);
}

int tblk_poll(struct blk_iopoll *iop, int budget)
{
	auto *dev = container_of(iop, struct tblk_device, iopoll);
	__atomic_add_fetch(&dev->poll_calls, 1, __ATOMIC_RELAXED);
	int done = 0;
	while (done < budget) {
		struct request *rq;
		{
			SpinLockIrqSaveGuard guard(dev->deferred_lock);
			if (list_empty(&dev->polled))
				break;
			rq = list_first_entry(&dev->polled, struct request, queuelist);
			list_del_init(&rq->queuelist);
		}
		__atomic_add_fetch(&dev->polled_done, 1, __ATOMIC_RELAXED);
		blk_mq_complete_request(rq);
		done++;
	}
	if (done < budget) {
		// Out of work: give the poll up, and take it again if a request
		// arrived after the list was seen empty (its kick found the poll
		// still ours).
		blk_iopoll_complete(iop);
		bool more;
		{
			SpinLockIrqSaveGuard guard(dev->deferred_lock);
			more = !list_empty(&dev->polled);
		}
		if (more)
			kick_poll(dev);
	}
	return done;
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
		tblk_pc_request_locked(dev, rq, hctx->queue_num);
	}
	return mq_action::complete;
}

int tblk_queue_rq(struct blk_mq_hw_ctx *hctx, struct request *rq)
{
	struct tblk_device *dev = dev_of(hctx->queue);
	mq_action action;
	{
		SpinLockIrqSaveGuard guard(dev->lock);
		if (rq->nr_phys_segments > dev->mq_segments_max)
			dev->mq_segments_max = rq->nr_phys_segments;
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
		if (dev->config.poll)
			leave_for_poll(dev, rq);
		else if (defers(dev))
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

// The next request to carry out, started; with a legacy tag map, only
// while a tag is free (the request otherwise stays queued until one is
// given back).
struct request *next_request_locked(struct tblk_device *dev, struct request_queue *q)
{
	if (!blk_queue_tagged(q))
		return blk_fetch_request(q);
	struct request *rq = blk_peek_request(q);
	if (!rq || blk_queue_start_tag(q, rq))
		return nullptr;
	dev->top_tag = max(dev->top_tag, rq->tag);
	unsigned int busy = 0;
	struct request *t;
	list_for_each_entry(t, &q->tag_busy_list, queuelist) busy++;
	dev->most_tags_busy = max(dev->most_tags_busy, busy);
	// Off the busy list while the device holds it (stalled and deferred
	// requests are kept on lists of their own); the tag stays.
	list_del_init(&rq->queuelist);
	return rq;
}

// Called with the queue lock (dev->lock) held.
void tblk_request_fn(struct request_queue *q)
{
	struct tblk_device *dev = dev_of(q);
	while (struct request *rq = next_request_locked(dev, q)) {
		if (stalls_locked(dev, rq)) {
			list_add_tail(&rq->queuelist, &dev->stalled);
			continue;
		}
		int err = blk_rq_is_fs(rq) ? tblk_do_request_locked(dev, rq) : tblk_pc_request_locked(dev, rq);
		if (dev->config.completion != tblk_completion::inline_) {
			if (blk_rq_is_fs(rq))
				rq->errors = err;
			if (defers(dev))
				defer_completion(dev, rq);
			else
				blk_complete_request(rq);
		} else {
			end_request_locked(dev, rq, err);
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
		if (rw & REQ_FLUSH)
			flush_cache_locked(dev);
		err = copy_segment_locked(dev, sector, {page, static_cast<unsigned int>(PAGE_SIZE), 0}, write,
					  rw & REQ_FUA);
	}
	page_endio(page, write ? WRITE : READ, err);
	return err;
}

// An open disk holds the module, so rmmod cannot pull a disk from under
// its users.
// ---- Removable media ----
//
// A removable device's medium events wait in media_events until the
// block layer asks to clear them; opening the device checks for a change,
// which drops what was cached of the old medium.

int tblk_media_open(struct block_device *bdev, fmode_t)
{
	check_disk_change(bdev);
	return 0;
}

unsigned int tblk_check_events(struct gendisk *disk, unsigned int clearing)
{
	auto *dev = static_cast<struct tblk_device *>(disk->private_data);
	SpinLockIrqSaveGuard guard(dev->lock);
	unsigned int events = dev->media_events;
	dev->media_events &= ~clearing;
	return events;
}

const struct block_device_operations tblk_fops = {.ioctl = tblk_ioctl, .getgeo = tblk_getgeo, .owner = THIS_MODULE};
const struct block_device_operations tblk_rw_page_fops = {
	.rw_page = tblk_rw_page, .ioctl = tblk_ioctl, .getgeo = tblk_getgeo, .owner = THIS_MODULE};
const struct block_device_operations tblk_removable_fops = {.open = tblk_media_open,
							     .ioctl = tblk_ioctl,
							     .check_events = tblk_check_events,
							     .getgeo = tblk_getgeo,
							     .owner = THIS_MODULE};
const struct block_device_operations tblk_removable_rw_page_fops = {.open = tblk_media_open,
								    .rw_page = tblk_rw_page,
								    .ioctl = tblk_ioctl,
								    .check_events = tblk_check_events,
								    .getgeo = tblk_getgeo,
								    .owner = THIS_MODULE};

const struct block_device_operations *fops_for(const struct tblk_config *config)
{
	if (config->removable)
		return config->rw_page ? &tblk_removable_rw_page_fops : &tblk_removable_fops;
	return config->rw_page ? &tblk_rw_page_fops : &tblk_fops;
}

int alloc_index()
{
	MutexGuard guard(tblk_index_lock);
	for (int i = 0; i < TBLK_MAX_DEVICES; i++) {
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

void free_page_array(struct page **pages, unsigned long n)
{
	if (!pages)
		return;
	for (unsigned long i = 0; i < n; i++)
		if (pages[i])
			__free_page(pages[i]);
	vfree(pages);
}

void free_pages_of(struct tblk_device *dev)
{
	tblk_phys_unmap(dev);
	free_page_array(dev->pages, dev->nr_pages);
	free_page_array(dev->cache, dev->nr_pages);
	vfree(dev->tags);
	dev->tags = nullptr;
}

// The last of a device to go, once its queue is gone: its own tag set,
// its pages, its index and the record itself.
void free_device(struct tblk_device *dev)
{
	if (dev->set == &dev->tag_set)
		blk_mq_free_tag_set(&dev->tag_set);
	free_pages_of(dev);
	free_index(dev->index);
	kfree(dev);
}

// What a device made through the control file or at load starts from:
// the basic device, flushed and with FUA, with the module's minors.
struct tblk_config tblk_default_config(u64 capacity_sectors, tblk_personality personality)
{
	struct tblk_config cfg = tblk_basic_config(capacity_sectors, personality);
	cfg.flush_flags = static_cast<unsigned int>(REQ_FLUSH | REQ_FUA);
	cfg.minors = tblk_minors;
	return cfg;
}

void publish(struct tblk_device *dev)
{
	MutexGuard guard(tblk_index_lock);
	tblk_devices[dev->index] = dev;
}

void release_held_locked(struct tblk_device *dev)
{
	lockdep_assert_held(&tblk_index_lock);
	for (unsigned int i = 0; i < dev->nr_held; i++)
		blk_mq_free_request(dev->held[i]);
	dev->nr_held = 0;
	kfree(dev->held);
	dev->held = nullptr;
}

// A configuration tblk_create can build.
bool config_valid(const struct tblk_config *config)
{
	if (config->service_ticks &&
	    (config->completion != tblk_completion::timer || config->service_ticks > TBLK_MAX_SERVICE_TICKS))
		return false;
	if (config->volatile_cache && !(config->flush_flags & REQ_FLUSH))
		return false; // a cache nothing could ever flush
	if (config->poll && config->personality != tblk_personality::multi_queue)
		return false;
	if (config->legacy_tags && config->personality != tblk_personality::request_based)
		return false;
	if (config->partial_bytes % 512)
		return false;
	// Single pages moved without a bio would pass by the tuples and the
	// bounce copies.
	if ((config->integrity || config->bounce_pfn) && config->rw_page)
		return false;
	if (config->logical_block_size &&
	    (config->logical_block_size < 512 || config->logical_block_size > PAGE_SIZE ||
	     (config->logical_block_size & (config->logical_block_size - 1))))
		return false;
	if (config->physical_block_size && (config->physical_block_size & (config->physical_block_size - 1)))
		return false;
	// The queue's chunk setter takes powers of two alone.
	if (config->chunk_sectors & (config->chunk_sectors - 1))
		return false;
	if (config->minors > TBLK_MAX_MINORS)
		return false;
	// A medium in physical memory: whole pages, written through.
	if (config->phys_start &&
	    (config->volatile_cache || config->integrity || (config->capacity_sectors << 9) % PAGE_SIZE))
		return false;
	// The page pointers are allocated up front (1/512 of the capacity,
	// twice with a cache): 32 GiB at most keeps them small.
	return config->capacity_sectors <= (static_cast<u64>(1) << 26);
}


// Multi-queue devices only; called with tblk_index_lock held.
int hold_tags_locked(struct tblk_device *dev, bool hold)
{
	lockdep_assert_held(&tblk_index_lock);
	if (!dev->q->mq_ops)
		return -EINVAL;
	if (!hold) {
		release_held_locked(dev);
		return 0;
	}
	if (!dev->held) {
		dev->held = static_cast<struct request **>(
			kcalloc(dev->set->queue_depth, sizeof(struct request *), GFP_KERNEL));
		if (!dev->held)
			return -ENOMEM;
	}
	// Without sleeping: stops where the free tags end.
	while (dev->nr_held < dev->set->queue_depth) {
		struct request *rq = blk_mq_alloc_request(dev->q, WRITE, GFP_ATOMIC, false);
		if (!rq)
			break;
		dev->held[dev->nr_held++] = rq;
	}
	return static_cast<int>(dev->nr_held);
}

// ---- The control file ----
//
// debugfs's tblk/control takes lines of words. "add" followed by
// settings makes a new device (named tblkN, N the lowest free index);
// a device's name followed by settings changes what can change while it
// runs. A line whose words are not all known and in range changes
// nothing and answers -EINVAL.
//
// Settings of a new device (defaults: request-based, 16 MiB, 512-byte
// blocks, FLUSH|FUA, softirq completion):
//   personality=bio|rq|mq  capacity=SECTORS  lbs=N  pbs=N
//   flush=none|flush|fua  cache=0|1  completion=inline|softirq|timer|remote
//   elevator=NAME  hw_queues=N  depth=N  reserved=N  share=tblkN  rw_page=0|1
//   max_hw_sectors=N  max_segments=N  max_segment_size=N  seg_boundary=MASK
//   poll=0|1 (multi-queue: completions only when polled)
//   chunk_sectors=N  max_discard_sectors=N  max_write_same_sectors=N
//   alignment_offset=N  io_min=N  io_opt=N  dma_alignment=MASK  partial=BYTES
//   minors=N (1 to 256; default 16: tblkNp1.. for partitions)
//   integrity=0|1 (the "tblk-tag" profile)  bounce_pfn=N (pages above N bounce)
//   discard_granularity=BYTES  secure_discard=0|1  discard_zeroes=0|1  ro=0|1
//   removable=0|1
// Settings of a running device:
//   fail=SECTOR|off         commands touching the sector end with -EIO
//   stall=SECTOR|off        requests touching it wait for their time-out,
//   timeout=handled|reset|not_handled   which answers this
//   release                 stalled requests left to the driver end with -EIO
//   busy=N  requeue=N       multi-queue: answer busy, or requeue, N times
//   out_of_tags=0|1         multi-queue: hold every free tag, or give them back
//   partial=BYTES           end requests in pieces (0: whole)
//   service=TICKS           completion=timer: each request takes this long,
//                           one at a time (0: all end a tick after dispatch)
//   drop                    throw away the volatile cache
//   corrupt_tag=SECTOR      spoil the stored integrity tuple of the sector
//   media=eject|insert|change   removable devices: what happens to the medium

enum class ctl_word {
	personality, capacity, lbs, pbs, flush, cache, completion, elevator, hw_queues, depth, reserved, share,
	rw_page, max_hw_sectors, max_segments, max_segment_size, seg_boundary, chunk_sectors, max_discard_sectors,
	max_write_same_sectors, alignment_offset, io_min, io_opt, dma_alignment, discard_granularity, secure_discard,
	discard_zeroes, ro, partial, minors,
	fail, stall, timeout, release, busy, requeue, out_of_tags, drop, integrity, bounce_pfn, corrupt_tag, poll,
	removable, media, service, unknown,
};

constexpr int word(ctl_word w) { return static_cast<int>(w); }

// Which lines a word belongs in.
constexpr unsigned int FOR_ADD = 1, FOR_DEVICE = 2;

struct ctl_row {
	struct match_token token;
	unsigned int where;
};

constexpr ctl_row ctl_rows[] = {
	{{word(ctl_word::personality), "personality=%s"}, FOR_ADD},
	{{word(ctl_word::capacity), "capacity=%s"}, FOR_ADD},
	{{word(ctl_word::lbs), "lbs=%s"}, FOR_ADD},
	{{word(ctl_word::pbs), "pbs=%s"}, FOR_ADD},
	{{word(ctl_word::flush), "flush=%s"}, FOR_ADD},
	{{word(ctl_word::cache), "cache=%s"}, FOR_ADD},
	{{word(ctl_word::completion), "completion=%s"}, FOR_ADD},
	{{word(ctl_word::elevator), "elevator=%s"}, FOR_ADD},
	{{word(ctl_word::hw_queues), "hw_queues=%s"}, FOR_ADD},
	{{word(ctl_word::depth), "depth=%s"}, FOR_ADD},
	{{word(ctl_word::reserved), "reserved=%s"}, FOR_ADD},
	{{word(ctl_word::share), "share=%s"}, FOR_ADD},
	{{word(ctl_word::rw_page), "rw_page=%s"}, FOR_ADD},
	{{word(ctl_word::max_hw_sectors), "max_hw_sectors=%s"}, FOR_ADD},
	{{word(ctl_word::max_segments), "max_segments=%s"}, FOR_ADD},
	{{word(ctl_word::max_segment_size), "max_segment_size=%s"}, FOR_ADD},
	{{word(ctl_word::seg_boundary), "seg_boundary=%s"}, FOR_ADD},
	{{word(ctl_word::chunk_sectors), "chunk_sectors=%s"}, FOR_ADD},
	{{word(ctl_word::max_discard_sectors), "max_discard_sectors=%s"}, FOR_ADD},
	{{word(ctl_word::max_write_same_sectors), "max_write_same_sectors=%s"}, FOR_ADD},
	{{word(ctl_word::alignment_offset), "alignment_offset=%s"}, FOR_ADD},
	{{word(ctl_word::io_min), "io_min=%s"}, FOR_ADD},
	{{word(ctl_word::io_opt), "io_opt=%s"}, FOR_ADD},
	{{word(ctl_word::dma_alignment), "dma_alignment=%s"}, FOR_ADD},
	{{word(ctl_word::discard_granularity), "discard_granularity=%s"}, FOR_ADD},
	{{word(ctl_word::secure_discard), "secure_discard=%s"}, FOR_ADD},
	{{word(ctl_word::discard_zeroes), "discard_zeroes=%s"}, FOR_ADD},
	{{word(ctl_word::ro), "ro=%s"}, FOR_ADD},
	{{word(ctl_word::partial), "partial=%s"}, FOR_ADD | FOR_DEVICE},
	{{word(ctl_word::minors), "minors=%s"}, FOR_ADD},
	{{word(ctl_word::fail), "fail=%s"}, FOR_DEVICE},
	{{word(ctl_word::stall), "stall=%s"}, FOR_DEVICE},
	{{word(ctl_word::timeout), "timeout=%s"}, FOR_DEVICE},
	{{word(ctl_word::release), "release"}, FOR_DEVICE},
	{{word(ctl_word::busy), "busy=%s"}, FOR_DEVICE},
	{{word(ctl_word::requeue), "requeue=%s"}, FOR_DEVICE},
	{{word(ctl_word::out_of_tags), "out_of_tags=%s"}, FOR_DEVICE},
	{{word(ctl_word::drop), "drop"}, FOR_DEVICE},
	{{word(ctl_word::integrity), "integrity=%s"}, FOR_ADD},
	{{word(ctl_word::bounce_pfn), "bounce_pfn=%s"}, FOR_ADD},
	{{word(ctl_word::corrupt_tag), "corrupt_tag=%s"}, FOR_DEVICE},
	{{word(ctl_word::poll), "poll=%s"}, FOR_ADD},
	{{word(ctl_word::removable), "removable=%s"}, FOR_ADD},
	{{word(ctl_word::media), "media=%s"}, FOR_DEVICE},
	{{word(ctl_word::service), "service=%s"}, FOR_ADD | FOR_DEVICE},
};
constexpr size_t NR_CTL_ROWS = sizeof(ctl_rows) / sizeof(ctl_rows[0]);
static_assert(NR_CTL_ROWS == static_cast<size_t>(word(ctl_word::unknown)), "a row per word");

// match_token wants the bare tokens, ended by a row without a pattern.
constexpr auto ctl_tokens = [] {
	struct {
		struct match_token t[NR_CTL_ROWS + 1];
	} table{};
	for (size_t i = 0; i < NR_CTL_ROWS; i++)
		table.t[i] = ctl_rows[i].token;
	table.t[NR_CTL_ROWS] = {word(ctl_word::unknown), nullptr};
	return table;
}();

// A word's value as a number in base 10 (or 0x... / 0...: base 0).
template <typename T> int ctl_number(substring_t *arg, T *out, unsigned int base = 10)
{
	char text[24];
	if (match_strlcpy(text, arg, sizeof(text)) >= sizeof(text))
		return -EINVAL;
	unsigned long long v;
	if (kstrtoull(text, base, &v) || v > static_cast<T>(~static_cast<T>(0)))
		return -EINVAL;
	*out = static_cast<T>(v);
	return 0;
}

// A word's value as the index of its name in `names`.
template <size_t N> int ctl_choice(substring_t *arg, const char *const (&names)[N], unsigned int *out)
{
	char text[16];
	if (match_strlcpy(text, arg, sizeof(text)) >= sizeof(text))
		return -EINVAL;
	for (size_t i = 0; i < N; i++) {
		if (!strcmp(text, names[i])) {
			*out = static_cast<unsigned int>(i);
			return 0;
		}
	}
	return -EINVAL;
}

// "off" or a sector.
int ctl_sector(substring_t *arg, sector_t *sector, bool *armed)
{
	char text[24];
	if (match_strlcpy(text, arg, sizeof(text)) >= sizeof(text))
		return -EINVAL;
	if (!strcmp(text, "off")) {
		*armed = false;
		*sector = 0;
		return 0;
	}
	unsigned long long v;
	if (kstrtoull(text, 10, &v))
		return -EINVAL;
	*sector = v;
	*armed = true;
	return 0;
}

// "tblkN" of a device made here; its index.
int ctl_device_index(const char *name)
{
	if (strncmp(name, tblk_name, tblk_name_len))
		return -EINVAL;
	unsigned int index;
	if (kstrtouint(name + tblk_name_len, 10, &index) || index >= static_cast<unsigned int>(TBLK_MAX_DEVICES))
		return -EINVAL;
	return static_cast<int>(index);
}

constexpr const char *personality_names[] = {"bio", "rq", "mq"};
constexpr const char *flush_names[] = {"none", "flush", "fua"};
constexpr const char *completion_names[] = {"inline", "softirq", "timer", "remote"};
constexpr const char *timeout_names[] = {"not_handled", "handled", "reset"};
constexpr const char *media_names[] = {"eject", "insert", "change"};
static_assert(static_cast<int>(tblk_media_event::change) == 2, "media_names follows tblk_media_event");
static_assert(static_cast<int>(tblk_personality::multi_queue) == 2 && static_cast<int>(tblk_completion::remote) == 3,
	      "the names follow the enumerators");
static_assert(BLK_EH_NOT_HANDLED == 0 && BLK_EH_HANDLED == 1 && BLK_EH_RESET_TIMER == 2,
	      "the time-out names follow the answers");
constexpr unsigned int flush_values[] = {0, REQ_FLUSH, REQ_FLUSH | REQ_FUA};

// Devices made through the control file: they are never destroyed while
// tblk is loaded, so another may share their tag set. Under tblk_index_lock.
constinit unsigned long tblk_from_control;

// The settings of a running device found on one line, applied together.
struct device_settings {
	bool set_fail, fail_armed, set_stall, stall_armed, set_timeout, release, drop, set_partial, set_tags, hold;
	sector_t fail_sector, stall_sector;
	unsigned int timeout, partial, busy, requeue;
	bool set_busy, set_requeue;
	bool set_corrupt;
	sector_t corrupt_sector;
	bool set_media;
	unsigned int media;
	bool set_service;
	unsigned int service;
};

int apply_locked(struct tblk_device *dev, const device_settings &d)
{
	lockdep_assert_held(&tblk_index_lock);
	bool mq = dev->q->mq_ops;
	bool requests = dev->config.personality != tblk_personality::bio_based;
	// Refused before anything changes; what a device of this kind would
	// never act on too.
	if ((d.set_busy || d.set_requeue || d.set_tags) && !mq)
		return -EINVAL;
	if ((d.set_stall || d.release || d.set_partial) && !requests)
		return -EINVAL;
	if (d.drop && !dev->cache)
		return -EINVAL;
	if (d.set_timeout && !d.set_stall)
		return -EINVAL;
	if (d.set_media && !dev->config.removable)
		return -EINVAL;
	if (d.set_service && (dev->config.completion != tblk_completion::timer || d.service > TBLK_MAX_SERVICE_TICKS))
		return -EINVAL;
	// Refused (no profile, past the end) before anything else changes.
	if (d.set_corrupt) {
		int err = tblk_corrupt_tag(dev, d.corrupt_sector);
		if (err)
			return err;
	}
	if (d.set_partial)
		tblk_set_partial(dev, d.partial);
	if (d.set_service)
		tblk_set_service(dev, d.service);
	if (d.set_fail)
		tblk_fail_sector(dev, d.fail_sector, d.fail_armed);
	if (d.set_stall)
		tblk_stall_sector(dev, d.stall_sector, d.stall_armed,
				  d.set_timeout ? static_cast<enum blk_eh_timer_return>(d.timeout) : BLK_EH_HANDLED);
	if (d.set_busy)
		tblk_answer_busy(dev, d.busy);
	if (d.set_requeue)
		tblk_requeue_next(dev, d.requeue);
	if (d.drop)
		tblk_drop_cache(dev);
	if (d.release)
		tblk_release_stalled(dev);
	if (d.set_media)
		tblk_media(dev, static_cast<tblk_media_event>(d.media));
	if (d.set_tags) {
		int held = hold_tags_locked(dev, d.hold);
		if (held < 0)
			return held;
	}
	return 0;
}

// A word that sets something of the running device (some of which a new
// device takes as its start value too).
int parse_setting_word(ctl_word w, substring_t *args, struct tblk_config *cfg, device_settings *d)
{
	switch (w) {
	case ctl_word::partial:
		if (ctl_number(args, &d->partial) || d->partial % 512)
			return -EINVAL;
		cfg->partial_bytes = d->partial;
		d->set_partial = true;
		return 0;
	case ctl_word::fail:
		d->set_fail = true;
		return ctl_sector(args, &d->fail_sector, &d->fail_armed);
	case ctl_word::stall:
		d->set_stall = true;
		return ctl_sector(args, &d->stall_sector, &d->stall_armed);
	case ctl_word::timeout:
		d->set_timeout = true;
		return ctl_choice(args, timeout_names, &d->timeout);
	case ctl_word::release:
		d->release = true;
		return 0;
	case ctl_word::busy:
		d->set_busy = true;
		return ctl_number(args, &d->busy);
	case ctl_word::requeue:
		d->set_requeue = true;
		return ctl_number(args, &d->requeue);
	case ctl_word::drop:
		d->drop = true;
		return 0;
	case ctl_word::corrupt_tag:
		d->set_corrupt = true;
		return ctl_number(args, &d->corrupt_sector);
	case ctl_word::media:
		d->set_media = true;
		return ctl_choice(args, media_names, &d->media);
	case ctl_word::service:
		if (ctl_number(args, &d->service) || d->service > TBLK_MAX_SERVICE_TICKS)
			return -EINVAL;
		cfg->service_ticks = d->service;
		d->set_service = true;
		return 0;
	default:
		break;
	}
	return -EINVAL;
}

// A word that sets a number of the new device's configuration (Base as
// for ctl_number).
template <auto Field, unsigned int Base = 10>
int config_number(substring_t *args, struct tblk_config *cfg)
{
	return ctl_number(args, &(cfg->*Field), Base);
}

// A word that sets a switch of the new device's configuration: 0 or 1.
template <auto Field>
int config_flag(substring_t *args, struct tblk_config *cfg)
{
	unsigned int flag;
	if (ctl_number(args, &flag) || flag > 1)
		return -EINVAL;
	cfg->*Field = flag;
	return 0;
}

// The words that set one field of the configuration each.
struct config_word {
	ctl_word word;
	int (*parse)(substring_t *args, struct tblk_config *cfg);
};

constexpr struct config_word config_words[] = {
	{ctl_word::capacity, config_number<&tblk_config::capacity_sectors>},
	{ctl_word::lbs, config_number<&tblk_config::logical_block_size>},
	{ctl_word::pbs, config_number<&tblk_config::physical_block_size>},
	{ctl_word::hw_queues, config_number<&tblk_config::nr_hw_queues>},
	{ctl_word::depth, config_number<&tblk_config::queue_depth>},
	{ctl_word::reserved, config_number<&tblk_config::reserved_tags>},
	{ctl_word::max_hw_sectors, config_number<&tblk_config::max_hw_sectors>},
	{ctl_word::max_segments, config_number<&tblk_config::max_segments>},
	{ctl_word::max_segment_size, config_number<&tblk_config::max_segment_size>},
	{ctl_word::seg_boundary, config_number<&tblk_config::seg_boundary_mask, 0>},
	{ctl_word::chunk_sectors, config_number<&tblk_config::chunk_sectors>},
	{ctl_word::max_discard_sectors, config_number<&tblk_config::max_discard_sectors>},
	{ctl_word::max_write_same_sectors, config_number<&tblk_config::max_write_same_sectors>},
	{ctl_word::alignment_offset, config_number<&tblk_config::alignment_offset>},
	{ctl_word::io_min, config_number<&tblk_config::io_min>},
	{ctl_word::io_opt, config_number<&tblk_config::io_opt>},
	{ctl_word::dma_alignment, config_number<&tblk_config::dma_alignment, 0>},
	{ctl_word::discard_granularity, config_number<&tblk_config::discard_granularity>},
	{ctl_word::bounce_pfn, config_number<&tblk_config::bounce_pfn>},
	{ctl_word::cache, config_flag<&tblk_config::volatile_cache>},
	{ctl_word::rw_page, config_flag<&tblk_config::rw_page>},
	{ctl_word::poll, config_flag<&tblk_config::poll>},
	{ctl_word::removable, config_flag<&tblk_config::removable>},
	{ctl_word::secure_discard, config_flag<&tblk_config::secure_discard>},
	{ctl_word::discard_zeroes, config_flag<&tblk_config::discard_zeroes_data>},
	{ctl_word::ro, config_flag<&tblk_config::read_only>},
	{ctl_word::integrity, config_flag<&tblk_config::integrity>},
};

// One word of a line; fills the new device's configuration or the
// running device's settings.
int parse_word(char *w, bool add, struct tblk_config *cfg, char *elevator, int *share, device_settings *d)
{
	substring_t args[MAX_OPT_ARGS];
	int token = match_token(w, ctl_tokens.t, args);
	if (token == word(ctl_word::unknown))
		return -EINVAL;
	if (!(ctl_rows[token].where & (add ? FOR_ADD : FOR_DEVICE)))
		return -EINVAL;
	for (const struct config_word &row : config_words)
		if (word(row.word) == token)
			return row.parse(args, cfg);
	unsigned int choice = 0, flag = 0;
	switch (static_cast<ctl_word>(token)) {
	case ctl_word::personality:
		if (ctl_choice(args, personality_names, &choice))
			return -EINVAL;
		cfg->personality = static_cast<tblk_personality>(choice);
		return 0;
	case ctl_word::minors:
		return ctl_number(args, &cfg->minors) || !cfg->minors ? -EINVAL : 0;
	case ctl_word::flush:
		if (ctl_choice(args, flush_names, &choice))
			return -EINVAL;
		cfg->flush_flags = flush_values[choice];
		return 0;
	case ctl_word::out_of_tags:
		if (ctl_number(args, &flag) || flag > 1)
			return -EINVAL;
		d->set_tags = true, d->hold = flag;
		return 0;
	case ctl_word::completion:
		if (ctl_choice(args, completion_names, &choice))
			return -EINVAL;
		cfg->completion = static_cast<tblk_completion>(choice);
		return 0;
	case ctl_word::elevator:
		if (match_strlcpy(elevator, args, ELV_NAME_MAX) >= ELV_NAME_MAX || !*elevator)
			return -EINVAL;
		cfg->elevator = elevator;
		return 0;
	case ctl_word::share: {
		char name[DISK_NAME_LEN];
		if (match_strlcpy(name, args, sizeof(name)) >= sizeof(name))
			return -EINVAL;
		*share = ctl_device_index(name);
		return *share < 0 ? -EINVAL : 0;
	}
	default:
		return parse_setting_word(static_cast<ctl_word>(token), args, cfg, d);
	}
	return -EINVAL;
}

constexpr unsigned int TBLK_MAX_HW_QUEUES = 64;

// Makes the device an "add" line describes.
int control_add(struct tblk_config *cfg, int share)
{
	// Bio-based devices end bios, not requests; the tag set is kept to
	// a size the control file cannot turn into a large allocation.
	if (cfg->partial_bytes && cfg->personality == tblk_personality::bio_based)
		return -EINVAL;
	if (cfg->service_ticks && cfg->completion != tblk_completion::timer)
		return -EINVAL;
	if (cfg->nr_hw_queues > TBLK_MAX_HW_QUEUES || cfg->queue_depth > BLK_MQ_MAX_DEPTH)
		return -EINVAL;
	if (share >= 0) {
		MutexGuard guard(tblk_index_lock);
		struct tblk_device *other = tblk_devices[share];
		if (!other || !(tblk_from_control & (1UL << share)) || !other->q->mq_ops ||
		    cfg->personality != tblk_personality::multi_queue)
			return -EINVAL;
		cfg->share_tags_with = other;
	}
	struct tblk_device *dev = tblk_create(cfg);
	if (!dev)
		return -EINVAL;
	MutexGuard guard(tblk_index_lock);
	tblk_from_control |= 1UL << dev->index;
	return 0;
}

int control_line(char *line)
{
	char *words = skip_spaces(line);
	char *first = strsep(&words, " \t");
	if (!first || !*first)
		return -EINVAL;
	bool add = !strcmp(first, "add");
	int index = add ? -1 : ctl_device_index(first);
	if (!add && index < 0)
		return -EINVAL;
	struct tblk_config cfg = tblk_default_config(16384 * 2, tblk_personality::request_based);
	char elevator[ELV_NAME_MAX];
	int share = -1;
	device_settings d{};
	unsigned int nr_words = 0;
	while (char *w = strsep(&words, " \t")) {
		if (!*w)
			continue; // runs of blanks
		if (parse_word(w, add, &cfg, elevator, &share, &d))
			return -EINVAL;
		nr_words++;
	}
	if (add)
		return control_add(&cfg, share);
	if (!nr_words)
		return -EINVAL; // a device's name alone sets nothing
	MutexGuard guard(tblk_index_lock);
	struct tblk_device *dev = tblk_devices[index];
	if (!dev)
		return -EINVAL;
	return apply_locked(dev, d);
}

// The longest write the control file takes.
constexpr size_t CTL_MAX = 256;

ssize_t ctl_write(struct file *, const char __user *ubuf, size_t count, loff_t *)
{
	if (count >= CTL_MAX)
		return -EINVAL;
	char buf[CTL_MAX];
	if (copy_from_user(buf, ubuf, count))
		return -EFAULT;
	buf[count] = 0;
	if (strlen(buf) != count)
		return -EINVAL; // a NUL inside
	// A line at a time, in order; the first refused ends the write.
	char *rest = buf;
	bool any = false;
	while (char *line = strsep(&rest, "\n")) {
		if (!*line && !rest)
			break; // the newline ending the last line
		int err = control_line(line);
		if (err)
			return err;
		any = true;
	}
	return any ? static_cast<ssize_t>(count) : -EINVAL;
}

const struct file_operations ctl_fops = {
	.llseek = no_llseek,
	.write = ctl_write,
	.open = simple_open,
};

} // namespace

extern "C" {

struct tblk_device *tblk_create(const struct tblk_config *config)
{
	if (!config_valid(config))
		return nullptr;
	auto *dev = static_cast<struct tblk_device *>(kzalloc(sizeof(struct tblk_device), GFP_KERNEL));
	if (!dev)
		return nullptr;
	dev->config = *config;
	dev->partial_bytes = config->partial_bytes;
	dev->service_ticks = config->service_ticks;
	spin_lock_init(&dev->lock);
	INIT_LIST_HEAD(&dev->stalled);
	spin_lock_init(&dev->deferred_lock);
	INIT_LIST_HEAD(&dev->deferred);
	INIT_LIST_HEAD(&dev->polled);
	dev->top_tag = -1;
	blk_iopoll_init(&dev->iopoll, TBLK_POLL_WEIGHT, tblk_poll);
	setup_timer(&dev->complete_timer, complete_deferred_timer, reinterpret_cast<unsigned long>(dev));
	dev->index = alloc_index();
	if (dev->index < 0) {
		kfree(dev);
		return nullptr;
	}
	dev->nr_pages = static_cast<unsigned long>((config->capacity_sectors * 512 + PAGE_SIZE - 1) / PAGE_SIZE);
	if (config->phys_start) {
		if (tblk_phys_map(dev))
			goto fail;
	} else {
		dev->pages = static_cast<struct page **>(vzalloc(max(dev->nr_pages, 1UL) * sizeof(struct page *)));
		if (!dev->pages)
			goto fail;
	}
	if (config->volatile_cache) {
		dev->cache = static_cast<struct page **>(vzalloc(max(dev->nr_pages, 1UL) * sizeof(struct page *)));
		if (!dev->cache)
			goto fail;
	}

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
	if (config->legacy_tags && blk_queue_init_tags(dev->q, static_cast<int>(config->legacy_tags), nullptr))
		goto fail;
	if (config->poll)
		blk_iopoll_enable(&dev->iopoll);
	if (!dev->q->mq_ops) {
		blk_queue_softirq_done(dev->q, tblk_softirq_done);
		blk_queue_rq_timed_out(dev->q, tblk_timed_out);
	}
	blk_queue_rq_timeout(dev->q, TBLK_TIMEOUT);
	if (config->logical_block_size)
		blk_queue_logical_block_size(dev->q, config->logical_block_size);
	if (config->physical_block_size)
		blk_queue_physical_block_size(dev->q, config->physical_block_size);
	blk_queue_max_hw_sectors(dev->q, config->max_hw_sectors ? config->max_hw_sectors : 1024);
	if (config->max_segments)
		blk_queue_max_segments(dev->q, config->max_segments);
	if (config->max_segment_size)
		blk_queue_max_segment_size(dev->q, config->max_segment_size);
	if (config->seg_boundary_mask)
		blk_queue_segment_boundary(dev->q, config->seg_boundary_mask);
	if (config->chunk_sectors)
		blk_queue_chunk_sectors(dev->q, config->chunk_sectors);
	blk_queue_max_discard_sectors(dev->q, config->max_discard_sectors);
	if (config->max_discard_sectors) {
		queue_flag_set_unlocked(QUEUE_FLAG_DISCARD, dev->q);
		if (config->secure_discard)
			queue_flag_set_unlocked(QUEUE_FLAG_SECDISCARD, dev->q);
		dev->q->limits.discard_granularity = config->discard_granularity ? config->discard_granularity
										  : queue_logical_block_size(dev->q);
		dev->q->limits.discard_zeroes_data = config->discard_zeroes_data;
	}
	blk_queue_max_write_same_sectors(dev->q, config->max_write_same_sectors);
	if (config->alignment_offset)
		blk_queue_alignment_offset(dev->q, config->alignment_offset);
	if (config->io_min)
		blk_queue_io_min(dev->q, config->io_min);
	if (config->io_opt)
		blk_queue_io_opt(dev->q, config->io_opt);
	if (config->dma_alignment)
		blk_queue_dma_alignment(dev->q, static_cast<int>(config->dma_alignment));
	blk_queue_flush(dev->q, config->flush_flags);
	// The highest address the device reaches: the last byte of the frame.
	if (config->bounce_pfn)
		blk_queue_bounce_limit(dev->q, (static_cast<u64>(config->bounce_pfn) << PAGE_SHIFT) | (PAGE_SIZE - 1));
	queue_flag_set_unlocked(QUEUE_FLAG_NONROT, dev->q);
	if (config->elevator && config->personality == tblk_personality::request_based &&
	    elevator_change(dev->q, config->elevator))
		goto fail;

	dev->disk = alloc_disk(config->minors > 1 ? static_cast<int>(config->minors) : 1);
	if (!dev->disk)
		goto fail;
	dev->disk->major = tblk_major;
	dev->disk->first_minor = dev->index * static_cast<int>(TBLK_MAX_MINORS);
	if (config->minors > 1)
		dev->disk->flags |= GENHD_FL_EXT_DEVT;
	dev->disk->fops = fops_for(config);
	if (config->removable) {
		// Reported by the device itself: nothing to poll for.
		dev->disk->flags |= GENHD_FL_REMOVABLE;
		dev->disk->events = DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;
		dev->disk->async_events = dev->disk->events;
	}
	dev->disk->private_data = dev;
	dev->disk->queue = dev->q;
	snprintf(dev->disk->disk_name, DISK_NAME_LEN, "%s%d", tblk_name, dev->index);
	set_capacity(dev->disk, config->capacity_sectors);
	add_disk(dev->disk);
	if (config->read_only)
		set_disk_ro(dev->disk, 1);
	// Request-based queues take SCSI commands: a bsg node, as a SCSI
	// disk has.
	if (dev->q->request_fn || dev->q->mq_ops)
		bsg_register_queue(dev->q, disk_to_dev(dev->disk), dev->disk->disk_name, nullptr);
	// The disk works without its profile when that cannot be made.
	if (config->integrity && tblk_integrity_setup(dev))
		printk(KERN_ERR "%s: no integrity profile for %s\n", tblk_name, dev->disk->disk_name);
	// Without debugfs the log is still read through tblk_read_log.
	if (tblk_debugfs_dir)
		dev->log_file = debugfs_create_file(dev->disk->disk_name, 0400, tblk_debugfs_dir, dev,
						    &single_show_data_fops<log_show, inode_private_data>);
	publish(dev);
	return dev;
fail:
	if (dev->q)
		blk_cleanup_queue(dev->q);
	free_device(dev);
	return nullptr;
}
TBLK_EXPORT(tblk_create);

void tblk_destroy(struct tblk_device *dev)
{
	{
		MutexGuard guard(tblk_index_lock);
		tblk_devices[dev->index] = nullptr;
		// Held tags would keep the queue from draining.
		release_held_locked(dev);
	}
	debugfs_remove(dev->log_file);
	bsg_unregister_queue(dev->q);
	tblk_integrity_teardown(dev);
	del_gendisk(dev->disk);
	blk_cleanup_queue(dev->q);
	// The queue is drained: no deferred completion is left to run.
	del_timer_sync(&dev->complete_timer);
	if (dev->config.poll)
		blk_iopoll_disable(&dev->iopoll);
	put_disk(dev->disk);
	free_device(dev);
}
TBLK_EXPORT(tblk_destroy);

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
TBLK_EXPORT(tblk_read_log);

void tblk_fail_sector(struct tblk_device *dev, sector_t sector, bool armed)
{
	SpinLockIrqSaveGuard guard(dev->lock);
	dev->fail_sector = sector;
	dev->fail_armed = armed;
}
TBLK_EXPORT(tblk_fail_sector);

void tblk_stall_sector(struct tblk_device *dev, sector_t sector, bool armed, enum blk_eh_timer_return answer)
{
	SpinLockIrqSaveGuard guard(dev->lock);
	dev->stall_sector = sector;
	dev->stall_armed = armed;
	dev->timeout_answer = answer;
	// From now on requests time out soon, so that a stalled one meets
	// its time-out within the test.
	if (armed)
		blk_queue_rq_timeout(dev->q, TBLK_STALL_TIMEOUT);
}
TBLK_EXPORT(tblk_stall_sector);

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
TBLK_EXPORT(tblk_release_stalled);

void tblk_answer_busy(struct tblk_device *dev, unsigned int n)
{
	SpinLockIrqSaveGuard guard(dev->lock);
	dev->busy_next = n;
}
TBLK_EXPORT(tblk_answer_busy);

void tblk_requeue_next(struct tblk_device *dev, unsigned int n)
{
	SpinLockIrqSaveGuard guard(dev->lock);
	dev->requeue_next = n;
}
TBLK_EXPORT(tblk_requeue_next);

unsigned long tblk_drop_cache(struct tblk_device *dev)
{
	SpinLockIrqSaveGuard guard(dev->lock);
	if (!dev->cache)
		return 0;
	unsigned long dropped = 0;
	for (unsigned long i = 0; i < dev->nr_pages; i++) {
		if (dev->cache[i]) {
			__free_page(dev->cache[i]);
			dev->cache[i] = nullptr;
			dropped++;
		}
	}
	dev->cached = 0;
	return dropped;
}
TBLK_EXPORT(tblk_drop_cache);

int tblk_set_partial(struct tblk_device *dev, unsigned int bytes)
{
	if (bytes % 512)
		return -EINVAL;
	__atomic_store_n(&dev->partial_bytes, bytes, __ATOMIC_RELAXED);
	return 0;
}
TBLK_EXPORT(tblk_set_partial);

int tblk_set_service(struct tblk_device *dev, unsigned int ticks)
{
	if (dev->config.completion != tblk_completion::timer || ticks > TBLK_MAX_SERVICE_TICKS)
		return -EINVAL;
	__atomic_store_n(&dev->service_ticks, ticks, __ATOMIC_RELAXED);
	return 0;
}
TBLK_EXPORT(tblk_set_service);

int tblk_hold_tags(struct tblk_device *dev, bool hold)
{
	MutexGuard guard(tblk_index_lock);
	return hold_tags_locked(dev, hold);
}
TBLK_EXPORT(tblk_hold_tags);

int tblk_media(struct tblk_device *dev, enum tblk_media_event what)
{
	if (!dev->config.removable)
		return -EINVAL;
	{
		SpinLockIrqSaveGuard guard(dev->lock);
		switch (what) {
		case tblk_media_event::eject:
			dev->media_events |= DISK_EVENT_EJECT_REQUEST | DISK_EVENT_MEDIA_CHANGE;
			break;
		case tblk_media_event::insert:
		case tblk_media_event::change:
			dev->media_events |= DISK_EVENT_MEDIA_CHANGE;
			break;
		}
	}
	disk_flush_events(dev->disk, 0);
	return 0;
}
TBLK_EXPORT(tblk_media);

int tblk_control(const char *line)
{
	char buf[CTL_MAX];
	if (strlcpy(buf, line, sizeof(buf)) >= sizeof(buf))
		return -EINVAL;
	return control_line(buf);
}
TBLK_EXPORT(tblk_control);

} // extern "C"

static int __init tblk_init(void)
{
	tblk_major = register_blkdev(0, tblk_name);
	if (tblk_major < 0)
		return tblk_major;
	tblk_debugfs_dir = debugfs_create_dir(tblk_name, nullptr);
	if (tblk_debugfs_dir)
		tblk_control_file = debugfs_create_file("control", 0200, tblk_debugfs_dir, nullptr, &ctl_fops);
	struct tblk_config config = tblk_default_config(
		static_cast<u64>(tblk_size_kb) * 2,
		tblk_request_based ? tblk_personality::request_based : tblk_personality::bio_based);
	config.max_discard_sectors = tblk_discard_sectors;
	config.secure_discard = true;
	config.discard_zeroes_data = true;
	config.read_only = tblk_ro != 0;
	if (tblk_phys_addr) {
		char *end;
		config.phys_start = memparse(tblk_phys_addr, &end);
		if (end == tblk_phys_addr || *end || !config.phys_start) {
			printk(KERN_ERR "%s: tblk_phys_addr=%s is no address\n", tblk_name, tblk_phys_addr);
			return 0;
		}
	}
	if (!tblk_create(&config))
		printk(KERN_ERR "%s: cannot create %s0\n", tblk_name, tblk_name);
	return 0;
}

#ifdef MODULE
// Every device goes, the owners of tag sets last since others may share
// them; the control file goes first so that no new device appears
// meanwhile.
static void __exit tblk_exit(void)
{
	debugfs_remove(tblk_control_file);
	for (int pass = 0; pass < 2; pass++) {
		const bool owners = pass == 1;
		for (int i = 0; i < TBLK_MAX_DEVICES; i++) {
			struct tblk_device *dev;
			{
				MutexGuard guard(tblk_index_lock);
				dev = tblk_devices[i];
			}
			if (dev && (dev->set == &dev->tag_set) == owners)
				tblk_destroy(dev);
		}
	}
	debugfs_remove(tblk_debugfs_dir);
	unregister_blkdev(tblk_major, tblk_name);
}
module_init(tblk_init);
module_exit(tblk_exit);
#else
// After the schedulers (device level, registered earlier in link order).
late_initcall(tblk_init);
#endif
