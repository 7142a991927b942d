// Trace instances: a directory made under `instances` is a new instance
// with its own buffers, tracer, events and files; removing the directory
// removes the instance, unless one of its files is open.
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/dcache.h>
#include <varno/debugfs.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/libfs.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include "trace.h"

namespace {

// The `instances` directory: a directory made in it is a new instance,
// its removal removes the instance.
struct dentry *trace_instance_dir;

struct trace_array *find_instance_locked(const char *name)
{
	lockdep_assert_held(&trace_types_lock);
	struct trace_array *tr;
	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		if (tr->name && strcmp(tr->name, name) == 0)
			return tr;
	}
	return nullptr;
}

void free_instance(struct trace_array *tr)
{
	free_trace_buffers(tr);
	kfree(tr->name);
	kfree(tr);
}

} // namespace

extern "C" int new_instance_create(const char *name)
{
	MutexGuard guard(trace_types_lock);
	if (find_instance_locked(name))
		return -EEXIST;
	auto *tr = static_cast<struct trace_array *>(kzalloc(sizeof(struct trace_array), GFP_KERNEL));
	if (!tr)
		return -ENOMEM;
	tr->name = kstrdup(name, GFP_KERNEL);
	if (!tr->name) {
		kfree(tr);
		return -ENOMEM;
	}
	cpumask_setall(&tr->tracing_cpumask);
	raw_spin_lock_init(&tr->start_lock);
	tr->max_lock = (arch_spinlock_t)__ARCH_SPIN_LOCK_UNLOCKED;
	tr->current_trace = &nop_trace;
	INIT_LIST_HEAD(&tr->systems);
	INIT_LIST_HEAD(&tr->events);

	if (allocate_trace_buffers(tr, static_cast<int>(trace_buf_size)) < 0) {
		free_instance(tr);
		return -ENOMEM;
	}
	tr->dir = debugfs_create_dir(name, trace_instance_dir);
	if (!tr->dir) {
		free_instance(tr);
		return -EINVAL;
	}
	const int ret = event_trace_add_tracer(tr->dir, tr);
	if (ret) {
		debugfs_remove_recursive(tr->dir);
		free_instance(tr);
		return ret;
	}
	init_tracer_debugfs(tr, tr->dir);
	// The top level stays first on the list.
	list_add_tail(&tr->list, &ftrace_trace_arrays);
	return 0;
}

extern "C" int instance_delete(const char *name)
{
	MutexGuard guard(trace_types_lock);
	struct trace_array *tr = find_instance_locked(name);
	if (!tr)
		return -ENODEV;
	// Open files and other holders keep it.
	if (tr->ref)
		return -EBUSY;
	list_del(&tr->list);

	tr->current_trace->enabled--;
	if (tr->current_trace->reset)
		tr->current_trace->reset(tr);
	tr->current_trace = &nop_trace;

	event_trace_del_tracer(tr);
	ftrace_destroy_function_files(tr);
	debugfs_remove_recursive(tr->dir);
	free_instance(tr);
	return 0;
}

namespace {

// The directory locks are let go around the work: making and removing the
// instance's files takes them.
int instance_mkdir(struct inode *inode, struct dentry *dentry, umode_t)
{
	if (WARN_ON_ONCE(dentry->d_parent != trace_instance_dir))
		return -ENOENT;
	mutex_unlock(&inode->i_mutex);
	const int ret = new_instance_create(reinterpret_cast<const char *>(dentry->d_name.name));
	mutex_lock(&inode->i_mutex); // the mkdir's lock, given back to the caller
	return ret;
}

int instance_rmdir(struct inode *inode, struct dentry *dentry)
{
	if (WARN_ON_ONCE(dentry->d_parent != trace_instance_dir))
		return -ENOENT;
	struct inode *victim = dentry->d_inode;
	mutex_unlock(&victim->i_mutex);
	mutex_unlock(&inode->i_mutex);
	const int ret = instance_delete(reinterpret_cast<const char *>(dentry->d_name.name));
	mutex_lock(&inode->i_mutex);  // the rmdir's locks, given back to the caller
	mutex_lock(&victim->i_mutex); // in the order it took them
	return ret;
}

constexpr struct inode_operations instance_dir_inode_operations = {
	.lookup = simple_lookup,
	.mkdir = instance_mkdir,
	.rmdir = instance_rmdir,
};

} // namespace

extern "C" void create_trace_instances(struct dentry *d_tracer)
{
	trace_instance_dir = debugfs_create_dir("instances", d_tracer);
	if (WARN_ON(!trace_instance_dir))
		return;
	trace_instance_dir->d_inode->i_op = &instance_dir_inode_operations;
}
