// SCSI command pass-through on block devices: SG_IO, the older
// send-command interface with inline data, CD packet commands and the
// generic-driver queries, each command run as a packet request on the
// device's queue. A per-opcode filter decides who may send what: any
// opener what only reads, a writer what modifies, raw-I/O holders all.
#include <uapi/varno/sg.h>
#include <varno/bio.h>
#include <varno/bio_map.h>
#include <varno/blk_scsi.h>
#include <varno/blkdev.h>
#include <varno/capability.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/genhd.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/uio.h>

#include "scsi_ioctl-rules.h"

namespace {

using scsi_rules::blk_cmd_filter;

// Filled at start-up, read-only afterwards.
blk_cmd_filter blk_default_cmd_filter;

constexpr unsigned int kBlockPcTimeout = 60 * HZ;
constexpr u8 kStartStopUnit = 0x1B;

unsigned int ticks_to_msecs(unsigned long ticks) { return static_cast<unsigned int>(ticks * (1000 / HZ)); }

template <typename T> int put_int(void __user *arg, T value)
{
	return put_user(value, static_cast<T __user *>(arg));
}

int sg_get_timeout(struct request_queue *q)
{
	return static_cast<int>(scsi_rules::ticks_to_clock(q->sg_timeout, HZ));
}

int sg_set_timeout(struct request_queue *q, int __user *p)
{
	int timeout;
	if (get_user(timeout, p))
		return -EFAULT;
	q->sg_timeout = static_cast<unsigned int>(scsi_rules::clock_to_ticks(static_cast<unsigned int>(timeout), HZ));
	return 0;
}

int sg_set_reserved_size(struct request_queue *q, int __user *p)
{
	int size;
	if (get_user(size, p))
		return -EFAULT;
	long value = scsi_rules::reserved_size(size, queue_max_sectors(q));
	if (value < 0)
		return static_cast<int>(value);
	q->sg_reserved_size = static_cast<unsigned int>(value);
	return 0;
}

// The request's command block from the header, checked by the filter: a
// refused command is answered like an unreadable one.
int blk_fill_sghdr_rq(struct request_queue *q, struct request *rq, struct sg_io_hdr *hdr, fmode_t mode)
{
	if (copy_from_user(rq->cmd, reinterpret_cast<const void __user *>(hdr->cmdp), hdr->cmd_len))
		return -EFAULT;
	if (blk_verify_command(rq->cmd, mode & FMODE_WRITE))
		return -EFAULT;
	rq->cmd_len = hdr->cmd_len;
	rq->timeout = static_cast<unsigned int>(scsi_rules::pass_through_timeout(
		static_cast<unsigned int>(msecs_to_jiffies(hdr->timeout)), q->sg_timeout, HZ));
	return 0;
}

int blk_complete_sghdr_rq(struct request *rq, struct sg_io_hdr *hdr, struct bio *bio)
{
	scsi_rules::fill_status(*hdr, static_cast<u32>(rq->errors));
	hdr->resid = static_cast<s32>(rq->resid_len);
	hdr->sb_len_wr = 0;
	int r = 0;
	if (rq->sense_len && hdr->sbp) {
		unsigned int len = min(static_cast<unsigned int>(hdr->mx_sb_len), rq->sense_len);
		if (!copy_to_user(reinterpret_cast<void __user *>(hdr->sbp), rq->sense, len))
			hdr->sb_len_wr = static_cast<u8>(len);
		else
			r = -EFAULT;
	}
	int ret = blk_rq_unmap_user(bio);
	if (!r)
		r = ret;
	return r;
}

// Maps the header's data into the request: a checked user vector
// (shortened to the transfer length) or one buffer.
int sg_io_map_data(struct request_queue *q, struct request *rq, struct sg_io_hdr *hdr)
{
	if (hdr->iovec_count) {
		struct iovec fast[UIO_FASTIOV];
		struct iovec *iov = nullptr;
		ssize_t total = rw_copy_check_uvector(-1, reinterpret_cast<const struct iovec __user *>(hdr->dxferp),
						      hdr->iovec_count, UIO_FASTIOV, fast, &iov);
		int ret;
		if (total < 0) {
			ret = static_cast<int>(total);
		} else {
			auto *sgv = static_cast<struct sg_iovec *>(
				kmalloc(sizeof(struct sg_iovec) * hdr->iovec_count, GFP_KERNEL));
			if (!sgv) {
				ret = -ENOMEM;
			} else {
				for (unsigned int i = 0; i < hdr->iovec_count; i++)
					sgv[i] = {reinterpret_cast<u64>(iov[i].iov_base), iov[i].iov_len};
				unsigned int count = hdr->iovec_count;
				if (static_cast<u64>(total) > hdr->dxfer_len) {
					count = scsi_rules::shorten_iov(sgv, count, hdr->dxfer_len);
					hdr->iovec_count = static_cast<u16>(count);
					total = hdr->dxfer_len;
				}
				ret = blk_rq_map_user_iov(q, rq, nullptr, sgv, static_cast<int>(count),
							  static_cast<unsigned int>(total), GFP_KERNEL);
				kfree(sgv);
			}
		}
		if (iov != fast)
			kfree(iov);
		return ret;
	}
	if (hdr->dxfer_len)
		return blk_rq_map_user(q, rq, nullptr, reinterpret_cast<void __user *>(hdr->dxferp), hdr->dxfer_len,
				       GFP_KERNEL);
	return 0;
}

int sg_io(struct request_queue *q, struct gendisk *bd_disk, struct sg_io_hdr *hdr, fmode_t mode)
{
	int rw = scsi_rules::sg_io_check(*hdr, queue_max_hw_sectors(q));
	if (rw < 0)
		return rw;
	struct request *rq = blk_get_request(q, rw, GFP_KERNEL);
	if (IS_ERR_OR_NULL(rq))
		return -ENOMEM;
	blk_rq_set_block_pc(rq);
	int ret = blk_fill_sghdr_rq(q, rq, hdr, mode);
	if (ret) {
		blk_put_request(rq);
		return ret;
	}
	ret = sg_io_map_data(q, rq, hdr);
	if (ret) {
		blk_put_request(rq);
		return ret;
	}
	struct bio *bio = rq->bio;
	char sense[SG_SENSE_BUFFER];
	memset(sense, 0, sizeof(sense));
	rq->sense = sense;
	rq->sense_len = 0;
	rq->retries = 0;
	unsigned long start_time = jiffies;
	// The outcome is read from the request, not from the answer.
	blk_execute_rq(q, bd_disk, rq, 0);
	hdr->duration = ticks_to_msecs(jiffies - start_time);
	ret = blk_complete_sghdr_rq(rq, hdr, bio);
	blk_put_request(rq);
	return ret;
}

int sg_io_ioctl(struct request_queue *q, struct gendisk *bd_disk, fmode_t mode, void __user *arg)
{
	struct sg_io_hdr hdr;
	if (copy_from_user(&hdr, arg, sizeof(hdr)))
		return -EFAULT;
	int err = sg_io(q, bd_disk, &hdr, mode);
	if (err == -EFAULT)
		return err;
	if (copy_to_user(arg, &hdr, sizeof(hdr)))
		return -EFAULT;
	return err;
}

int cd_packet_command(struct request_queue *q, struct gendisk *bd_disk, fmode_t mode, void __user *arg)
{
	struct cdrom_generic_command cgc;
	if (copy_from_user(&cgc, arg, sizeof(cgc)))
		return -EFAULT;
	scsi_rules::cgc_direction dir = scsi_rules::cgc_to_dxfer(cgc.data_direction);
	if (!dir.ok)
		return -EINVAL;
	unsigned long timeout = scsi_rules::clock_to_ticks(static_cast<unsigned int>(cgc.timeout), HZ);
	struct sg_io_hdr hdr;
	memset(&hdr, 0, sizeof(hdr));
	hdr.interface_id = SG_INTERFACE_ID;
	hdr.cmd_len = sizeof(cgc.cmd);
	hdr.dxfer_len = cgc.buflen;
	hdr.dxfer_direction = dir.dxfer_direction;
	hdr.dxferp = cgc.buffer;
	hdr.sbp = cgc.sense;
	if (hdr.sbp)
		hdr.mx_sb_len = CGC_SENSE_SIZE;
	hdr.timeout = ticks_to_msecs(timeout);
	hdr.cmdp = reinterpret_cast<u64>(arg) + __builtin_offsetof(cdrom_generic_command, cmd);
	int err = sg_io(q, bd_disk, &hdr, mode);
	if (err == -EFAULT)
		return err;
	if (hdr.status)
		err = -EIO;
	cgc.stat = err;
	cgc.buflen = static_cast<u32>(hdr.resid);
	if (copy_to_user(arg, &cgc, sizeof(cgc)))
		return -EFAULT;
	return err;
}

// START STOP UNIT with byte 4 as given: close the tray or eject.
int __blk_send_generic(struct request_queue *q, struct gendisk *bd_disk, u8 data)
{
	struct request *rq = blk_get_request(q, WRITE, GFP_KERNEL);
	if (IS_ERR_OR_NULL(rq))
		return -ENOMEM;
	blk_rq_set_block_pc(rq);
	rq->timeout = kBlockPcTimeout;
	rq->cmd[0] = kStartStopUnit;
	rq->cmd[4] = data;
	rq->cmd_len = 6;
	int err = blk_execute_rq(q, bd_disk, rq, 0);
	blk_put_request(rq);
	return err;
}

} // namespace

extern "C" {

const unsigned char scsi_command_size_tbl[8] = {6, 10, 10, 12, 16, 12, 10, 10};
EXPORT_SYMBOL(scsi_command_size_tbl);
static_assert(sizeof(scsi_command_size_tbl) == sizeof(scsi_rules::scsi_command_size_tbl));

int blk_verify_command(unsigned char *cmd, fmode_t has_write_perm)
{
	return scsi_rules::verify_command(blk_default_cmd_filter, cmd[0], has_write_perm != 0, capable(CAP_SYS_RAWIO));
}
EXPORT_SYMBOL(blk_verify_command);

int sg_scsi_ioctl(struct request_queue *q, struct gendisk *disk, fmode_t mode, struct scsi_ioctl_command __user *sic)
{
	if (!sic)
		return -EINVAL;
	u32 inlen, outlen;
	if (get_user(inlen, &sic->inlen))
		return -EFAULT;
	if (get_user(outlen, &sic->outlen))
		return -EFAULT;
	if (inlen > SCSI_IOCTL_MAX_DATA || outlen > SCSI_IOCTL_MAX_DATA)
		return -EINVAL;
	u8 __user *data = sic->data;
	u8 opcode;
	if (get_user(opcode, data))
		return -EFAULT;

	unsigned int bytes = max(inlen, outlen);
	char *buffer = nullptr;
	if (bytes) {
		buffer = static_cast<char *>(kzalloc(bytes, static_cast<gfp_t>(GFP_USER) | q->bounce_gfp | GFP_NOWARN));
		if (!buffer)
			return -ENOMEM;
	}
	struct request *rq = blk_get_request(q, inlen ? WRITE : READ, GFP_KERNEL);
	if (IS_ERR_OR_NULL(rq)) {
		kfree(buffer);
		return -ENOMEM;
	}
	blk_rq_set_block_pc(rq);

	int err;
	unsigned int cmdlen = scsi_rules::command_size(opcode);
	char sense[SG_SENSE_BUFFER];
	rq->cmd_len = static_cast<unsigned short>(cmdlen);
	err = -EFAULT;
	if (copy_from_user(rq->cmd, data, cmdlen))
		goto error;
	data += cmdlen;
	if (inlen && copy_from_user(buffer, data, inlen))
		goto error;
	err = blk_verify_command(rq->cmd, mode & FMODE_WRITE);
	if (err)
		goto error;
	{
		scsi_rules::old_timing t = scsi_rules::old_interface_timing(opcode, HZ);
		rq->timeout = static_cast<unsigned int>(t.timeout);
		rq->retries = t.retries;
	}
	if (bytes && blk_rq_map_kern(q, rq, buffer, bytes, GFP_KERNEL)) {
		err = 0x04000000; // driver error: no memory for the data
		goto error;
	}
	memset(sense, 0, sizeof(sense));
	rq->sense = sense;
	rq->sense_len = 0;
	blk_execute_rq(q, disk, rq, 0);
	err = rq->errors & 0xff;
	if (err) {
		if (rq->sense_len && rq->sense) {
			unsigned int n = min(rq->sense_len, 16U);
			if (copy_to_user(sic->data, rq->sense, n))
				err = -EFAULT;
		}
	} else if (copy_to_user(sic->data, buffer, outlen)) {
		err = -EFAULT;
	}
error:
	kfree(buffer);
	blk_put_request(rq);
	return err;
}
EXPORT_SYMBOL(sg_scsi_ioctl);

int scsi_cmd_ioctl(struct request_queue *q, struct gendisk *bd_disk, fmode_t mode, unsigned int cmd,
		   void __user *arg)
{
	// A queue without requests (bio-based) cannot carry commands.
	if (!q || (!q->request_fn && !q->mq_ops))
		return -ENXIO;
	switch (cmd) {
	case sg_cmd::get_version:
		return put_int<int>(arg, SG_VERSION_NUM);
	case sg_cmd::get_idlun:
	case sg_cmd::get_bus_number:
		return put_int<int>(arg, 0);
	case sg_cmd::set_timeout:
		return sg_set_timeout(q, static_cast<int __user *>(arg));
	case sg_cmd::get_timeout:
		return sg_get_timeout(q);
	case sg_cmd::get_reserved_size:
		return put_int<int>(arg, static_cast<int>(q->sg_reserved_size));
	case sg_cmd::set_reserved_size:
		return sg_set_reserved_size(q, static_cast<int __user *>(arg));
	case sg_cmd::emulated_host:
		return put_int<int>(arg, 1);
	case sg_cmd::io:
		return sg_io_ioctl(q, bd_disk, mode, arg);
	case sg_cmd::cd_packet_command:
		return cd_packet_command(q, bd_disk, mode, arg);
	case sg_cmd::send_command:
		printk(KERN_WARNING "program %s is using a deprecated SCSI ioctl, please convert it to SG_IO\n",
		       current->comm);
		if (!arg)
			return -EINVAL;
		return sg_scsi_ioctl(q, bd_disk, mode, static_cast<struct scsi_ioctl_command __user *>(arg));
	case sg_cmd::close_tray:
		return __blk_send_generic(q, bd_disk, 0x03);
	case sg_cmd::eject:
		return __blk_send_generic(q, bd_disk, 0x02);
	default:
		return -ENOTTY;
	}
}
EXPORT_SYMBOL(scsi_cmd_ioctl);

int scsi_verify_blk_ioctl(struct block_device *bd, unsigned int cmd)
{
	if (bd && bd == bd->bd_contains)
		return 0;
	switch (scsi_rules::partition_command(cmd)) {
	case scsi_rules::partition_answer::allowed:
		return 0;
	case scsi_rules::partition_answer::refused_quietly:
		return -ENOIOCTLCMD;
	case scsi_rules::partition_answer::refused_unless_rawio:
		break;
	}
	if (capable(CAP_SYS_RAWIO))
		return 0;
	static DEFINE_RATELIMIT_STATE(partition_warning, 5 * HZ, 10);
	if (__ratelimit(&partition_warning))
		printk(KERN_WARNING "%s: sending ioctl %x to a partition!\n", current->comm, cmd);
	return -ENOIOCTLCMD;
}
EXPORT_SYMBOL(scsi_verify_blk_ioctl);

int scsi_cmd_blk_ioctl(struct block_device *bd, fmode_t mode, unsigned int cmd, void __user *arg)
{
	int ret = scsi_verify_blk_ioctl(bd, cmd);
	if (ret < 0)
		return ret;
	return scsi_cmd_ioctl(bd->bd_disk->queue, bd->bd_disk, mode, cmd, arg);
}
EXPORT_SYMBOL(scsi_cmd_blk_ioctl);

} // extern "C"

namespace {

int blk_scsi_ioctl_init()
{
	blk_default_cmd_filter = scsi_rules::default_filter();
	return 0;
}
fs_initcall(blk_scsi_ioctl_init);

} // namespace
