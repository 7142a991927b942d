// SCSI command pass-through on block devices: SG_IO, the older
// send-command and CD packet interfaces, the generic-driver queries, and
// the per-opcode command filter (block/scsi_ioctl.cpp).
#pragma once

#include <varno/fs.h>
#include <varno/types.h>

struct block_device;
struct gendisk;
struct request_queue;
struct sg_io_hdr;
struct scsi_ioctl_command;

extern "C" {
extern const unsigned char scsi_command_size_tbl[8];
int blk_verify_command(unsigned char *cmd, fmode_t has_write_perm);
int scsi_verify_blk_ioctl(struct block_device *bd, unsigned int cmd);
int scsi_cmd_ioctl(struct request_queue *q, struct gendisk *bd_disk, fmode_t mode, unsigned int cmd,
		   void __user *arg);
int scsi_cmd_blk_ioctl(struct block_device *bd, fmode_t mode, unsigned int cmd, void __user *arg);
int sg_scsi_ioctl(struct request_queue *q, struct gendisk *disk, fmode_t mode, struct scsi_ioctl_command __user *sic);
}
