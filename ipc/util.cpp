// The common core of System V IPC: identifier tables, the permission
// check, the get operation, the control helpers, reference-counted objects
// and the /proc/sysvipc files.
#include <varno/audit.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/memory_hotplug.h>
#include <varno/notifier.h>
#include <varno/proc_fs.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/user_namespace.h>
#include <varno/vmalloc.h>
#include <varno/workqueue.h>

#include "util.h"

extern "C" {
struct ipc_namespace init_ipc_ns = {
	.count = ATOMIC_INIT(1),
	.ids = {},
	.sem_ctls = {},
	.used_sems = 0,
	.msg_ctlmax = 0,
	.msg_ctlmnb = 0,
	.msg_ctlmni = 0,
	.msg_bytes = ATOMIC_INIT(0),
	.msg_hdrs = ATOMIC_INIT(0),
	.auto_msgmni = 0,
	.ipcns_nb = {},
	.shm_ctlmax = 0,
	.shm_ctlall = 0,
	.shm_tot = 0,
	.shm_ctlmni = 0,
	.shm_rmid_forced = 0,
	.mq_mnt = nullptr,
	.mq_queues_count = 0,
	.mq_queues_max = 0,
	.mq_msg_max = 0,
	.mq_msgsize_max = 0,
	.mq_msg_default = 0,
	.mq_msgsize_default = 0,
	.user_ns = &init_user_ns,
	.proc_inum = 0xefffffffU,
};
atomic_t nr_ipc_ns = ATOMIC_INIT(1);
}

void ipc_init_ids(struct ipc_ids *ids)
{
	ids->in_use = 0;
	ids->seq = 0;
	ids->next_id = -1;
	init_rwsem(&ids->rwsem);
	idr_init(&ids->ipcs_idr);
}

int ipc_addid(struct ipc_ids *ids, struct kern_ipc_perm *new_perm, int size)
{
	size = min(size, IPCMNI);
	if (ids->in_use >= size)
		return -ENOSPC;
	// Owner and creator are set before the object can be found.
	new_perm->cuid = new_perm->uid = current_euid();
	new_perm->cgid = new_perm->gid = current_egid();
	spin_lock_init(&new_perm->lock);
	new_perm->deleted = false;

	int next_id = ids->next_id;
	int start = next_id < 0 ? 0 : ipcid_to_idx(next_id);
	idr_preload(GFP_KERNEL);
	int index = idr_alloc(&ids->ipcs_idr, new_perm, start, IPCMNI, GFP_NOWAIT);
	idr_preload_end();
	if (index < 0)
		return index;
	ids->in_use++;
	if (next_id < 0) {
		new_perm->seq = ids->seq++;
	} else {
		new_perm->seq = static_cast<unsigned long>(ipcid_to_seqx(next_id));
		ids->next_id = -1;
	}
	new_perm->id = static_cast<int>(static_cast<unsigned int>(new_perm->seq) * SEQ_MULTIPLIER +
					static_cast<unsigned int>(index));
	return index;
}

void ipc_rmid(struct ipc_ids *ids, struct kern_ipc_perm *perm)
{
	idr_remove(&ids->ipcs_idr, ipcid_to_idx(perm->id));
	ids->in_use--;
	perm->deleted = true;
}

struct kern_ipc_perm *ipc_obtain_object(struct ipc_ids *ids, int id)
{
	auto *perm = static_cast<struct kern_ipc_perm *>(idr_find(&ids->ipcs_idr, ipcid_to_idx(id)));
	if (!perm)
		return ERR_PTR<struct kern_ipc_perm>(-EINVAL);
	return perm;
}

struct kern_ipc_perm *ipc_obtain_object_check(struct ipc_ids *ids, int id)
{
	struct kern_ipc_perm *perm = ipc_obtain_object(ids, id);
	if (IS_ERR(perm))
		return perm;
	if (static_cast<unsigned long>(ipcid_to_seqx(id)) != perm->seq)
		return ERR_PTR<struct kern_ipc_perm>(-EIDRM);
	return perm;
}

int ipc_get_maxid(struct ipc_ids *ids)
{
	if (ids->in_use == 0)
		return -1;
	if (ids->in_use == IPCMNI)
		return IPCMNI - 1;
	int max_id = -1;
	ipc_for_each(ids, [&](struct kern_ipc_perm *perm) {
		max_id = ipcid_to_idx(perm->id);
		return false;
	});
	return max_id;
}

// The first object with the key, walking indexes upwards until every
// object in use has been seen.
static struct kern_ipc_perm *ipc_findkey(struct ipc_ids *ids, key_t key)
{
	return ipc_for_each(ids, [key](struct kern_ipc_perm *perm) { return perm->key == key; });
}

int ipcperms(struct ipc_namespace *ns, struct kern_ipc_perm *perm, short flag)
{
	audit_ipc_obj(perm);
	int requested = (flag >> 6 | flag >> 3 | flag) & 7;
	int granted = perm->mode;
	kuid_t euid = current_euid();
	if (uid_eq(euid, perm->cuid) || uid_eq(euid, perm->uid))
		granted >>= 6;
	else if (in_group_p(perm->cgid) || in_group_p(perm->gid))
		granted >>= 3;
	if ((requested & ~granted & 7) && !ns_capable(ns->user_ns, CAP_IPC_OWNER))
		return -1;
	return security_ipc_permission(perm, flag);
}

int ipcget(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops, struct ipc_params *params)
{
	WriteSemGuard table(ids->rwsem);
	if (params->key == IPC_PRIVATE)
		return ops->getnew(ns, params);
	struct kern_ipc_perm *perm = ipc_findkey(ids, params->key);
	if (!perm)
		return (params->flg & IPC_CREAT) ? ops->getnew(ns, params) : -ENOENT;
	if ((params->flg & IPC_CREAT) && (params->flg & IPC_EXCL))
		return -EEXIST;
	SpinLockGuard guard(perm->lock);
	if (ops->more_checks) {
		int err = ops->more_checks(perm, params);
		if (err)
			return err;
	}
	if (ipcperms(ns, perm, static_cast<short>(params->flg)))
		return -EACCES;
	if (ops->associate) {
		int err = ops->associate(perm, params->flg);
		if (err)
			return err;
	}
	return perm->id;
}

struct kern_ipc_perm *ipcctl_pre_down_nolock(struct ipc_namespace *ns, struct ipc_ids *ids, int id, int cmd,
					     const struct ipc64_perm *set, unsigned long extra_perm)
{
	struct kern_ipc_perm *perm = ipc_obtain_object_check(ids, id);
	if (IS_ERR(perm))
		return perm;
	audit_ipc_obj(perm);
	if (cmd == IPC_SET)
		audit_ipc_set_perm(extra_perm, set->uid, set->gid, static_cast<umode_t>(set->mode));
	kuid_t euid = current_euid();
	if (uid_eq(euid, perm->cuid) || uid_eq(euid, perm->uid) || ns_capable(ns->user_ns, CAP_SYS_ADMIN))
		return perm;
	return ERR_PTR<struct kern_ipc_perm>(-EPERM);
}

int ipc_update_perm(const struct ipc64_perm *in, struct kern_ipc_perm *out)
{
	kuid_t uid = make_kuid(current_user_ns(), in->uid);
	kgid_t gid = make_kgid(current_user_ns(), in->gid);
	if (!uid_valid(uid) || !gid_valid(gid))
		return -EINVAL;
	out->uid = uid;
	out->gid = gid;
	out->mode = static_cast<umode_t>((out->mode & ~0777) | (in->mode & 0777));
	return 0;
}

void kernel_to_ipc64_perm(const struct kern_ipc_perm *in, struct ipc64_perm *out)
{
	struct user_namespace *user_ns = current_user_ns();
	out->key = in->key;
	out->uid = from_kuid_munged(user_ns, in->uid);
	out->gid = from_kgid_munged(user_ns, in->gid);
	out->cuid = from_kuid_munged(user_ns, in->cuid);
	out->cgid = from_kgid_munged(user_ns, in->cgid);
	out->mode = in->mode;
	out->seq = static_cast<u16>(in->seq);
}

// ------------------------------------------------------------- allocation

void *ipc_alloc(size_t size)
{
	if (size > PAGE_SIZE)
		return vmalloc(size);
	return kmalloc(size, GFP_KERNEL);
}

void ipc_free(void *ptr) { kvfree(ptr); }

void *ipc_rcu_alloc(size_t size)
{
	size_t total = sizeof(struct ipc_rcu) + size;
	void *mem = total > PAGE_SIZE ? vzalloc(total) : kzalloc(total, GFP_KERNEL);
	if (!mem)
		return nullptr;
	auto *head = static_cast<struct ipc_rcu *>(mem);
	atomic_set(&head->refcount, 1);
	return head + 1;
}

static struct ipc_rcu *container_of_object(void *ptr) { return static_cast<struct ipc_rcu *>(ptr) - 1; }

bool ipc_rcu_getref(void *ptr) { return atomic_inc_not_zero(&container_of_object(ptr)->refcount); }

void ipc_rcu_putref(void *ptr, void (*func)(struct callback_head *head))
{
	struct ipc_rcu *head = container_of_object(ptr);
	if (atomic_dec_and_test(&head->refcount))
		call_rcu(&head->rcu, func);
}

void *ipc_rcu_object(struct callback_head *head)
{
	return container_of(head, struct ipc_rcu, rcu) + 1;
}

void ipc_rcu_free(struct callback_head *head)
{
	kvfree(container_of(head, struct ipc_rcu, rcu));
}

// ------------------------------------------------------- /proc/sysvipc

void ipc_show_all(struct seq_file *s, struct ipc_ids *ids, void (*show)(struct seq_file *, struct kern_ipc_perm *))
{
	ReadSemGuard table(ids->rwsem);
	ipc_for_each(ids, [&](struct kern_ipc_perm *perm) {
		SpinLockGuard guard(perm->lock);
		show(s, perm);
		return false;
	});
}

void free_ipcs(struct ipc_namespace *ns, struct ipc_ids *ids,
	       void (*free)(struct ipc_namespace *, struct kern_ipc_perm *))
{
	WriteSemGuard table(ids->rwsem);
	for (int index = 0; index < IPCMNI && ids->in_use; index++) {
		auto *perm = static_cast<struct kern_ipc_perm *>(idr_find(&ids->ipcs_idr, index));
		if (perm)
			free(ns, perm);
	}
}

namespace {
struct ipc_proc_iface {
	const char *path;
	const char *header;
	int ids;
	void (*show)(struct seq_file *, struct kern_ipc_perm *);
};

// One open /proc/sysvipc file: it lists the namespace of the task that
// opened it, whoever reads it later, and holds a reference on that
// namespace until it is closed.
struct ipc_proc_iter {
	struct ipc_namespace *ns;
	const struct ipc_proc_iface *iface;
};

int sysvipc_proc_show(struct seq_file *s, void *)
{
	auto *iter = static_cast<const struct ipc_proc_iter *>(s->private_);
	seq_puts(s, iter->iface->header);
	ipc_show_all(s, &iter->ns->ids[iter->iface->ids], iter->iface->show);
	return 0;
}

int sysvipc_proc_open(struct inode *inode, struct file *file)
{
	auto *iter = static_cast<struct ipc_proc_iter *>(kmalloc(sizeof(struct ipc_proc_iter), GFP_KERNEL));
	if (!iter)
		return -ENOMEM;
	iter->iface = static_cast<const struct ipc_proc_iface *>(PDE_DATA(inode));
	if (int err = single_open(file, sysvipc_proc_show, iter)) {
		kfree(iter);
		return err;
	}
	iter->ns = get_ipc_ns(current_ipc_ns());
	return 0;
}

int sysvipc_proc_release(struct inode *inode, struct file *file)
{
	auto *iter = static_cast<struct ipc_proc_iter *>(static_cast<struct seq_file *>(file->private_data)->private_);
	put_ipc_ns(iter->ns);
	kfree(iter);
	return single_release(inode, file);
}

constexpr struct file_operations sysvipc_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = sysvipc_proc_open,
	.release = sysvipc_proc_release,
};

} // namespace

void ipc_init_proc_interface(const char *path, const char *header, int ids,
			     void (*show)(struct seq_file *, struct kern_ipc_perm *))
{
	auto *iface = static_cast<struct ipc_proc_iface *>(kmalloc(sizeof(struct ipc_proc_iface), GFP_KERNEL));
	if (!iface)
		return;
	*iface = {path, header, ids, show};
	if (!proc_create_data(path, 0444, nullptr, &sysvipc_proc_fops, iface))
		kfree(iface);
}

// ------------------------------------------------------------------ boot

static int __init ipc_ns_init(void)
{
	for (auto &ids : init_ipc_ns.ids)
		ipc_init_ids(&ids);
	shm_init_ns(&init_ipc_ns);
	return 0;
}
pure_initcall(ipc_ns_init);

// Memory that comes or goes changes every namespace's message-queue
// share. The chain's callbacks may sleep, so they run from a work item
// rather than inside the memory notifier.
static void ipc_memory_notifier(struct work_struct *)
{
	ipcns_notify(IPCNS_MEMCHANGED);
}

static DECLARE_WORK(ipc_memory_wq, ipc_memory_notifier);

static int ipc_memory_callback(struct notifier_block *, unsigned long action, void *)
{
	if (action == MEM_ONLINE || action == MEM_OFFLINE)
		schedule_work(&ipc_memory_wq);
	return NOTIFY_OK;
}

static struct notifier_block ipc_memory_nb = {
	.notifier_call = ipc_memory_callback,
	.next = nullptr,
	.priority = 10,
};

static int __init ipc_init(void)
{
	sem_init();
	msg_init();
	shm_init();
	register_memory_notifier(&ipc_memory_nb);
	// The initial namespace is sized automatically from boot on.
	register_ipcns_notifier(&init_ipc_ns);
	return 0;
}
// One level, in this order: the limits exist before their sysctl files.
// Initcalls of a level run in link order, so both are placed here.
device_initcall(ipc_init);
device_initcall(ipc_sysctl_init);

struct kern_ipc_perm *ipc_get_object(struct ipc_ids *ids, int id, bool check)
{
	ReadSemGuard table(ids->rwsem);
	struct kern_ipc_perm *perm = check ? ipc_obtain_object_check(ids, id) : ipc_obtain_object(ids, id);
	if (IS_ERR(perm))
		return perm;
	// The table holds a reference while the object is in it.
	if (!ipc_rcu_getref(perm))
		return ERR_PTR<struct kern_ipc_perm>(-EIDRM);
	return perm;
}
