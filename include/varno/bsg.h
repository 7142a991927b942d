// bsg: a character device ("bsg/NAME") per request-based queue through
// which programs send SCSI commands described by version-4 headers
// (block/bsg.cpp).
#pragma once

#include <varno/kref.h>
#include <varno/types.h>

struct device;
struct request_queue;

// Kept inside the request queue.
struct bsg_class_device {
	struct device *class_dev; // none once unregistered
	struct device *parent;	  // held
	int minor;
	struct request_queue *queue;
	struct kref ref; // registration and every open
	void (*release)(struct device *);
};

extern "C" {
int bsg_register_queue(struct request_queue *q, struct device *parent, const char *name,
		       void (*release)(struct device *));
void bsg_unregister_queue(struct request_queue *q);
}
