// The event file and the event-opening system call: reading, polling,
// the control requests, and the checks of perf_event_open.
#include <asm/irq_regs.h>
#include <asm/ptrace.h>
#include <varno/anon_inodes.h>
#include <varno/capability.h>
#include <varno/cgroup.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/cred.h>
#include <varno/device.h>
#include <varno/kstrtox.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <uapi/varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/module.h>
#include <varno/notifier.h>
#include <varno/reboot.h>
#include <varno/sysctl.h>
#include <varno/percpu.h>
#include <varno/pid.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/ptrace.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/uaccess.h>
#include <varno/hw_breakpoint.h>
#include "core_internal.h"

// ---- The event file ----------------------------------------------------------------

extern const struct file_operations perf_fops;

static ssize_t perf_read_group(struct perf_event *event, u64 read_format, char __user *buf)
{
	struct perf_event *leader = event->group_leader;
	struct perf_event_context *ctx = leader->ctx;
	MutexGuard guard(ctx->mutex);
	u64 enabled, running;
	u64 count = perf_event_read_value(leader, &enabled, &running);
	u64 values[5];
	int n = 0;
	values[n++] = 1 + static_cast<u64>(leader->nr_siblings);
	if (read_format & PERF_FORMAT_TOTAL_TIME_ENABLED)
		values[n++] = enabled;
	if (read_format & PERF_FORMAT_TOTAL_TIME_RUNNING)
		values[n++] = running;
	values[n++] = count;
	if (read_format & PERF_FORMAT_ID)
		values[n++] = primary_event_id(leader);
	size_t size = static_cast<size_t>(n) * sizeof(u64);
	if (copy_to_user(buf, values, size))
		return -EFAULT;
	ssize_t ret = static_cast<ssize_t>(size);
	struct perf_event *sub;
	list_for_each_entry(sub, &leader->sibling_list, group_entry) {
		n = 0;
		values[n++] = perf_event_read_value(sub, &enabled, &running);
		if (read_format & PERF_FORMAT_ID)
			values[n++] = primary_event_id(sub);
		size = static_cast<size_t>(n) * sizeof(u64);
		if (copy_to_user(buf + ret, values, size))
			return -EFAULT;
		ret += static_cast<ssize_t>(size);
	}
	return ret;
}

static ssize_t perf_read_one(struct perf_event *event, u64 read_format, char __user *buf)
{
	u64 enabled, running;
	u64 values[4];
	int n = 0;
	values[n++] = perf_event_read_value(event, &enabled, &running);
	if (read_format & PERF_FORMAT_TOTAL_TIME_ENABLED)
		values[n++] = enabled;
	if (read_format & PERF_FORMAT_TOTAL_TIME_RUNNING)
		values[n++] = running;
	if (read_format & PERF_FORMAT_ID)
		values[n++] = primary_event_id(event);
	if (copy_to_user(buf, values, static_cast<size_t>(n) * sizeof(u64)))
		return -EFAULT;
	return n * static_cast<ssize_t>(sizeof(u64));
}

static ssize_t perf_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	auto *event = static_cast<struct perf_event *>(file->private_data);
	if (event->state == PERF_EVENT_STATE_ERROR)
		return 0;
	if (count < event->read_size)
		return -ENOSPC;
	WARN_ON_ONCE(event->ctx->parent_ctx);
	u64 read_format = event->attr.read_format;
	if (read_format & PERF_FORMAT_GROUP)
		return perf_read_group(event, read_format, buf);
	return perf_read_one(event, read_format, buf);
}

static unsigned int perf_poll(struct file *file, poll_table *wait)
{
	auto *event = static_cast<struct perf_event *>(file->private_data);
	unsigned int events;
	{
		MutexGuard guard(event->mmap_mutex);
		events = perf_poll_mask(event);
	}
	poll_wait(file, &event->waitq, wait);
	return events;
}

static void perf_event_for_each_child(struct perf_event *event, void (*func)(struct perf_event *))
{
	WARN_ON_ONCE(event->ctx->parent_ctx);
	MutexGuard guard(event->child_mutex);
	func(event);
	struct perf_event *child;
	list_for_each_entry(child, &event->child_list, child_list)
		func(child);
}

static void perf_event_for_each(struct perf_event *event, void (*func)(struct perf_event *))
{
	struct perf_event_context *ctx = event->ctx;
	MutexGuard guard(ctx->mutex);
	WARN_ON_ONCE(ctx->parent_ctx);
	struct perf_event *leader = event->group_leader;
	perf_event_for_each_child(leader, func);
	struct perf_event *sibling;
	list_for_each_entry(sibling, &leader->sibling_list, group_entry)
		perf_event_for_each_child(sibling, func);
}

static void perf_event_reset(struct perf_event *event)
{
	(void)perf_event_read(event);
	atomic64_set(&event->count, 0);
	perf_event_update_userpage(event);
}

static int perf_event_period(struct perf_event *event, u64 __user *arg)
{
	if (!is_sampling_event(event))
		return -EINVAL;
	u64 value;
	if (copy_from_user(&value, arg, sizeof(value)))
		return -EFAULT;
	if (!value)
		return -EINVAL;
	struct perf_event_context *ctx = event->ctx;
	RawSpinLockIrqGuard guard(ctx->lock);
	if (event->attr.freq) {
		if (value > static_cast<u64>(sysctl_perf_event_sample_rate))
			return -EINVAL;
		event->attr.sample_freq = value;
	} else {
		event->attr.sample_period = value;
		event->hw.sample_period = value;
	}
	if (event->state == PERF_EVENT_STATE_ACTIVE) {
		perf_pmu_disable(ctx->pmu);
		event->pmu->stop(event, PERF_PMU_FLAG_UPDATE);
		atomic64_set(&event->hw.period_left, 0);
		event->pmu->start(event, PERF_PMU_FLAG_RELOAD);
		perf_pmu_enable(ctx->pmu);
	} else {
		atomic64_set(&event->hw.period_left, 0);
	}
	return 0;
}

static int perf_fget_light(int fd, struct fd *p)
{
	struct fd f = fdget(static_cast<unsigned int>(fd));
	if (!f.file)
		return -EBADF;
	if (f.file->f_op != &perf_fops) {
		fdput(f);
		return -EBADF;
	}
	*p = f;
	return 0;
}

// Only tracepoint events take a filter: the text is compiled against
// the fields of the event's trace event.
static int perf_event_set_filter(struct perf_event *event, void __user *arg)
{
	if (event->attr.type != PERF_TYPE_TRACEPOINT)
		return -EINVAL;
	char *filter_str = strndup_user(static_cast<const char __user *>(arg), PAGE_SIZE);
	if (IS_ERR(filter_str))
		return static_cast<int>(PTR_ERR(filter_str));
	int ret = ftrace_profile_set_filter(event, static_cast<int>(event->attr.config), filter_str);
	kfree(filter_str);
	return ret;
}

static long perf_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *event = static_cast<struct perf_event *>(file->private_data);
	void (*func)(struct perf_event *);
	switch (cmd) {
	case PERF_IOCTL_ENABLE:
		func = perf_event_enable;
		break;
	case PERF_IOCTL_DISABLE:
		func = perf_event_disable;
		break;
	case PERF_IOCTL_RESET:
		func = perf_event_reset;
		break;
	case PERF_IOCTL_REFRESH:
		return perf_event_refresh(event, static_cast<int>(arg));
	case PERF_IOCTL_PERIOD:
		return perf_event_period(event, reinterpret_cast<u64 __user *>(arg));
	case PERF_IOCTL_ID: {
		u64 id = primary_event_id(event);
		if (copy_to_user(reinterpret_cast<void __user *>(arg), &id, sizeof(id)))
			return -EFAULT;
		return 0;
	}
	case PERF_IOCTL_SET_OUTPUT: {
		int fd = static_cast<int>(arg);
		if (fd == -1)
			return perf_event_set_output(event, nullptr);
		struct fd output;
		int ret = perf_fget_light(fd, &output);
		if (ret)
			return ret;
		ret = perf_event_set_output(event, static_cast<struct perf_event *>(output.file->private_data));
		fdput(output);
		return ret;
	}
	case PERF_IOCTL_SET_FILTER:
		return perf_event_set_filter(event, reinterpret_cast<void __user *>(arg));
	default:
		return -ENOTTY;
	}
	if (arg & PERF_IOC_FLAG_GROUP)
		perf_event_for_each(event, func);
	else
		perf_event_for_each_child(event, func);
	return 0;
}

static long perf_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	const unsigned int nr = cmd & 0xff;
	const unsigned int size = (cmd >> 16) & 0x3fff;
	if ((nr == 6 || nr == 7) && size == 4) {
		cmd &= ~(0x3fffU << 16);
		cmd |= 8U << 16;
	}
	return perf_ioctl(file, cmd, arg);
}

static int perf_fasync(int fd, struct file *filp, int on)
{
	auto *event = static_cast<struct perf_event *>(filp->private_data);
	struct inode *inode = file_inode(filp);
	MutexGuard guard(inode->i_mutex);
	int retval = fasync_helper(fd, filp, on, &event->fasync);
	return retval < 0 ? retval : 0;
}

static int perf_release(struct inode *, struct file *file)
{
	put_event(static_cast<struct perf_event *>(file->private_data));
	return 0;
}

const struct file_operations perf_fops = {
	.llseek = no_llseek,
	.read = perf_read,
	.poll = perf_poll,
	.unlocked_ioctl = perf_ioctl,
	.compat_ioctl = perf_compat_ioctl,
	.mmap = perf_mmap,
	.release = perf_release,
	.fasync = perf_fasync,
};

// Applies func to every event the calling task owns, and to their
// inherited children.
static int perf_event_task_for_each(void (*func)(struct perf_event *))
{
	MutexGuard guard(current->perf_event_mutex);
	struct perf_event *event;
	list_for_each_entry(event, &current->perf_event_list, owner_entry)
		perf_event_for_each_child(event, func);
	return 0;
}

extern "C" int perf_event_task_enable(void)
{
	return perf_event_task_for_each(perf_event_enable);
}

extern "C" int perf_event_task_disable(void)
{
	return perf_event_task_for_each(perf_event_disable);
}

// ---- The system call ---------------------------------------------------------------

static constexpr unsigned long PERF_OPEN_FLAGS_ALL =
	PERF_OPEN_FD_NO_GROUP | PERF_OPEN_FD_OUTPUT | PERF_OPEN_PID_CGROUP | PERF_OPEN_FD_CLOEXEC;

static int perf_copy_attr(struct perf_event_attr __user *uattr, struct perf_event_attr *attr)
{
	if (!access_ok(uattr, PERF_ATTR_SIZE_VER0))
		return -EFAULT;
	__builtin_memset(attr, 0, sizeof(*attr));
	u32 size;
	if (get_user(size, &uattr->size))
		return -EFAULT;
	int copy = perf::attr_copy_size(size);
	if (copy > static_cast<int>(sizeof(*attr))) {
		// The tail the caller knows and we do not must be zero.
		auto __user *addr = reinterpret_cast<unsigned char __user *>(uattr) + sizeof(*attr);
		auto __user *end = reinterpret_cast<unsigned char __user *>(uattr) + copy;
		for (; addr < end; addr++) {
			unsigned char val;
			if (get_user(val, addr))
				return -EFAULT;
			if (val) {
				copy = -E2BIG;
				break;
			}
		}
		if (copy > 0)
			copy = sizeof(*attr);
	}
	if (copy < 0) {
		// Tell the caller the size we know; a failure to say so is not
		// an error of its own.
		(void)put_user(static_cast<u32>(sizeof(*attr)), &uattr->size);
		return -E2BIG;
	}
	if (copy_from_user(attr, uattr, static_cast<size_t>(copy)))
		return -EFAULT;
	return perf::check_attr(attr, sysctl_perf_event_paranoid, capable(CAP_SYS_ADMIN),
				sysctl_perf_event_sample_rate);
}

static struct task_struct *find_lively_task_by_vpid(pid_t vpid)
{
	struct task_struct *task;
	rcu_read_lock();
	task = vpid ? find_task_by_vpid(vpid) : current;
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	if (!task)
		return static_cast<struct task_struct *>(ERR_PTR(-ESRCH));
	if (!ptrace_may_access(task, PTRACE_MODE_READ)) {
		put_task_struct(task);
		return static_cast<struct task_struct *>(ERR_PTR(-EACCES));
	}
	return task;
}

// Whether a new event may join `group_leader`'s group in `ctx`: the leader
// leads, a moved group stays with the same task and processor, an unmoved
// one is in the same context, and the new member is neither exclusive nor
// pinned.
static bool perf_group_takes(const struct perf_event *group_leader, const struct perf_event_context *ctx,
			     const struct perf_event *event, bool move_group)
{
	if (group_leader->group_leader != group_leader)
		return false;
	if (move_group) {
		if (group_leader->ctx->task != ctx->task || group_leader->cpu != event->cpu)
			return false;
	} else if (group_leader->ctx != ctx) {
		return false;
	}
	return !event->attr.exclusive && !event->attr.pinned;
}

// A software group joined by a hardware event leaves its software context,
// each member back to its state before scheduling, to be installed with the
// new event in the hardware one.
static void perf_group_leave_context(struct perf_event *group_leader)
{
	struct perf_event_context *gctx = group_leader->ctx;
	{
		MutexGuard guard(gctx->mutex);
		perf_remove_from_context(group_leader, false);
		group_leader->state = group_leader->attr.disabled ? PERF_EVENT_STATE_OFF : PERF_EVENT_STATE_INACTIVE;
		put_ctx(gctx);
		struct perf_event *sibling;
		list_for_each_entry(sibling, &group_leader->sibling_list, group_entry) {
			perf_remove_from_context(sibling, false);
			sibling->state = sibling->attr.disabled ? PERF_EVENT_STATE_OFF : PERF_EVENT_STATE_INACTIVE;
			put_ctx(gctx);
		}
	}
	put_ctx(gctx);
}

// Installs the opened event in its context, after the moved group (each
// member taking a context reference) when there is one; the context's pin
// from find_get_context goes.
static void perf_install_opened(struct perf_event_context *ctx, struct perf_event *event,
				struct perf_event *moved_group)
{
	MutexGuard guard(ctx->mutex);
	WARN_ON_ONCE(ctx->parent_ctx);
	if (moved_group) {
		synchronize_sched();
		perf_install_in_context(ctx, moved_group, moved_group->cpu);
		get_ctx(ctx);
		struct perf_event *sibling;
		list_for_each_entry(sibling, &moved_group->sibling_list, group_entry) {
			perf_install_in_context(ctx, sibling, sibling->cpu);
			get_ctx(ctx);
		}
	}
	perf_install_in_context(ctx, event, event->cpu);
	perf_unpin_context(ctx);
}

extern "C" long sys_perf_event_open(struct perf_event_attr __user *attr_uptr, pid_t pid, int cpu, int group_fd,
				    unsigned long flags)
{
	if (flags & ~PERF_OPEN_FLAGS_ALL)
		return -EINVAL;
	struct perf_event_attr attr;
	int err = perf_copy_attr(attr_uptr, &attr);
	if (err)
		return err;
	// A cgroup event names the cgroup's directory in `pid` and counts on
	// one processor.
	if ((flags & PERF_OPEN_PID_CGROUP) && (pid == -1 || cpu == -1))
		return -EINVAL;

	const int f_flags = O_RDWR | ((flags & PERF_OPEN_FD_CLOEXEC) ? O_CLOEXEC : 0);
	int event_fd = get_unused_fd_flags(static_cast<unsigned>(f_flags));
	if (event_fd < 0)
		return event_fd;

	// Each step below declares its own undo; the descriptor goes back on
	// every failure.
	struct fd group = {nullptr, 0};
	struct perf_event *group_leader = nullptr, *output_event = nullptr;
	struct task_struct *task = nullptr;
	struct perf_event *event = nullptr;
	struct perf_event_context *ctx = nullptr;
	struct file *event_file = nullptr;
	bool move_group = false;

	if (group_fd != -1) {
		err = perf_fget_light(group_fd, &group);
		if (err)
			goto err_fd;
		group_leader = static_cast<struct perf_event *>(group.file->private_data);
		if (flags & PERF_OPEN_FD_OUTPUT)
			output_event = group_leader;
		if (flags & PERF_OPEN_FD_NO_GROUP)
			group_leader = nullptr;
	}
	if (pid != -1 && !(flags & PERF_OPEN_PID_CGROUP)) {
		task = find_lively_task_by_vpid(pid);
		if (IS_ERR(task)) {
			err = static_cast<int>(PTR_ERR(task));
			task = nullptr;
			goto err_group_fd;
		}
	}
	if (task && group_leader && group_leader->attr.inherit != attr.inherit) {
		err = -EINVAL;
		goto err_task;
	}
	get_online_cpus();
	event = perf_event_alloc(&attr, cpu, task, group_leader, nullptr, nullptr, nullptr);
	if (IS_ERR(event)) {
		err = static_cast<int>(PTR_ERR(event));
		event = nullptr;
		goto err_cpus;
	}
	if (flags & PERF_OPEN_PID_CGROUP) {
		err = perf_cgroup_connect(pid, event, group_leader);
		if (err) {
			// Not accounted yet.
			__free_event(event);
			goto err_cpus;
		}
	}
	if (is_sampling_event(event) && (event->pmu->capabilities & PERF_PMU_CAP_NO_IRQ)) {
		err = -ENOTSUPP;
		free_event(event);
		goto err_cpus;
	}
	account_event(event);
	{
		struct pmu *pmu = event->pmu;
		if (group_leader && perf_event_is_software(event) != perf_event_is_software(group_leader)) {
			if (perf_event_is_software(event)) {
				pmu = group_leader->pmu;
			} else if (group_leader->group_flags & PERF_GROUP_SOFTWARE) {
				move_group = true;
			}
		}
		ctx = find_get_context(pmu, task, event->cpu);
	}
	if (IS_ERR(ctx)) {
		err = static_cast<int>(PTR_ERR(ctx));
		ctx = nullptr;
		goto err_alloc;
	}
	if (task) {
		put_task_struct(task);
		task = nullptr;
	}
	if (group_leader && !perf_group_takes(group_leader, ctx, event, move_group)) {
		err = -EINVAL;
		goto err_context;
	}
	if (output_event) {
		err = perf_event_set_output(event, output_event);
		if (err)
			goto err_context;
	}
	event_file = anon_inode_getfile("[perf_event]", &perf_fops, event, O_RDWR);
	if (IS_ERR(event_file)) {
		err = static_cast<int>(PTR_ERR(event_file));
		goto err_context;
	}
	if (move_group)
		perf_group_leave_context(group_leader);
	perf_install_opened(ctx, event, move_group ? group_leader : nullptr);
	put_online_cpus();
	event->owner = current;
	{
		MutexGuard guard(current->perf_event_mutex);
		list_add_tail(&event->owner_entry, &current->perf_event_list);
	}
	perf_event_set_sizes(event);
	if (group.file)
		fdput(group);
	fd_install(static_cast<unsigned>(event_fd), event_file);
	return event_fd;

err_context:
	perf_unpin_context(ctx);
	put_ctx(ctx);
err_alloc:
	free_event(event);
err_cpus:
	put_online_cpus();
err_task:
	if (task)
		put_task_struct(task);
err_group_fd:
	if (group.file)
		fdput(group);
err_fd:
	put_unused_fd(static_cast<unsigned>(event_fd));
	return err;
}
