// Descriptor tables: the open files of a set of tasks, by descriptor.
#pragma once

#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/rcupdate.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

struct file;
struct task_struct;

// Slots of the table embedded in every holder.
#define NR_OPEN_DEFAULT 64

// One generation of a task's descriptor table.
struct fdtable {
	unsigned int max_fds; // a multiple of 64
	struct file **fd; // max_fds slots; read under RCU
	unsigned long *close_on_exec;
	unsigned long *open_fds;
	struct callback_head rcu;
};

// A descriptor table shared by threads and copied by fork.
struct files_struct {
	atomic_t count;
	struct fdtable *fdt; // replaced under file_lock, read under RCU
	struct fdtable fdtab;
	// Serialises every change of the table, fdt and next_fd.
	alignas(64) spinlock_t file_lock;
	int next_fd; // never above the lowest free descriptor
	unsigned long close_on_exec_init[1];
	unsigned long open_fds_init[1];
	struct file *fd_array[NR_OPEN_DEFAULT];
};

static inline struct fdtable *files_fdtable(struct files_struct *files)
{
	return __atomic_load_n(&files->fdt, __ATOMIC_ACQUIRE);
}

// The file in slot fd of files, or NULL; the caller holds RCU or
// file_lock.
static inline struct file *fcheck_files(struct files_struct *files, unsigned int fd)
{
	struct fdtable *fdt = files_fdtable(files);
	if (fd < fdt->max_fds)
		return __atomic_load_n(&fdt->fd[fd], __ATOMIC_ACQUIRE);
	return nullptr;
}

extern "C" {
extern int sysctl_nr_open_min;
extern int sysctl_nr_open_max;
extern struct files_struct init_files;
extern struct kmem_cache *files_cachep;

struct file *fcheck(unsigned int fd);
int __alloc_fd(struct files_struct *files, unsigned int start, unsigned int end, unsigned int flags);
void __fd_install(struct files_struct *files, unsigned int fd, struct file *file);
int __close_fd(struct files_struct *files, unsigned int fd);
int expand_files(struct files_struct *files, int nr);
struct files_struct *dup_fd(struct files_struct *oldf, int *errorp);
struct files_struct *get_files_struct(struct task_struct *task);
void put_files_struct(struct files_struct *files);
void reset_files_struct(struct files_struct *files);
void exit_files(struct task_struct *tsk);
void do_close_on_exec(struct files_struct *files);
int iterate_fd(struct files_struct *files, unsigned int n, int (*f)(const void *, struct file *, unsigned int),
	       const void *p);
// fork: share (CLONE_FILES) or copy the parent's table into tsk.
int copy_files(unsigned long clone_flags, struct task_struct *tsk);
// Start-up: the "files_cache" slab cache.
void files_cache_init(void);
}
