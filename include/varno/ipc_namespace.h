// The IPC namespace: the System V object tables and the IPC limits.
#pragma once

#include <varno/atomic.h>
#include <varno/idr.h>
#include <varno/ipc.h>
#include <varno/rwsem.h>

struct user_namespace;
struct vfsmount;

// One table per object kind.
struct ipc_ids {
	int in_use;	      // rwsem (write)
	unsigned short seq;   // rwsem (write); the next sequence number, wraps
	struct rw_semaphore rwsem;
	struct idr ipcs_idr;  // rwsem (write) for changes, (read) for lookups
	int next_id;	      // rwsem (write); the identifier asked for next, or -1
};

struct ipc_namespace {
	atomic_t count;
	struct ipc_ids ids[3];

	int sem_ctls[4];
	int used_sems; // the semaphore table's rwsem (write)

	unsigned int msg_ctlmax;
	unsigned int msg_ctlmnb;
	unsigned int msg_ctlmni;
	atomic_t msg_bytes;
	atomic_t msg_hdrs;
	int auto_msgmni;

	size_t shm_ctlmax;
	size_t shm_ctlall;
	unsigned long shm_tot; // the segment table's rwsem (write)
	int shm_ctlmni;
	int shm_rmid_forced;

	// POSIX message queues (ipc/mqueue.cpp): the namespace's internal
	// mount, and the queue count (mq_lock) and limits.
	struct vfsmount *mq_mnt;
	unsigned int mq_queues_count;
	unsigned int mq_queues_max;
	unsigned int mq_msg_max;
	unsigned int mq_msgsize_max;
	unsigned int mq_msg_default;
	unsigned int mq_msgsize_default;

	struct user_namespace *user_ns;
	unsigned int proc_inum;
};

extern "C" {
extern struct ipc_namespace init_ipc_ns;
extern atomic_t nr_ipc_ns;

// The namespace for a new namespace set: the old one with a reference, or
// with CLONE_NEWIPC a new one owned by user_ns (empty tables, the default
// limits, its own mqueue mount).
struct ipc_namespace *copy_ipcs(unsigned long flags, struct user_namespace *user_ns,
				struct ipc_namespace *ns);
// Drops a reference; the last one destroys every object of the namespace.
void put_ipc_ns(struct ipc_namespace *ns);

// The POSIX message-queue part of a namespace (ipc/mqueue.cpp).
int mq_init_ns(struct ipc_namespace *ns);
void mq_put_mnt(struct ipc_namespace *ns);
bool mq_put_ns_ref_last(struct ipc_namespace *ns);
}

static inline struct ipc_namespace *get_ipc_ns(struct ipc_namespace *ns)
{
	if (ns)
		atomic_inc(&ns->count);
	return ns;
}
