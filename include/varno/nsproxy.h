// Namespace sets: the UTS, IPC, mount and network namespaces of a task and
// the PID namespace its children are created in. Threads and processes
// that share all of them share one set; a set is never changed once
// published (a change builds a new set and switches the task to it).
#pragma once

#include <varno/atomic.h>
#include <varno/types.h>

struct uts_namespace;
struct ipc_namespace;
struct mnt_namespace;
struct pid_namespace;
struct net;
struct task_struct;
struct fs_struct;
struct files_struct;
struct user_namespace;
struct cred;

// Clone flags of the namespaces a set holds.
constexpr unsigned long CLONE_NAMESPACE_SET_FLAGS = 0x6c020000UL;

struct nsproxy {
	// Tasks using the set.
	atomic_t count;
	// Counted references.
	struct uts_namespace *uts_ns;
	struct ipc_namespace *ipc_ns;
	struct mnt_namespace *mnt_ns;
	struct pid_namespace *pid_ns_for_children;
	struct net *net_ns;
};

// The operations of one namespace kind, reached through its namespace
// files.
struct proc_ns_operations {
	const char *name;
	// The clone flag of the kind.
	int type;
	void *(*get)(struct task_struct *task);
	void (*put)(void *ns);
	int (*install)(struct nsproxy *nsproxy, void *ns);
	unsigned int (*inum)(void *ns);
};

extern "C" {
extern struct nsproxy init_nsproxy;
extern const struct proc_ns_operations utsns_operations;
extern const struct proc_ns_operations userns_operations;

void nsproxy_cache_init(void);
// Fork: the child shares the parent's set, or gets new namespaces as the
// clone flags ask.
int copy_namespaces(unsigned long flags, struct task_struct *tsk);
struct nsproxy *create_new_namespaces(unsigned long flags, struct task_struct *tsk,
				      struct user_namespace *user_ns, struct fs_struct *new_fs);
void free_nsproxy(struct nsproxy *ns);
// Replaces the task's set (null at exit); may sleep.
void switch_task_namespaces(struct task_struct *tsk, struct nsproxy *new_ns);
void exit_task_namespaces(struct task_struct *tsk);
int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy **new_nsp,
			       struct cred *new_cred, struct fs_struct *new_fs);
int unshare_fd(unsigned long unshare_flags, struct files_struct **new_fdp);
int unshare_files(struct files_struct **displaced);

struct proc_ns_operations;
// Moves the calling task into the namespace ns of the given kind (setns).
int do_setns(const struct proc_ns_operations *ops, void *ns, int nstype);
}

static inline void get_nsproxy(struct nsproxy *ns)
{
	atomic_inc(&ns->count);
}

static inline void put_nsproxy(struct nsproxy *ns)
{
	if (atomic_dec_and_test(&ns->count))
		free_nsproxy(ns);
}
