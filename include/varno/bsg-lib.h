// The bsg transport library: a transport gives its queue a bsg device
// with bsg_setup_queue, and its job function receives each command as a
// job with the payloads mapped into scatter lists (block/bsg-lib.cpp).
#pragma once

#include <varno/types.h>

struct device;
struct request;
struct request_queue;
struct scatterlist;

struct bsg_buffer {
	unsigned int payload_len;
	int sg_cnt;
	struct scatterlist *sg_list;
};

// Allocated zeroed, with the queue's bsg_job_size bytes of driver data
// behind it.
struct bsg_job {
	struct device *dev; // the transport device, held
	struct request *req;
	void *request; // the command block
	unsigned int request_len;
	void *reply; // the request's sense buffer
	unsigned int reply_len;
	struct bsg_buffer request_payload; // outgoing data
	struct bsg_buffer reply_payload;   // incoming data (bidirectional)
	void *dd_data;			   // the driver area; null when it has none
};

extern "C" {
int bsg_setup_queue(struct device *dev, struct request_queue *q, const char *name,
		    int (*job_fn)(struct bsg_job *), int dd_job_size);
// The queue's request function; called with the queue lock held.
void bsg_request_fn(struct request_queue *q);
// Ends a job: the request completes with `result` and the job is freed.
void bsg_job_done(struct bsg_job *job, int result, unsigned int reply_payload_rcv_len);
}
