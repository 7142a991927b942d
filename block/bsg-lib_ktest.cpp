// The bsg transport library: a queue set up with bsg_setup_queue hands
// each command to the transport's job function with its command block,
// its reply buffer, its driver area and both payloads mapped into scatter
// lists; the job's end completes the request with the job's result, the
// reply length and the residuals, and the queue gets a bsg device.
#include <varno/bio_map.h>
#include <varno/blkdev.h>
#include <varno/bsg-lib.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

// What the job function saw.
struct seen_job {
	int jobs;
	u8 opcode;
	unsigned int request_len;
	unsigned int reply_len;
	unsigned int out_len, in_len;
	int out_cnt, in_cnt;
	bool dd_data;
	u8 out_first, out_last; // first and last byte of the outgoing data
};

seen_job seen;
int job_result;
unsigned int job_received;

int test_job_fn(struct bsg_job *job)
{
	seen.jobs++;
	seen.opcode = static_cast<u8 *>(job->request)[0];
	seen.request_len = job->request_len;
	seen.reply_len = job->reply_len;
	seen.out_len = job->request_payload.payload_len;
	seen.out_cnt = job->request_payload.sg_cnt;
	seen.in_len = job->reply_payload.payload_len;
	seen.in_cnt = job->reply_payload.sg_cnt;
	seen.dd_data = job->dd_data != nullptr;
	if (job->dd_data)
		memset(job->dd_data, 0xee, sizeof(u64));
	if (seen.out_len) {
		seen.out_first = 0;
		seen.out_last = 0;
		sg_pcopy_to_buffer(job->request_payload.sg_list, job->request_payload.sg_cnt, &seen.out_first, 1, 0);
		sg_pcopy_to_buffer(job->request_payload.sg_list, job->request_payload.sg_cnt, &seen.out_last, 1,
				   seen.out_len - 1);
	}
	if (seen.in_len)
		sg_copy_from_buffer(job->reply_payload.sg_list, job->reply_payload.sg_cnt, "answer", 6);
	if (job->reply)
		memset(job->reply, 0x5a, job->reply_len);
	bsg_job_done(job, job_result, job_received);
	return 0;
}

void no_release(struct device *) {}

// A transport device with a bsg queue run by the library.
class BsgLibQueue {
public:
	BsgLibQueue()
	{
		device_initialize(&dev_);
		dev_.release = no_release;
		if (dev_set_name(&dev_, "bsglib%d", 0) || device_add(&dev_))
			return;
		added_ = true;
		q_ = blk_init_queue(bsg_request_fn, nullptr);
		if (IS_ERR_OR_NULL(q_)) {
			q_ = nullptr;
			return;
		}
		setup_ = bsg_setup_queue(&dev_, q_, "bsglib0", test_job_fn, sizeof(u64));
	}
	~BsgLibQueue()
	{
		if (q_) {
			bsg_unregister_queue(q_);
			blk_cleanup_queue(q_);
		}
		if (added_)
			device_unregister(&dev_);
		else
			put_device(&dev_);
	}
	BsgLibQueue(const BsgLibQueue &) = delete;
	BsgLibQueue &operator=(const BsgLibQueue &) = delete;
	bool ok() const { return q_ && setup_ == 0; }
	struct request_queue *q() const { return q_; }
	struct device *dev() { return &dev_; }

private:
	struct device dev_ = {};
	bool added_ = false;
	struct request_queue *q_ = nullptr;
	int setup_ = -1;
};

struct request *pc_request(struct request_queue *q, int rw, void *buf, unsigned int len)
{
	struct request *rq = blk_get_request(q, rw, GFP_KERNEL);
	if (IS_ERR_OR_NULL(rq))
		return nullptr;
	blk_rq_set_block_pc(rq);
	if (len && blk_rq_map_kern(q, rq, buf, len, GFP_KERNEL)) {
		blk_put_request(rq);
		return nullptr;
	}
	return rq;
}

} // namespace

KTEST(bsg_lib, the_queue_gets_a_bsg_device)
{
	BsgLibQueue t;
	KT_ASSERT(t.ok());
	struct request_queue *q = t.q();
	KT_EXPECT(q->queuedata == t.dev());
	KT_EXPECT(blk_queue_flag(q, QUEUE_FLAG_BIDI));
	KT_EXPECT_EQ(q->rq_timeout, 15000U);
	KT_EXPECT_EQ(q->bsg_job_size, static_cast<int>(sizeof(u64)));
	KT_ASSERT(q->bsg_dev.class_dev);
	KT_EXPECT_STREQ(dev_name(q->bsg_dev.class_dev), "bsglib0");
	KT_EXPECT(q->bsg_dev.parent == t.dev());
}

KTEST(bsg_lib, a_job_sees_its_command_and_payloads)
{
	BsgLibQueue t;
	KT_ASSERT(t.ok());
	struct request_queue *q = t.q();
	constexpr unsigned int kOut = 6000, kIn = 4096;
	u8 *out = static_cast<u8 *>(kmalloc(8192, GFP_KERNEL));
	char *in = static_cast<char *>(kzalloc(kIn, GFP_KERNEL));
	KT_ASSERT(out && in);
	memset(out, 0x11, kOut);
	out[kOut - 1] = 0x22;

	struct done_case {
		int result;
		unsigned int received;
		bool bidi;
		unsigned int sense_len;
		unsigned int in_resid;
	} cases[] = {
		{0, 1000, true, 96, kIn - 1000},
		{0, 0, true, 96, kIn},
		{-EIO, 0, false, 4, 0},
		{0x02, 0, false, 96, 0},
	};
	for (const done_case &c : cases) {
		seen = {};
		job_result = c.result;
		job_received = c.received;
		memset(in, 0, kIn);
		struct request *rq = pc_request(q, WRITE, out, kOut);
		KT_ASSERT(rq);
		struct request *rsp = nullptr;
		if (c.bidi) {
			rsp = pc_request(q, READ, in, kIn);
			KT_ASSERT(rsp);
			rq->next_rq = rsp;
		}
		u8 sense[96] = {};
		rq->sense = sense;
		rq->cmd[0] = 0x9f;
		rq->cmd_len = 12;
		rq->timeout = 60 * HZ;
		blk_execute_rq(q, nullptr, rq, 0);

		KT_EXPECT_EQ(seen.jobs, 1);
		KT_EXPECT_EQ(seen.opcode, 0x9f);
		KT_EXPECT_EQ(seen.request_len, 12U);
		KT_EXPECT_EQ(seen.reply_len, 96U);
		KT_EXPECT(seen.dd_data);
		KT_EXPECT_EQ(seen.out_len, kOut);
		KT_EXPECT(seen.out_cnt >= 1);
		KT_EXPECT_EQ(seen.out_first, 0x11);
		KT_EXPECT_EQ(seen.out_last, 0x22);
		KT_EXPECT_EQ(rq->errors, c.result);
		KT_EXPECT_EQ(rq->sense_len, c.sense_len);
		KT_EXPECT_EQ(rq->resid_len, 0U);
		KT_EXPECT_EQ(sense[0], 0x5a);
		KT_EXPECT_EQ(sense[95], 0x5a);
		KT_EXPECT(rq->special == nullptr);
		if (rsp) {
			KT_EXPECT_EQ(seen.in_len, kIn);
			KT_EXPECT(seen.in_cnt >= 1);
			KT_EXPECT_EQ(rsp->resid_len, c.in_resid);
			// Ending the command ended the reply payload too.
			KT_EXPECT(rsp->bio == nullptr);
			KT_EXPECT_EQ(blk_rq_bytes(rsp), 0U);
			KT_EXPECT(memcmp(in, "answer", 6) == 0);
			rq->next_rq = nullptr;
			blk_put_request(rsp);
		} else {
			KT_EXPECT_EQ(seen.in_len, 0U);
			KT_EXPECT(seen.in_cnt == 0);
		}
		blk_put_request(rq);
	}
	kfree(out);
	kfree(in);
}

KTEST(bsg_lib, a_command_without_data_or_sense)
{
	BsgLibQueue t;
	KT_ASSERT(t.ok());
	seen = {};
	job_result = 0;
	job_received = 0;
	struct request *rq = pc_request(t.q(), READ, nullptr, 0);
	KT_ASSERT(rq);
	rq->cmd[0] = 0x00;
	rq->cmd_len = 6;
	rq->timeout = 60 * HZ;
	KT_EXPECT_EQ(blk_execute_rq(t.q(), nullptr, rq, 0), 0);
	KT_EXPECT_EQ(seen.jobs, 1);
	KT_EXPECT_EQ(seen.request_len, 6U);
	KT_EXPECT_EQ(seen.out_len, 0U);
	KT_EXPECT_EQ(seen.out_cnt, 0);
	// No sense buffer was given: synchronous execution lends one for the
	// reply and takes it back when the call returns.
	KT_EXPECT_EQ(seen.reply_len, 96U);
	KT_EXPECT(rq->sense == nullptr);
	KT_EXPECT_EQ(rq->sense_len, 0U);
	blk_put_request(rq);
}
