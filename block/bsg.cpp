// bsg: every registered request-based queue gets a character device
// ("bsg/NAME") through which a program sends SCSI commands described by
// version-4 headers, either synchronously through an ioctl or by writing
// headers and later reading back the completed ones.
#include <uapi/varno/fcntl.h>
#include <uapi/varno/sg.h>
#include <varno/bio.h>
#include <varno/bio_map.h>
#include <varno/blk_scsi.h>
#include <varno/blkdev.h>
#include <varno/bsg.h>
#include <varno/capability.h>
#include <varno/cdev.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kdev_t.h>
#include <varno/list.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/uaccess.h>
#include <varno/wait.h>

#include "scsi_ioctl-rules.h"

namespace {

constexpr int BSG_MAX_DEVS = 32768;
constexpr int BSG_LIST_ARRAY_SIZE = 8;
constexpr int BSG_DEFAULT_CMDS = 64;
constexpr unsigned int BSG_F_BLOCK = 1;
constexpr size_t kHdrSize = sizeof(struct sg_io_v4);

struct bsg_device {
	struct request_queue *queue;
	spinlock_t lock; // the lists, the counters and max_queue
	struct list_head busy_list;
	struct list_head done_list;
	struct hlist_node dev_list;
	atomic_t ref_count;
	int queued_cmds;
	int done_cmds;
	wait_queue_head_t wq_done;
	wait_queue_head_t wq_free;
	char name[20];
	int max_queue;
	unsigned long flags;
};

struct bsg_command {
	struct bsg_device *bd;
	struct list_head list;
	struct request *rq;
	struct bio *bio;
	struct bio *bidi_bio;
	int err;
	struct sg_io_v4 hdr;
	char sense[SG_SENSE_BUFFER];
};

constinit DEFINE_MUTEX(bsg_mutex); // bsg_minor_idr, bsg_device_list, registration
constinit DEFINE_IDR(bsg_minor_idr);
struct hlist_head bsg_device_list[BSG_LIST_ARRAY_SIZE];
struct class_ *bsg_class;
int bsg_major;
struct kmem_cache *bsg_cmd_cachep;
struct cdev bsg_cdev;

struct hlist_head *bsg_dev_idx_hash(int index) { return &bsg_device_list[index & (BSG_LIST_ARRAY_SIZE - 1)]; }

void bsg_set_block(struct bsg_device *bd, struct file *file)
{
	if (file->f_flags & O_NONBLOCK)
		__atomic_and_fetch(&bd->flags, ~(1UL << BSG_F_BLOCK), __ATOMIC_RELAXED);
	else
		__atomic_or_fetch(&bd->flags, 1UL << BSG_F_BLOCK, __ATOMIC_RELAXED);
}

bool bsg_blocking(struct bsg_device *bd) { return __atomic_load_n(&bd->flags, __ATOMIC_RELAXED) & (1UL << BSG_F_BLOCK); }

// The command block, its filter check and time-out.
int blk_fill_sgv4_hdr_rq(struct request_queue *q, struct request *rq, struct sg_io_v4 *hdr, fmode_t mode)
{
	if (hdr->request_len > BLK_MAX_CDB) {
		rq->cmd = static_cast<unsigned char *>(kzalloc(hdr->request_len, static_cast<gfp_t>(GFP_KERNEL) | GFP_NOWARN));
		if (!rq->cmd)
			return -ENOMEM;
	}
	if (copy_from_user(rq->cmd, reinterpret_cast<const void __user *>(hdr->request), hdr->request_len))
		return -EFAULT;
	if (hdr->subprotocol == SG_V4_SUBPROTOCOL_COMMAND) {
		if (blk_verify_command(rq->cmd, mode & FMODE_WRITE))
			return -EPERM;
	} else if (!capable(CAP_SYS_RAWIO)) {
		return -EPERM;
	}
	rq->cmd_len = static_cast<unsigned short>(hdr->request_len);
	rq->timeout = static_cast<unsigned int>(scsi_rules::pass_through_timeout(
		static_cast<unsigned int>(msecs_to_jiffies(hdr->timeout)), q->sg_timeout, HZ));
	return 0;
}

void free_cmd_block(struct request *rq)
{
	if (rq->cmd != rq->__cmd)
		kfree(rq->cmd);
	rq->cmd = rq->__cmd;
}

// A request for the header, its data mapped: the request or an error.
struct request *bsg_map_hdr(struct bsg_device *bd, struct sg_io_v4 *hdr, fmode_t mode, u8 *sense)
{
	struct request_queue *q = bd->queue;
	if (!q->bsg_dev.class_dev)
		return static_cast<struct request *>(ERR_PTR(-ENXIO));
	int ret = scsi_rules::sg_v4_check(*hdr);
	if (ret)
		return static_cast<struct request *>(ERR_PTR(ret));
	int rw = hdr->dout_xfer_len ? WRITE : READ;

	struct request *rq = blk_get_request(q, rw, GFP_KERNEL);
	if (IS_ERR_OR_NULL(rq))
		return static_cast<struct request *>(ERR_PTR(-ENOMEM));
	blk_rq_set_block_pc(rq);
	struct request *next_rq = nullptr;
	ret = blk_fill_sgv4_hdr_rq(q, rq, hdr, mode);
	if (ret)
		goto out;

	if (rw == WRITE && hdr->din_xfer_len) {
		if (!blk_queue_flag(q, QUEUE_FLAG_BIDI)) {
			ret = -EOPNOTSUPP;
			goto out;
		}
		next_rq = blk_get_request(q, READ, GFP_KERNEL);
		if (IS_ERR_OR_NULL(next_rq)) {
			next_rq = nullptr;
			ret = -ENOMEM;
			goto out;
		}
		rq->next_rq = next_rq;
		next_rq->cmd_type = rq->cmd_type;
		ret = blk_rq_map_user(q, next_rq, nullptr, reinterpret_cast<void __user *>(hdr->din_xferp),
				      hdr->din_xfer_len, GFP_KERNEL);
		if (ret)
			goto out;
	}
	if (hdr->dout_xfer_len)
		ret = blk_rq_map_user(q, rq, nullptr, reinterpret_cast<void __user *>(hdr->dout_xferp),
				      hdr->dout_xfer_len, GFP_KERNEL);
	else if (hdr->din_xfer_len)
		ret = blk_rq_map_user(q, rq, nullptr, reinterpret_cast<void __user *>(hdr->din_xferp),
				      hdr->din_xfer_len, GFP_KERNEL);
	if (ret)
		goto out;
	rq->sense = sense;
	rq->sense_len = 0;
	return rq;
out:
	free_cmd_block(rq);
	blk_put_request(rq);
	if (next_rq) {
		if (next_rq->bio) {
			blk_rq_unmap_user(next_rq->bio);
			next_rq->bio = nullptr;
		}
		blk_put_request(next_rq);
	}
	return static_cast<struct request *>(ERR_PTR(ret));
}

int blk_complete_sgv4_hdr_rq(struct request *rq, struct sg_io_v4 *hdr, struct bio *bio, struct bio *bidi_bio)
{
	int ret = 0;
	u32 errors = static_cast<u32>(rq->errors);
	hdr->device_status = errors & 0xff;
	hdr->transport_status = (errors >> 16) & 0xff;
	hdr->driver_status = (errors >> 24) & 0xff;
	hdr->info = 0;
	if (hdr->device_status || hdr->transport_status || hdr->driver_status)
		hdr->info |= SG_INFO_CHECK;
	hdr->response_len = 0;
	if (rq->sense_len && hdr->response) {
		// Both callers lend a sense buffer of SG_SENSE_BUFFER bytes: a
		// driver that claims more must not hand the bytes past it out.
		unsigned int len = min(min(hdr->max_response_len, rq->sense_len), SG_SENSE_BUFFER);
		if (copy_to_user(reinterpret_cast<void __user *>(hdr->response), rq->sense, len))
			ret = -EFAULT;
		else
			hdr->response_len = len;
	}
	if (rq->next_rq) {
		hdr->dout_resid = static_cast<s32>(rq->resid_len);
		hdr->din_resid = static_cast<s32>(rq->next_rq->resid_len);
		// Ending the request ended these bios; only the mapping is left.
		blk_rq_unmap_user(bidi_bio);
		blk_put_request(rq->next_rq);
		rq->next_rq = nullptr;
	} else if (rq_data_dir(rq) == READ) {
		hdr->din_resid = static_cast<s32>(rq->resid_len);
	} else {
		hdr->dout_resid = static_cast<s32>(rq->resid_len);
	}
	if (!ret && rq->errors < 0)
		ret = rq->errors;
	// Data that could not reach the caller's buffer is a failure too.
	int unmap = blk_rq_unmap_user(bio);
	if (!ret)
		ret = unmap;
	free_cmd_block(rq);
	blk_put_request(rq);
	return ret;
}

void bsg_free_command(struct bsg_command *bc)
{
	struct bsg_device *bd = bc->bd;
	kmem_cache_free(bsg_cmd_cachep, bc);
	{
		SpinLockIrqSaveGuard guard(bd->lock);
		bd->queued_cmds--;
	}
	wake_up(&bd->wq_free);
}

struct bsg_command *bsg_alloc_command(struct bsg_device *bd)
{
	{
		SpinLockIrqSaveGuard guard(bd->lock);
		if (bd->queued_cmds >= bd->max_queue)
			return static_cast<struct bsg_command *>(ERR_PTR(-EINVAL));
		bd->queued_cmds++;
	}
	auto *bc = static_cast<struct bsg_command *>(kmem_cache_zalloc(bsg_cmd_cachep, GFP_KERNEL));
	if (!bc) {
		SpinLockIrqSaveGuard guard(bd->lock);
		bd->queued_cmds--;
		return static_cast<struct bsg_command *>(ERR_PTR(-ENOMEM));
	}
	bc->bd = bd;
	INIT_LIST_HEAD(&bc->list);
	return bc;
}

// Completion, in the block completion context.
void bsg_rq_end_io(struct request *rq, int)
{
	auto *bc = static_cast<struct bsg_command *>(rq->end_io_data);
	struct bsg_device *bd = bc->bd;
	bc->hdr.duration = static_cast<u32>((static_cast<u32>(jiffies) - bc->hdr.duration) * (1000 / HZ));
	{
		SpinLockIrqSaveGuard guard(bd->lock);
		list_move_tail(&bc->list, &bd->done_list);
		bd->done_cmds++;
	}
	wake_up(&bd->wq_done);
}

void bsg_add_command(struct bsg_device *bd, struct request_queue *q, struct bsg_command *bc, struct request *rq)
{
	int at_head = !(bc->hdr.flags & SG_V4_FLAG_AT_TAIL);
	bc->rq = rq;
	bc->bio = rq->bio;
	if (rq->next_rq)
		bc->bidi_bio = rq->next_rq->bio;
	bc->hdr.duration = static_cast<u32>(jiffies);
	{
		SpinLockIrqSaveGuard guard(bd->lock);
		list_add_tail(&bc->list, &bd->busy_list);
	}
	rq->end_io_data = bc;
	blk_execute_rq_nowait(q, nullptr, rq, at_head, bsg_rq_end_io);
}

struct bsg_command *bsg_next_done_cmd(struct bsg_device *bd)
{
	SpinLockIrqSaveGuard guard(bd->lock);
	if (!bd->done_cmds)
		return nullptr;
	struct bsg_command *bc = list_first_entry(&bd->done_list, struct bsg_command, list);
	list_del(&bc->list);
	bd->done_cmds--;
	return bc;
}

struct bsg_command *bsg_get_done_cmd(struct bsg_device *bd)
{
	for (;;) {
		if (struct bsg_command *bc = bsg_next_done_cmd(bd))
			return bc;
		if (!bsg_blocking(bd))
			return static_cast<struct bsg_command *>(ERR_PTR(-EAGAIN));
		int ret = wait_event_interruptible(bd->wq_done, __atomic_load_n(&bd->done_cmds, __ATOMIC_RELAXED));
		if (ret)
			return static_cast<struct bsg_command *>(ERR_PTR(-ERESTARTSYS));
	}
}

int bsg_complete_all_commands(struct bsg_device *bd)
{
	// Closing always waits.
	__atomic_or_fetch(&bd->flags, 1UL << BSG_F_BLOCK, __ATOMIC_RELAXED);
	wait_event_io(bd->wq_done, [bd] {
		SpinLockIrqSaveGuard guard(bd->lock);
		BUG_ON(bd->done_cmds > bd->queued_cmds);
		return bd->done_cmds == bd->queued_cmds;
	}());
	int ret = 0;
	for (;;) {
		{
			SpinLockIrqSaveGuard guard(bd->lock);
			if (!bd->queued_cmds)
				break;
		}
		struct bsg_command *bc = bsg_get_done_cmd(bd);
		if (IS_ERR(bc))
			break;
		int tret = blk_complete_sgv4_hdr_rq(bc->rq, &bc->hdr, bc->bio, bc->bidi_bio);
		if (!ret)
			ret = tret;
		bsg_free_command(bc);
	}
	return ret;
}

// The byte count when some headers were taken and the error is a soft
// one, else the error.
ssize_t partial_result(size_t bytes, int ret)
{
	if (bytes && (ret == -ENOSPC || ret == -EAGAIN || ret == -ENODATA))
		return static_cast<ssize_t>(bytes);
	return ret ? ret : static_cast<ssize_t>(bytes);
}

ssize_t bsg_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	auto *bd = static_cast<struct bsg_device *>(file->private_data);
	bsg_set_block(bd, file);
	if (count % kHdrSize)
		return -EINVAL;
	size_t bytes_read = 0;
	int ret = 0;
	while (count >= kHdrSize) {
		struct bsg_command *bc = bsg_get_done_cmd(bd);
		if (IS_ERR(bc)) {
			ret = static_cast<int>(PTR_ERR(bc));
			break;
		}
		ret = blk_complete_sgv4_hdr_rq(bc->rq, &bc->hdr, bc->bio, bc->bidi_bio);
		if (copy_to_user(buf, &bc->hdr, kHdrSize))
			ret = -EFAULT;
		bsg_free_command(bc);
		if (ret)
			break;
		buf += kHdrSize;
		bytes_read += kHdrSize;
		count -= kHdrSize;
	}
	*ppos = static_cast<loff_t>(bytes_read);
	return partial_result(bytes_read, ret);
}

int __bsg_write(struct bsg_device *bd, const char __user *buf, size_t count, ssize_t *bytes_written, fmode_t mode)
{
	if (count % kHdrSize)
		return -EINVAL;
	struct request_queue *q = bd->queue;
	int ret = 0;
	while (count >= kHdrSize) {
		struct bsg_command *bc = bsg_alloc_command(bd);
		if (IS_ERR(bc)) {
			ret = static_cast<int>(PTR_ERR(bc));
			break;
		}
		if (copy_from_user(&bc->hdr, buf, kHdrSize)) {
			ret = -EFAULT;
			bsg_free_command(bc);
			break;
		}
		struct request *rq = bsg_map_hdr(bd, &bc->hdr, mode, reinterpret_cast<u8 *>(bc->sense));
		if (IS_ERR(rq)) {
			ret = static_cast<int>(PTR_ERR(rq));
			bsg_free_command(bc);
			break;
		}
		bsg_add_command(bd, q, bc, rq);
		buf += kHdrSize;
		*bytes_written += kHdrSize;
		count -= kHdrSize;
	}
	return ret;
}

ssize_t bsg_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	auto *bd = static_cast<struct bsg_device *>(file->private_data);
	bsg_set_block(bd, file);
	ssize_t bytes_written = 0;
	int ret = __bsg_write(bd, buf, count, &bytes_written, file->f_mode & FMODE_WRITE);
	*ppos = bytes_written;
	return partial_result(static_cast<size_t>(bytes_written), ret);
}

unsigned int bsg_poll(struct file *file, poll_table *wait)
{
	auto *bd = static_cast<struct bsg_device *>(file->private_data);
	poll_wait(file, &bd->wq_done, wait);
	poll_wait(file, &bd->wq_free, wait);
	unsigned int mask = 0;
	SpinLockIrqSaveGuard guard(bd->lock);
	if (!list_empty(&bd->done_list))
		mask |= POLLIN | POLLRDNORM;
	if (bd->queued_cmds < bd->max_queue)
		mask |= POLLOUT;
	return mask;
}

int bsg_sg_io(struct bsg_device *bd, fmode_t mode, void __user *uarg)
{
	struct sg_io_v4 hdr;
	if (copy_from_user(&hdr, uarg, sizeof(hdr)))
		return -EFAULT;
	char sense[SG_SENSE_BUFFER] = {};
	struct request *rq = bsg_map_hdr(bd, &hdr, mode, reinterpret_cast<u8 *>(sense));
	if (IS_ERR(rq))
		return static_cast<int>(PTR_ERR(rq));
	struct bio *bio = rq->bio;
	struct bio *bidi_bio = rq->next_rq ? rq->next_rq->bio : nullptr;
	int at_head = !(hdr.flags & SG_V4_FLAG_AT_TAIL);
	blk_execute_rq(bd->queue, nullptr, rq, at_head);
	int ret = blk_complete_sgv4_hdr_rq(rq, &hdr, bio, bidi_bio);
	if (copy_to_user(uarg, &hdr, sizeof(hdr)))
		return -EFAULT;
	return ret;
}

long bsg_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *bd = static_cast<struct bsg_device *>(file->private_data);
	void __user *uarg = reinterpret_cast<void __user *>(arg);
	switch (cmd) {
	case sg_cmd::get_queue_depth:
		return put_user(bd->max_queue, static_cast<int __user *>(uarg));
	case sg_cmd::set_queue_depth: {
		int queue;
		if (get_user(queue, static_cast<int __user *>(uarg)))
			return -EFAULT;
		if (queue < 1)
			return -EINVAL;
		SpinLockIrqSaveGuard guard(bd->lock);
		bd->max_queue = queue;
		return 0;
	}
	case sg_cmd::io:
		return bsg_sg_io(bd, file->f_mode, uarg);
	case sg_cmd::get_version:
	case sg_cmd::get_idlun:
	case sg_cmd::get_bus_number:
	case sg_cmd::set_timeout:
	case sg_cmd::get_timeout:
	case sg_cmd::get_reserved_size:
	case sg_cmd::set_reserved_size:
	case sg_cmd::emulated_host:
	case sg_cmd::send_command:
		return scsi_cmd_ioctl(bd->queue, nullptr, file->f_mode, cmd, uarg);
	default:
		return -ENOTTY;
	}
}

void bsg_kref_release_function(struct kref *kref)
{
	auto *bcd = container_of(kref, struct bsg_class_device, ref);
	struct device *parent = bcd->parent;
	if (bcd->release)
		bcd->release(parent);
	put_device(parent);
}

void bsg_put_class(struct bsg_class_device *bcd)
{
	// The last put may free the queue's owner; the mutex is not held.
	kref_put(&bcd->ref, bsg_kref_release_function);
}

int bsg_put_device(struct bsg_device *bd)
{
	struct request_queue *q = bd->queue;
	struct bsg_class_device *bcd = &q->bsg_dev;
	{
		MutexGuard guard(bsg_mutex);
		if (!atomic_dec_and_test(&bd->ref_count)) {
			guard.unlock();
			bsg_put_class(bcd);
			return 0;
		}
		hlist_del(&bd->dev_list);
	}
	int ret = bsg_complete_all_commands(bd);
	kfree(bd);
	bsg_put_class(bcd);
	blk_put_queue(q);
	return ret;
}

int bsg_open(struct inode *inode, struct file *file)
{
	int minor = static_cast<int>(MINOR(inode->i_rdev));
	struct bsg_class_device *bcd;
	struct bsg_device *bd = nullptr;
	MutexGuard guard(bsg_mutex);
	bcd = static_cast<struct bsg_class_device *>(idr_find(&bsg_minor_idr, minor));
	if (!bcd)
		return -ENODEV;
	if (!atomic_inc_not_zero(&bcd->ref.refcount)) {
		WARN_ON_ONCE(1);
		return -ENODEV;
	}
	struct hlist_head *head = bsg_dev_idx_hash(minor);
	struct bsg_device *it;
	hlist_for_each_entry(it, head, dev_list) {
		if (it->queue == bcd->queue) {
			atomic_inc(&it->ref_count);
			bd = it;
			break;
		}
	}
	if (!bd) {
		struct request_queue *q = bcd->queue;
		int err = 0;
		if (!blk_get_queue(q)) {
			err = -ENXIO;
		} else {
			bd = static_cast<struct bsg_device *>(kzalloc(sizeof(*bd), GFP_KERNEL));
			if (!bd) {
				blk_put_queue(q);
				err = -ENOMEM;
			}
		}
		if (err) {
			guard.unlock();
			bsg_put_class(bcd);
			return err;
		}
		bd->queue = q;
		spin_lock_init(&bd->lock);
		INIT_LIST_HEAD(&bd->busy_list);
		INIT_LIST_HEAD(&bd->done_list);
		init_waitqueue_head(&bd->wq_done);
		init_waitqueue_head(&bd->wq_free);
		bd->max_queue = BSG_DEFAULT_CMDS;
		bsg_set_block(bd, file);
		atomic_set(&bd->ref_count, 1);
		hlist_add_head(&bd->dev_list, head);
		strlcpy(bd->name, dev_name(bcd->class_dev), sizeof(bd->name));
	}
	file->private_data = bd;
	return 0;
}

int bsg_release(struct inode *, struct file *file)
{
	auto *bd = static_cast<struct bsg_device *>(file->private_data);
	file->private_data = nullptr;
	return bsg_put_device(bd);
}

const struct file_operations bsg_fops = {
	.owner = THIS_MODULE,
	.llseek = default_llseek,
	.read = bsg_read,
	.write = bsg_write,
	.poll = bsg_poll,
	.unlocked_ioctl = bsg_ioctl,
	.open = bsg_open,
	.release = bsg_release,
};

char *bsg_devnode(struct device *dev, u16 *)
{
	return kasprintf(GFP_KERNEL, "bsg/%s", dev_name(dev));
}

} // namespace

extern "C" {

void bsg_unregister_queue(struct request_queue *q)
{
	struct bsg_class_device *bcd = &q->bsg_dev;
	if (!bcd->class_dev)
		return;
	{
		MutexGuard guard(bsg_mutex);
		idr_remove(&bsg_minor_idr, bcd->minor);
		if (q->kobj.sd)
			sysfs_remove_link(&q->kobj, "bsg");
		device_unregister(bcd->class_dev);
		bcd->class_dev = nullptr;
	}
	bsg_put_class(bcd);
}
EXPORT_SYMBOL(bsg_unregister_queue);

int bsg_register_queue(struct request_queue *q, struct device *parent, const char *name,
		       void (*release)(struct device *))
{
	// Only queues that take requests carry commands.
	if (!q->request_fn && !q->mq_ops)
		return 0;
	if (!bsg_class)
		return -ENODEV;
	struct bsg_class_device *bcd = &q->bsg_dev;
	memset(bcd, 0, sizeof(*bcd));
	const char *devname = name ? name : dev_name(parent);
	MutexGuard guard(bsg_mutex);
	int ret = idr_alloc(&bsg_minor_idr, bcd, 0, BSG_MAX_DEVS, GFP_KERNEL);
	if (ret < 0) {
		if (ret == -ENOSPC) {
			printk(KERN_ERR "bsg: too many bsg devices\n");
			ret = -EINVAL;
		}
		return ret;
	}
	bcd->minor = ret;
	bcd->queue = q;
	bcd->parent = get_device(parent);
	bcd->release = release;
	kref_init(&bcd->ref);
	dev_t dev = MKDEV(bsg_major, bcd->minor);
	struct device *class_dev = device_create(bsg_class, parent, dev, nullptr, "%s", devname);
	if (IS_ERR(class_dev)) {
		ret = static_cast<int>(PTR_ERR(class_dev));
		goto put_dev;
	}
	bcd->class_dev = class_dev;
	if (q->kobj.sd) {
		ret = sysfs_create_link(&q->kobj, &bcd->class_dev->kobj, "bsg");
		if (ret)
			goto unregister_class_dev;
	}
	return 0;
unregister_class_dev:
	device_unregister(class_dev);
	bcd->class_dev = nullptr;
put_dev:
	put_device(parent);
	idr_remove(&bsg_minor_idr, bcd->minor);
	return ret;
}
EXPORT_SYMBOL(bsg_register_queue);

} // extern "C"

namespace {

int bsg_init()
{
	bsg_cmd_cachep = kmem_cache_create("bsg_cmd", sizeof(struct bsg_command), 0, 0, nullptr);
	if (!bsg_cmd_cachep) {
		printk(KERN_ERR "bsg: failed creating slab cache\n");
		return -ENOMEM;
	}
	for (auto &head : bsg_device_list)
		INIT_HLIST_HEAD(&head);
	bsg_class = class_create(THIS_MODULE, "bsg");
	int ret;
	dev_t devid;
	if (IS_ERR(bsg_class)) {
		ret = static_cast<int>(PTR_ERR(bsg_class));
		bsg_class = nullptr;
		goto destroy_kmemcache;
	}
	bsg_class->devnode = bsg_devnode;
	ret = alloc_chrdev_region(&devid, 0, BSG_MAX_DEVS, "bsg");
	if (ret)
		goto destroy_bsg_class;
	bsg_major = static_cast<int>(MAJOR(devid));
	cdev_init(&bsg_cdev, &bsg_fops);
	ret = cdev_add(&bsg_cdev, MKDEV(bsg_major, 0), BSG_MAX_DEVS);
	if (ret)
		goto unregister_chrdev;
	printk(KERN_INFO "Block layer SCSI generic (bsg) driver version 0.4 loaded (major %d)\n", bsg_major);
	return 0;
unregister_chrdev:
	unregister_chrdev_region(MKDEV(bsg_major, 0), BSG_MAX_DEVS);
destroy_bsg_class:
	class_destroy(bsg_class);
	bsg_class = nullptr;
destroy_kmemcache:
	kmem_cache_destroy(bsg_cmd_cachep);
	return ret;
}
device_initcall(bsg_init);

} // namespace
