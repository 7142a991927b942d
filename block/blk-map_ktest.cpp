// Kernel buffers on pass-through requests, answered by tblk's SCSI
// responder: a buffer on the stack always goes through copies, an aligned
// kernel buffer is mapped as it lies, a buffer the queue cannot take whole
// is refused, and single-queue and multi-queue disks both answer; user
// segment arrays too large to count are refused before anything is pinned.
#include <varno/bio.h>
#include <varno/bio_map.h>
#include <varno/blkdev.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/tblk.h>

#include "tblk_test_disk.h"

namespace {

tblk_config disk_config(tblk_personality p, unsigned int max_hw_sectors = 0)
{
	tblk_config cfg = tblk_basic_config(2048, p);
	cfg.max_hw_sectors = max_hw_sectors;
	return cfg;
}

using Disk = TblkTestDevice;

// A read request carrying the command block cdb, or an error pointer
// or null as blk_get_request gives.
struct request *command_request(struct request_queue *q, const u8 *cdb, unsigned int cdb_len)
{
	struct request *rq = blk_get_request(q, READ, GFP_KERNEL);
	if (IS_ERR_OR_NULL(rq))
		return rq;
	blk_rq_set_block_pc(rq);
	memcpy(rq->cmd, cdb, cdb_len);
	rq->cmd_len = static_cast<unsigned short>(cdb_len);
	rq->timeout = 60 * HZ;
	return rq;
}

// Runs a 6- or 10-byte command block reading `len` bytes into buf; the
// request's flags before execution go to *flags.
int run_read(struct request_queue *q, const u8 *cdb, unsigned int cdb_len, void *buf, unsigned int len,
	     u64 *flags, int *status)
{
	struct request *rq = command_request(q, cdb, cdb_len);
	if (IS_ERR_OR_NULL(rq))
		return -ENOMEM;
	int ret = blk_rq_map_kern(q, rq, buf, len, GFP_KERNEL);
	if (ret) {
		blk_put_request(rq);
		return ret;
	}
	*flags = rq->cmd_flags;
	blk_execute_rq(q, nullptr, rq, 0);
	*status = rq->errors;
	blk_put_request(rq);
	return 0;
}

constexpr u8 kInquiry[6] = {0x12, 0, 0, 0, 36, 0};
constexpr u8 kReadCapacity[10] = {0x25};
// An opcode the test driver does not know.
constexpr u8 kUnknownOpcode[6] = {0xC0};

} // namespace

KTEST(blk_map, a_stack_buffer_goes_through_copies)
{
	constexpr tblk_personality kinds[] = {tblk_personality::request_based, tblk_personality::multi_queue};
	for (tblk_personality p : kinds) {
		Disk d(disk_config(p));
		KT_ASSERT(d.dev());
		u8 reply[36];
		memset(reply, 0, sizeof(reply));
		u64 flags = 0;
		int status = -1;
		KT_ASSERT(run_read(d.dev()->q, kInquiry, 6, reply, sizeof(reply), &flags, &status) == 0);
		KT_EXPECT(flags & REQ_COPY_USER);
		KT_EXPECT_EQ(status, 0);
		KT_EXPECT(!memcmp(reply + 8, "VARNO   ", 8));
	}
}

KTEST(blk_map, an_aligned_kernel_buffer_is_mapped)
{
	Disk d(disk_config(tblk_personality::request_based));
	KT_ASSERT(d.dev());
	auto *buf = static_cast<u8 *>(kmalloc(4096, GFP_KERNEL));
	KT_ASSERT(buf);
	u64 flags = 0;
	int status = -1;
	KT_EXPECT(run_read(d.dev()->q, kReadCapacity, 10, buf, 512, &flags, &status) == 0);
	KT_EXPECT(!(flags & REQ_COPY_USER));
	KT_EXPECT_EQ(status, 0);
	KT_EXPECT_EQ((buf[2] << 8) | buf[3], 2047);
	KT_EXPECT_EQ((buf[6] << 8) | buf[7], 512);
	kfree(buf);
}

KTEST(blk_map, what_the_queue_cannot_take_whole_is_refused)
{
	// At most 8 sectors (one page) a request.
	Disk d(disk_config(tblk_personality::request_based, 8));
	KT_ASSERT(d.dev());
	struct request_queue *q = d.dev()->q;
	auto *buf = static_cast<u8 *>(kmalloc(8192, GFP_KERNEL));
	KT_ASSERT(buf);
	struct bio *bio = bio_map_kern(q, buf, 8192, GFP_KERNEL);
	KT_EXPECT(IS_ERR(bio) && PTR_ERR(bio) == -EINVAL);
	bio = bio_map_kern(q, buf, 4096, GFP_KERNEL);
	KT_EXPECT(!IS_ERR(bio));
	if (!IS_ERR(bio))
		bio_put(bio);
	u64 flags;
	int status;
	KT_EXPECT_EQ(run_read(q, kInquiry, 6, buf, 8192, &flags, &status), -EINVAL);
	KT_EXPECT_EQ(run_read(q, kInquiry, 6, buf, 0, &flags, &status), -EINVAL);
	KT_EXPECT_EQ(run_read(q, kInquiry, 6, nullptr, 36, &flags, &status), -EINVAL);
	kfree(buf);
}

KTEST(blk_map, an_unknown_opcode_ends_with_check_condition)
{
	Disk d(disk_config(tblk_personality::request_based));
	KT_ASSERT(d.dev());
	struct request_queue *q = d.dev()->q;
	struct request *rq = command_request(q, kUnknownOpcode, sizeof(kUnknownOpcode));
	KT_ASSERT(!IS_ERR_OR_NULL(rq));
	u8 sense[96] = {};
	rq->sense = sense;
	KT_EXPECT_EQ(blk_execute_rq(q, nullptr, rq, 0), -EIO);
	KT_EXPECT_EQ(rq->errors, 2);
	KT_EXPECT_EQ(rq->sense_len, 18u);
	KT_EXPECT_EQ(sense[2], 0x05);
	KT_EXPECT_EQ(sense[12], 0x20);
	blk_put_request(rq);
}

// A driver writes sense data whether or not the caller gave a buffer:
// without one, execution lends its own for the duration and takes it
// back, so the request never keeps a pointer into a finished call.
KTEST(blk_map, execution_without_a_sense_buffer_lends_one)
{
	Disk d(disk_config(tblk_personality::request_based));
	KT_ASSERT(d.dev());
	struct request_queue *q = d.dev()->q;
	struct request *rq = command_request(q, kUnknownOpcode, sizeof(kUnknownOpcode));
	KT_ASSERT(!IS_ERR_OR_NULL(rq));
	KT_ASSERT(rq->sense == nullptr);
	const unsigned int checks = d.dev()->check_conditions, given = d.dev()->sense_given;
	KT_EXPECT_EQ(blk_execute_rq(q, nullptr, rq, 0), -EIO);
	KT_EXPECT_EQ(rq->errors, 2);
	// The driver had a buffer to write its sense data into.
	KT_EXPECT_EQ(d.dev()->check_conditions, checks + 1);
	KT_EXPECT_EQ(d.dev()->sense_given, given + 1);
	KT_EXPECT(rq->sense == nullptr);
	KT_EXPECT_EQ(rq->sense_len, 0u);
	blk_put_request(rq);
}

// Segments whose page counts add up past 32 bits: refused before any
// page is pinned, both for mapping and for copies, instead of sizing the
// bio and its page array from the wrapped sum.
KTEST(blk_map, user_segments_whose_pages_wrap_32_bits_are_refused)
{
	Disk d(disk_config(tblk_personality::request_based));
	KT_ASSERT(d.dev());
	struct request_queue *q = d.dev()->q;
	static const struct {
		struct sg_iovec iov[2];
		int count;
	} cases[] = {
		// 0xffffffff pages and 2 more: a 32-bit sum of 1.
		{{{0x1000, 0xffffffffULL << PAGE_SHIFT}, {0x200000000000ULL, 2 * PAGE_SIZE}}, 2},
		// One segment of 2^31 pages: negative as a signed count.
		{{{0x1000, 1ULL << (31 + PAGE_SHIFT)}, {0, 0}}, 1},
	};
	for (const auto &c : cases) {
		struct bio *bio = bio_map_user_iov(q, nullptr, c.iov, c.count, 1, GFP_KERNEL);
		KT_EXPECT(IS_ERR(bio) && PTR_ERR(bio) == -EINVAL);
		bio = bio_copy_user_iov(q, nullptr, c.iov, c.count, 1, GFP_KERNEL);
		KT_EXPECT(IS_ERR(bio) && PTR_ERR(bio) == -EINVAL);
	}
}
