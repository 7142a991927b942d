// Task credentials: their life cycle, installation, temporary overrides,
// credentials for kernel daemons, and the copy made at fork.
#include <varno/binfmts.h>
#include <varno/bug.h>
#include <varno/cn_proc.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/key.h>
#include <varno/mm_types.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <uapi/varno/sched.h>

static struct kmem_cache *cred_jar;

extern "C" {
struct cred init_cred = {
	.usage = ATOMIC_INIT(4),
	.uid = GLOBAL_ROOT_UID,
	.gid = GLOBAL_ROOT_GID,
	.suid = GLOBAL_ROOT_UID,
	.sgid = GLOBAL_ROOT_GID,
	.euid = GLOBAL_ROOT_UID,
	.egid = GLOBAL_ROOT_GID,
	.fsuid = GLOBAL_ROOT_UID,
	.fsgid = GLOBAL_ROOT_GID,
	.securebits = 0,
	.cap_inheritable = CAP_EMPTY_SET,
	.cap_permitted = CAP_FULL_SET,
	.cap_effective = CAP_FULL_SET,
	.cap_bset = CAP_FULL_SET,
	.jit_keyring = 0,
	.session_keyring = nullptr,
	.process_keyring = nullptr,
	.thread_keyring = nullptr,
	.request_key_auth = nullptr,
	.security = nullptr,
	.user = &root_user,
	.user_ns = &init_user_ns,
	.group_info = &init_groups,
	.rcu = {},
};
}

// Drops everything a set refers to and frees it; its count is 0 and no
// reader can still see it.
static void put_cred_rcu(struct callback_head *rcu)
{
	struct cred *cred = container_of(rcu, struct cred, rcu);
	if (atomic_read(&cred->usage) != 0)
		panic("CRED: put_cred_rcu() sees %p with usage %d\n", cred,
		      atomic_read(&cred->usage));
	security_cred_free(cred);
	key_put(cred->session_keyring);
	key_put(cred->process_keyring);
	key_put(cred->thread_keyring);
	key_put(cred->request_key_auth);
	if (cred->group_info)
		put_group_info(cred->group_info);
	free_uid(cred->user);
	put_user_ns(cred->user_ns);
	kmem_cache_free(cred_jar, cred);
}

extern "C" void __put_cred(struct cred *cred)
{
	BUG_ON(atomic_read(&cred->usage) != 0);
	BUG_ON(cred == current->cred);
	BUG_ON(cred == current->real_cred);
	call_rcu_sched(&cred->rcu, put_cred_rcu);
}
EXPORT_SYMBOL(__put_cred);

extern "C" void exit_creds(struct task_struct *tsk)
{
	const struct cred *cred = tsk->real_cred;
	tsk->real_cred = nullptr;
	put_cred(cred);
	cred = tsk->cred;
	tsk->cred = nullptr;
	put_cred(cred);
}

extern "C" const struct cred *get_task_cred(struct task_struct *task)
{
	RcuReadGuard guard;
	const struct cred *cred;
	do {
		cred = __task_cred(task);
		BUG_ON(!cred);
	} while (!atomic_inc_not_zero(&const_cast<struct cred *>(cred)->usage));
	return cred;
}
EXPORT_SYMBOL(get_task_cred);

// A set is used only through its references: a failed preparation drops
// the ones taken so far through the normal release.
extern "C" struct cred *cred_alloc_blank(void)
{
	auto *new_cred = static_cast<struct cred *>(kmem_cache_zalloc(cred_jar, GFP_KERNEL));
	if (!new_cred)
		return nullptr;
	atomic_set(&new_cred->usage, 1);
	if (security_cred_alloc_blank(new_cred, GFP_KERNEL) < 0) {
		abort_creds(new_cred);
		return nullptr;
	}
	return new_cred;
}

extern "C" struct cred *prepare_creds(void)
{
	const struct cred *old = current->cred;
	auto *new_cred = static_cast<struct cred *>(kmem_cache_alloc(cred_jar, GFP_KERNEL));
	if (!new_cred)
		return nullptr;
	memcpy(new_cred, old, sizeof(struct cred));
	atomic_set(&new_cred->usage, 1);
	get_group_info(new_cred->group_info);
	get_uid(new_cred->user);
	get_user_ns(new_cred->user_ns);
	// The copied key ring pointers are references of their own.
	key_get(new_cred->session_keyring);
	key_get(new_cred->process_keyring);
	key_get(new_cred->thread_keyring);
	key_get(new_cred->request_key_auth);
	new_cred->security = nullptr;
	if (security_prepare_creds(new_cred, old, GFP_KERNEL) < 0) {
		abort_creds(new_cred);
		return nullptr;
	}
	return new_cred;
}
EXPORT_SYMBOL(prepare_creds);

extern "C" struct cred *prepare_exec_creds(void)
{
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return nullptr;
	key_put(new_cred->thread_keyring);
	new_cred->thread_keyring = nullptr;
	key_put(new_cred->process_keyring);
	new_cred->process_keyring = nullptr;
	return new_cred;
}

extern "C" int copy_creds(struct task_struct *p, unsigned long clone_flags)
{
	if ((clone_flags & CLONE_THREAD) && !p->cred->thread_keyring) {
		p->real_cred = get_cred(p->cred);
		get_cred(p->cred);
		atomic_inc(&p->cred->user->processes);
		return 0;
	}
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	if (clone_flags & CLONE_NEWUSER) {
		int ret = create_user_ns(new_cred);
		if (ret < 0) {
			put_cred(new_cred);
			return ret;
		}
	}
	if (new_cred->thread_keyring) {
		key_put(new_cred->thread_keyring);
		new_cred->thread_keyring = nullptr;
		if (clone_flags & CLONE_THREAD)
			install_thread_keyring_to_cred(new_cred);
	}
	if (!(clone_flags & CLONE_THREAD)) {
		key_put(new_cred->process_keyring);
		new_cred->process_keyring = nullptr;
	}
	atomic_inc(&new_cred->user->processes);
	p->cred = p->real_cred = get_cred(new_cred);
	return 0;
}

// Whether the new set's permitted capabilities stay within the old set's:
// within one namespace as sets; across namespaces only when the new set
// lives in a namespace (or below one) that the old set's effective user
// created directly inside the old set's namespace.
static bool cred_cap_issubset(const struct cred *set, const struct cred *subset)
{
	if (set->user_ns == subset->user_ns)
		return cap_issubset(subset->cap_permitted, set->cap_permitted);
	for (const struct user_namespace *ns = subset->user_ns; ns != &init_user_ns && ns;
	     ns = ns->parent) {
		if (ns->parent == set->user_ns && uid_eq(ns->owner, set->euid))
			return true;
	}
	return false;
}

extern "C" int commit_creds(struct cred *new_cred)
{
	struct task_struct *task = current;
	const struct cred *old = task->real_cred;

	BUG_ON(task->cred != old);
	BUG_ON(atomic_read(&new_cred->usage) < 1);

	get_cred(new_cred);
	if (!uid_eq(old->euid, new_cred->euid) || !gid_eq(old->egid, new_cred->egid) ||
	    !uid_eq(old->fsuid, new_cred->fsuid) || !gid_eq(old->fsgid, new_cred->fsgid) ||
	    !cred_cap_issubset(old, new_cred)) {
		if (task->mm)
			set_dumpable(task->mm, suid_dumpable);
		task->pdeath_signal = 0;
		smp_wmb();
	}
	if (new_cred->user != old->user)
		atomic_inc(&new_cred->user->processes);
	rcu_assign_pointer(task->real_cred, new_cred);
	rcu_assign_pointer(task->cred, new_cred);
	// The thread keyring follows the new file-system IDs.
	if (!uid_eq(new_cred->fsuid, old->fsuid))
		key_fsuid_changed(task);
	if (!gid_eq(new_cred->fsgid, old->fsgid))
		key_fsgid_changed(task);
	if (new_cred->user != old->user)
		atomic_dec(&old->user->processes);

	if (!uid_eq(new_cred->uid, old->uid) || !uid_eq(new_cred->euid, old->euid) ||
	    !uid_eq(new_cred->suid, old->suid) || !uid_eq(new_cred->fsuid, old->fsuid))
		proc_id_connector(task, PROC_EVENT_UID);
	if (!gid_eq(new_cred->gid, old->gid) || !gid_eq(new_cred->egid, old->egid) ||
	    !gid_eq(new_cred->sgid, old->sgid) || !gid_eq(new_cred->fsgid, old->fsgid))
		proc_id_connector(task, PROC_EVENT_GID);

	// The two references of the task's pointers.
	put_cred(old);
	put_cred(old);
	return 0;
}
EXPORT_SYMBOL(commit_creds);

extern "C" void abort_creds(struct cred *new_cred)
{
	BUG_ON(atomic_read(&new_cred->usage) < 1);
	put_cred(new_cred);
}
EXPORT_SYMBOL(abort_creds);

extern "C" const struct cred *override_creds(const struct cred *new_cred)
{
	const struct cred *old = current->cred;
	get_cred(new_cred);
	rcu_assign_pointer(current->cred, new_cred);
	return old;
}
EXPORT_SYMBOL(override_creds);

extern "C" void revert_creds(const struct cred *old)
{
	const struct cred *override = current->cred;
	rcu_assign_pointer(current->cred, old);
	put_cred(override);
}
EXPORT_SYMBOL(revert_creds);

extern "C" struct cred *prepare_kernel_cred(struct task_struct *daemon)
{
	auto *new_cred = static_cast<struct cred *>(kmem_cache_alloc(cred_jar, GFP_KERNEL));
	if (!new_cred)
		return nullptr;
	const struct cred *old = daemon ? get_task_cred(daemon) : get_cred(&init_cred);
	memcpy(new_cred, old, sizeof(struct cred));
	atomic_set(&new_cred->usage, 1);
	get_uid(new_cred->user);
	get_user_ns(new_cred->user_ns);
	get_group_info(new_cred->group_info);
	new_cred->jit_keyring = 1; // the thread key ring
	new_cred->session_keyring = nullptr;
	new_cred->process_keyring = nullptr;
	new_cred->thread_keyring = nullptr;
	new_cred->request_key_auth = nullptr;
	new_cred->security = nullptr;
	if (security_prepare_creds(new_cred, old, GFP_KERNEL) < 0) {
		put_cred(old);
		abort_creds(new_cred);
		return nullptr;
	}
	put_cred(old);
	return new_cred;
}
EXPORT_SYMBOL(prepare_kernel_cred);

extern "C" int set_security_override(struct cred *new_cred, u32 secid)
{
	return security_kernel_act_as(new_cred, secid);
}
EXPORT_SYMBOL(set_security_override);

extern "C" int set_security_override_from_ctx(struct cred *new_cred, const char *secctx)
{
	u32 secid;
	int ret = security_secctx_to_secid(secctx, static_cast<u32>(strlen(secctx)), &secid);
	if (ret < 0)
		return ret;
	return set_security_override(new_cred, secid);
}
EXPORT_SYMBOL(set_security_override_from_ctx);

extern "C" int set_create_files_as(struct cred *new_cred, struct inode *inode)
{
	new_cred->fsuid = inode->i_uid;
	new_cred->fsgid = inode->i_gid;
	return security_kernel_create_files_as(new_cred, inode);
}
EXPORT_SYMBOL(set_create_files_as);

extern "C" bool cred_ids_are_real(struct task_struct *task)
{
	RcuReadGuard guard;
	const struct cred *cred = __task_cred(task);
	return uid_eq(cred->euid, cred->uid) && gid_eq(cred->egid, cred->gid);
}

extern "C" void __init cred_init(void)
{
	cred_jar = kmem_cache_create("cred_jar", sizeof(struct cred), 0,
				     SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}
