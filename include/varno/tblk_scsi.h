// tblk's SCSI command responder: answers the packet requests that reach a
// tblk disk through SG_IO and bsg as a small direct-access device would
// (drivers/block/tblk_scsi.cpp).
#pragma once

#include <varno/types.h>

struct page;
struct request;

// What the responder needs of the device; rw and flush are called with
// the device's lock held, as the responder itself is.
struct tblk_scsi_target {
	u64 capacity_sectors;
	unsigned int logical_block_size;
	bool read_only;
	bool write_cache;
	void *ctx;
	// len bytes at pos on the device to or from the page at offset.
	int (*rw)(void *ctx, u64 pos, struct page *page, unsigned int offset, unsigned int len, bool write);
	void (*flush)(void *ctx);
};

// Sense keys and additional sense codes the responder answers with.
inline constexpr u8 TBLK_SENSE_ILLEGAL_REQUEST = 0x05;
inline constexpr u8 TBLK_SENSE_DATA_PROTECT = 0x07;
inline constexpr u8 TBLK_SENSE_MEDIUM_ERROR = 0x03;
inline constexpr u8 TBLK_ASC_INVALID_OPCODE = 0x20;
inline constexpr u8 TBLK_ASC_LBA_OUT_OF_RANGE = 0x21;
inline constexpr u8 TBLK_ASC_INVALID_FIELD = 0x24;
inline constexpr u8 TBLK_ASC_WRITE_PROTECTED = 0x27;
inline constexpr u8 TBLK_STATUS_CHECK_CONDITION = 0x02;

extern "C" {
// Runs the request's command block against the target: sets the status
// (rq->errors), sense and residual; returns 0, or -EIO when the status is
// not GOOD, for ending the request.
int tblk_scsi_execute(struct request *rq, const struct tblk_scsi_target *target);
}
