// The bsg transport library: the request function of a transport's bsg
// queue turns each command into a job for the transport, with the
// outgoing and incoming data mapped into scatter lists, and the job's end
// completes the request through the block softirq.
#include <varno/blkdev.h>
#include <varno/bsg-lib.h>
#include <varno/bsg.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

namespace {

constexpr unsigned int BSG_REPLY_LEN = 96; // bytes of the sense buffer
constexpr unsigned int BSG_DEFAULT_TIMEOUT = 15000;

void bsg_destroy_job(struct bsg_job *job)
{
	put_device(job->dev);
	kfree(job->request_payload.sg_list);
	kfree(job->reply_payload.sg_list);
	kfree(job);
}

// Ends the request with the job's result and frees the job.
void bsg_softirq_done(struct request *rq)
{
	struct bsg_job *job = static_cast<struct bsg_job *>(rq->special);
	rq->special = nullptr;
	blk_end_request_all(rq, rq->errors);
	bsg_destroy_job(job);
}

int bsg_map_buffer(struct bsg_buffer *buf, struct request *req)
{
	BUG_ON(!req->nr_phys_segments);
	buf->sg_list = static_cast<struct scatterlist *>(
		kcalloc(req->nr_phys_segments, sizeof(struct scatterlist), GFP_KERNEL));
	if (!buf->sg_list)
		return -ENOMEM;
	sg_init_table(buf->sg_list, req->nr_phys_segments);
	buf->sg_cnt = blk_rq_map_sg(req->q, req, buf->sg_list);
	// The list has one entry per counted segment; mapping never uses more.
	BUG_ON(buf->sg_cnt > static_cast<int>(req->nr_phys_segments));
	buf->payload_len = blk_rq_bytes(req);
	return 0;
}

// The job for a request just fetched; its device reference is taken by
// the caller.
int bsg_create_job(struct device *dev, struct request *req)
{
	struct request_queue *q = req->q;
	BUG_ON(req->special);
	auto *job = static_cast<struct bsg_job *>(kzalloc(sizeof(struct bsg_job) + q->bsg_job_size, GFP_KERNEL));
	if (!job)
		return -ENOMEM;
	req->special = job;
	job->req = req;
	if (q->bsg_job_size)
		job->dd_data = job + 1;
	job->request = req->cmd;
	job->request_len = req->cmd_len;
	// A request sent without a sense buffer has no room for a reply.
	job->reply = req->sense;
	job->reply_len = req->sense ? BSG_REPLY_LEN : 0;
	struct request *rsp = req->next_rq;
	if (req->bio) {
		if (bsg_map_buffer(&job->request_payload, req))
			goto failjob;
	}
	if (rsp && rsp->bio) {
		if (bsg_map_buffer(&job->reply_payload, rsp))
			goto failjob;
	}
	job->dev = get_device(dev);
	return 0;

failjob:
	kfree(job->request_payload.sg_list);
	kfree(job->reply_payload.sg_list);
	kfree(job);
	req->special = nullptr;
	return -ENOMEM;
}

} // namespace

extern "C" {

void bsg_job_done(struct bsg_job *job, int result, unsigned int reply_payload_rcv_len)
{
	struct request *req = job->req;
	struct request *rsp = req->next_rq;
	req->errors = result;
	req->sense_len = result < 0 ? sizeof(u32) : job->reply_len;
	req->resid_len = 0;
	if (rsp) {
		WARN_ON(reply_payload_rcv_len > rsp->resid_len);
		rsp->resid_len -= min(reply_payload_rcv_len, rsp->resid_len);
	}
	blk_complete_request(req);
}
EXPORT_SYMBOL_GPL(bsg_job_done);

void bsg_request_fn(struct request_queue *q)
{
	struct device *dev = static_cast<struct device *>(q->queuedata);
	if (!get_device(dev))
		return;
	for (;;) {
		struct request *req = blk_fetch_request(q);
		if (!req)
			break;
		int ret;
		{
			SpinUnlockIrqScope unlocked(*q->queue_lock);
			ret = bsg_create_job(dev, req);
			if (ret) {
				req->errors = ret;
				blk_end_request_all(req, ret);
				continue;
			}
			ret = q->bsg_job_fn(static_cast<struct bsg_job *>(req->special));
		}
		if (ret)
			break;
	}
	SpinUnlockIrqScope unlocked(*q->queue_lock);
	put_device(dev);
}
EXPORT_SYMBOL_GPL(bsg_request_fn);

int bsg_setup_queue(struct device *dev, struct request_queue *q, const char *name,
		    int (*job_fn)(struct bsg_job *), int dd_job_size)
{
	q->queuedata = dev;
	q->bsg_job_size = dd_job_size;
	q->bsg_job_fn = job_fn;
	queue_flag_set_unlocked(QUEUE_FLAG_BIDI, q);
	blk_queue_softirq_done(q, bsg_softirq_done);
	blk_queue_rq_timeout(q, BSG_DEFAULT_TIMEOUT);
	int ret = bsg_register_queue(q, dev, name, nullptr);
	if (ret) {
		printk(KERN_ERR "%s: bsg interface failed to initialize - register queue\n", dev_name(dev));
		return ret;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(bsg_setup_queue);

} // extern "C"
