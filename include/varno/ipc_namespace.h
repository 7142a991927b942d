// The IPC namespace: the System V object tables and the IPC limits.
#pragma once

#include <varno/atomic.h>
#include <varno/idr.h>
#include <varno/ipc.h>
#include <varno/notifier.h>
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
	// 1 while ipcns_nb is on the IPC-namespace notifier chain, which
	// keeps msg_ctlmni recomputed.
	int auto_msgmni;
	struct notifier_block ipcns_nb;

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

// Events of the IPC-namespace notifier chain.
inline constexpr unsigned long IPCNS_MEMCHANGED = 1;
inline constexpr unsigned long IPCNS_CREATED = 2;
inline constexpr unsigned long IPCNS_REMOVED = 3;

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

// The notifier chain (ipc/ipcns_notifier.cpp). Registering turns the
// automatic msg_ctlmni on (auto_msgmni 1), unregistering off;
// cond_register_ipcns_notifier leaves an entry already on the chain.
int register_ipcns_notifier(struct ipc_namespace *ns);
int cond_register_ipcns_notifier(struct ipc_namespace *ns);
void unregister_ipcns_notifier(struct ipc_namespace *ns);
int ipcns_notify(unsigned long event);

// The POSIX message-queue part of a namespace (ipc/mqueue.cpp).
int mq_init_ns(struct ipc_namespace *ns);
void mq_put_mnt(struct ipc_namespace *ns);
void mq_clear_sbinfo(struct ipc_namespace *ns);
bool mq_put_ns_ref_last(struct ipc_namespace *ns);
}

static inline struct ipc_namespace *get_ipc_ns(struct ipc_namespace *ns)
{
	if (ns)
		atomic_inc(&ns->count);
	return ns;
}
