// The common core of the System V objects, private to ipc/.
//
// Locking: a table's rwsem, then an object's lock. Every lookup by
// identifier or key holds the table's rwsem (for reading, or for writing
// when it creates, removes or changes ownership), so an object found
// stays in the table until the rwsem is released. A caller that must
// sleep takes a reference (ipc_rcu_getref), releases the locks and, after
// relocking, tests `deleted`.
#pragma once

#include <varno/err.h>
#include <varno/idr.h>
#include <varno/ipc.h>
#include <varno/ipc_namespace.h>
#include <varno/rcupdate.h>

struct seq_file;

struct ipc_params {
	key_t key;
	int flg;
	union {
		size_t size;
		int nsems;
	} u;
};

struct ipc_ops {
	// Called with the table written-locked.
	int (*getnew)(struct ipc_namespace *ns, struct ipc_params *params);
	int (*associate)(struct kern_ipc_perm *perm, int flg);
	int (*more_checks)(struct kern_ipc_perm *perm, struct ipc_params *params);
};

// The allocation header in front of every object.
struct alignas(64) ipc_rcu {
	struct callback_head rcu;
	atomic_t refcount;
};

void ipc_init_ids(struct ipc_ids *ids);
// Adds the object (owner and mode already set by the caller's kind);
// called with the table written-locked. Returns the index or an error.
int ipc_addid(struct ipc_ids *ids, struct kern_ipc_perm *new_perm, int size);
void ipc_rmid(struct ipc_ids *ids, struct kern_ipc_perm *perm);
// Whether the object is still in its table; read under its lock, which
// ipc_rmid holds while it clears it.
static inline bool ipc_valid_object(const struct kern_ipc_perm *perm) { return !perm->deleted; }
// Lookups with the table's rwsem held.
struct kern_ipc_perm *ipc_obtain_object(struct ipc_ids *ids, int id);
struct kern_ipc_perm *ipc_obtain_object_check(struct ipc_ids *ids, int id);
int ipc_get_maxid(struct ipc_ids *ids);
int ipcget(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops, struct ipc_params *params);
int ipcperms(struct ipc_namespace *ns, struct kern_ipc_perm *perm, short flag);
// The check shared by IPC_RMID and IPC_SET; for IPC_SET the requested
// owner, mode and extra value (the queue byte limit, else 0) are recorded
// for audit before the caller's right is decided.
struct kern_ipc_perm *ipcctl_pre_down_nolock(struct ipc_namespace *ns, struct ipc_ids *ids, int id, int cmd,
					     const struct ipc64_perm *perm, unsigned long extra_perm);
int ipc_update_perm(const struct ipc64_perm *in, struct kern_ipc_perm *out);
void kernel_to_ipc64_perm(const struct kern_ipc_perm *in, struct ipc64_perm *out);

void *ipc_alloc(size_t size);
void ipc_free(void *ptr);
void *ipc_rcu_alloc(size_t size);
bool ipc_rcu_getref(void *ptr);
void ipc_rcu_putref(void *ptr, void (*func)(struct callback_head *head));
void ipc_rcu_free(struct callback_head *head);
// The object behind an allocation header, for a kind's free function.
void *ipc_rcu_object(struct callback_head *head);

// Calls show for every object of the table, each locked, with the table
// read-locked: the body of a /proc/sysvipc file.
void ipc_show_all(struct seq_file *s, struct ipc_ids *ids, void (*show)(struct seq_file *, struct kern_ipc_perm *));
void ipc_init_proc_interface(const char *path, const char *header, int ids,
			     void (*show)(struct seq_file *, struct kern_ipc_perm *));

static inline struct ipc_namespace *current_ipc_ns();
static inline int ipcid_to_idx(int id) { return id % SEQ_MULTIPLIER; }
static inline int ipcid_to_seqx(int id) { return id / SEQ_MULTIPLIER; }

// Calls visit(perm) for each object of the table, by index upwards, until
// visit returns true (that object is returned) or every object in use when
// the walk began has been seen (nullptr). The caller holds the table's
// rwsem; a visit that removes its object holds it written.
template <typename Visit>
struct kern_ipc_perm *ipc_for_each(struct ipc_ids *ids, Visit &&visit)
{
	const int in_use = ids->in_use;
	int seen = 0;
	for (int index = 0; index < IPCMNI && seen < in_use; index++) {
		auto *perm = static_cast<struct kern_ipc_perm *>(idr_find(&ids->ipcs_idr, index));
		if (!perm)
			continue;
		seen++;
		if (visit(perm))
			return perm;
	}
	return nullptr;
}

// Per-kind namespace set-up and boot.
void sem_init_ns(struct ipc_namespace *ns);
void msg_init_ns(struct ipc_namespace *ns);
void shm_init_ns(struct ipc_namespace *ns);
void recompute_msgmni(struct ipc_namespace *ns);
void shm_destroy_orphaned(struct ipc_namespace *ns);
// Destroy every object of a kind when its namespace goes.
void sem_exit_ns(struct ipc_namespace *ns);
void msg_exit_ns(struct ipc_namespace *ns);
void shm_exit_ns(struct ipc_namespace *ns);
// Calls free on every object of the table, with the table written-locked;
// free takes the object's lock itself.
void free_ipcs(struct ipc_namespace *ns, struct ipc_ids *ids,
	       void (*free)(struct ipc_namespace *, struct kern_ipc_perm *));
void sem_init(void);
void msg_init(void);
void shm_init(void);
int ipc_sysctl_init(void);

#include <varno/nsproxy.h>
#include <varno/sched.h>
#include <varno/sysctl.h>

static inline struct ipc_namespace *current_ipc_ns() { return current->nsproxy->ipc_ns; }

// A copy of an IPC sysctl entry whose data, a field of init_ipc_ns, is
// moved to the same field of the caller's namespace.
static inline struct ctl_table ipc_table_for_current(const struct ctl_table *table)
{
	struct ctl_table copy = *table;
	char *which = static_cast<char *>(table->data);
	copy.data = which - reinterpret_cast<char *>(&init_ipc_ns) + reinterpret_cast<char *>(current_ipc_ns());
	return copy;
}

// A reference on an object found by identifier, dropped at scope exit.
// The object stays in memory while it is held; whether it is still in its
// table is `deleted`, read under the object's lock.
template <typename T, void (*Free)(struct callback_head *)>
class IpcRef {
public:
	IpcRef() = default;
	explicit IpcRef(T *obj) : obj_(obj) {}
	~IpcRef()
	{
		if (obj_)
			ipc_rcu_putref(obj_, Free);
	}
	IpcRef(const IpcRef &) = delete;
	IpcRef &operator=(const IpcRef &) = delete;
	T *get() const { return obj_; }
	T *operator->() const { return obj_; }

private:
	T *obj_ = nullptr;
};

// Looks an object up (sequence tested when check is set) with the table
// read-locked and takes a reference: the object, or an error pointer.
struct kern_ipc_perm *ipc_get_object(struct ipc_ids *ids, int id, bool check);

// Attaches a shared-memory segment, the address in *raddr: 0 or an error.
extern "C" long do_shmat(int shmid, char __user *shmaddr, int shmflg, unsigned long *raddr, unsigned long shmlba);
