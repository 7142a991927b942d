// Issuing a cache flush to a device: a queue that is not set up yet
// refuses it instead of taking the bio.
#include <varno/blkdev.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/tblk.h>

#include "tblk_test_disk.h"

KTEST(blk_flush, issue_flush_to_queue_without_make_request_is_refused)
{
	tblk_config cfg = tblk_basic_config(2048);
	cfg.flush_flags = REQ_FLUSH;
	TblkTestDisk disk(cfg);
	KT_ASSERT(disk.ok());
	KT_ASSERT_EQ(blkdev_issue_flush(disk.bdev(), GFP_KERNEL, nullptr), 0);
	struct request_queue *q = disk.q();
	make_request_proc saved = q->make_request_fn;
	q->make_request_fn = nullptr;
	int ret = blkdev_issue_flush(disk.bdev(), GFP_KERNEL, nullptr);
	q->make_request_fn = saved;
	KT_EXPECT_EQ(ret, -ENXIO);
}
