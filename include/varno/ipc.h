// System V inter-process communication: the permission header every
// object starts with, and the entry points process creation and exit call.
#pragma once

#include <varno/compiler.h>
#include <varno/ipc_abi.h>
#include <varno/list.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>
#include <varno/uidgid.h>


struct task_struct;
struct ipc_namespace;

// ------------------------------------------------------ the kernel's header

// The first member of every object. Lookups, permission checks and the
// /proc listings read uid, gid, cuid, cgid, key and mode while holding the
// table's rwsem for reading; they change only with it held for writing
// (creation, IPC_SET), or under lock with the table held (key cleared by
// a deferred shared-memory removal).
struct kern_ipc_perm {
	spinlock_t lock;
	bool deleted; // set under lock and the table's rwsem (write)
	int id;
	key_t key;
	kuid_t uid;
	kgid_t gid;
	kuid_t cuid;
	kgid_t cgid;
	umode_t mode;
	unsigned long seq;
	void *security;
};

// A process's semaphore undo records, shared by the tasks created with
// CLONE_SYSVSEM.
struct sem_undo_list;
struct sysv_sem {
	struct sem_undo_list *undo_list;
};

extern "C" {
int copy_semundo(unsigned long clone_flags, struct task_struct *tsk);
void exit_sem(struct task_struct *tsk);
void exit_shm(struct task_struct *tsk);
}
