// The command-name cache: PIDs seen in records mapped to the names their
// tasks had, so that readers can print names. It is filled from the
// context-switch path, which never waits for its lock.
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include "trace.h"

namespace {

constexpr unsigned SAVED_CMDLINES_DEFAULT = 128;
constexpr int PID_MAX_DEFAULT = 0x8000;
constexpr unsigned NO_CMDLINE_MAP = 0xffffffffU;
constexpr size_t CMDLINE_LEN = 16;

struct saved_cmdlines_buffer {
	unsigned map_pid_to_cmdline[PID_MAX_DEFAULT + 1];
	unsigned *map_cmdline_to_pid;
	unsigned cmdline_num;
	int cmdline_idx;
	char *saved_cmdlines;
};

// Guards savedcmd and its contents; taken with preemption off, and only
// tried from the context-switch path.
constinit arch_spinlock_t trace_cmdline_lock = __ARCH_SPIN_LOCK_UNLOCKED;
struct saved_cmdlines_buffer *savedcmd;

char *get_saved_cmdlines(int idx) { return &savedcmd->saved_cmdlines[idx * CMDLINE_LEN]; }

void set_cmdline(int idx, const char *cmdline)
{
	memcpy(get_saved_cmdlines(idx), cmdline, CMDLINE_LEN);
	get_saved_cmdlines(idx)[CMDLINE_LEN - 1] = '\0';
}

void free_saved_cmdlines_buffer(struct saved_cmdlines_buffer *s)
{
	if (!s)
		return;
	kfree(s->saved_cmdlines);
	kfree(s->map_cmdline_to_pid);
	kfree(s);
}

// The cache lock with preemption off, waiting or tried once.
class CmdlineLockGuard {
public:
	[[nodiscard]] explicit CmdlineLockGuard(bool try_only = false)
	{
		if (try_only) {
			held_ = arch_spin_trylock(&trace_cmdline_lock);
		} else {
			arch_spin_lock(&trace_cmdline_lock);
			held_ = true;
		}
	}
	~CmdlineLockGuard()
	{
		if (held_)
			arch_spin_unlock(&trace_cmdline_lock);
	}
	CmdlineLockGuard(const CmdlineLockGuard &) = delete;
	CmdlineLockGuard &operator=(const CmdlineLockGuard &) = delete;
	bool held() const { return held_; }

private:
	PreemptDisableGuard no_preempt_;
	bool held_;
};

} // namespace

// Per CPU: a record was committed since this CPU last saved a name.
DEFINE_PER_CPU(bool, trace_cmdline_save);

extern "C" int allocate_cmdlines_buffer(unsigned int val, struct saved_cmdlines_buffer *s)
{
	s->map_cmdline_to_pid = static_cast<unsigned *>(kmalloc(val * sizeof(*s->map_cmdline_to_pid), GFP_KERNEL));
	if (!s->map_cmdline_to_pid)
		return -ENOMEM;
	s->saved_cmdlines = static_cast<char *>(kmalloc(val * CMDLINE_LEN, GFP_KERNEL));
	if (!s->saved_cmdlines) {
		kfree(s->map_cmdline_to_pid);
		s->map_cmdline_to_pid = nullptr;
		return -ENOMEM;
	}
	s->cmdline_idx = 0;
	s->cmdline_num = val;
	memset(&s->map_pid_to_cmdline, 0xff, sizeof(s->map_pid_to_cmdline));
	memset(s->map_cmdline_to_pid, 0xff, val * sizeof(*s->map_cmdline_to_pid));
	return 0;
}

namespace {

struct saved_cmdlines_buffer *new_saved_cmdlines(unsigned int val)
{
	auto *s = static_cast<struct saved_cmdlines_buffer *>(kzalloc(sizeof(struct saved_cmdlines_buffer), GFP_KERNEL));
	if (!s)
		return nullptr;
	if (allocate_cmdlines_buffer(val, s) < 0) {
		kfree(s);
		return nullptr;
	}
	return s;
}

// Puts s (or none) in place of the buffer in use and frees the old one:
// recorders and readers reach the buffer only under the lock, so none holds
// the old one once the lock is dropped.
void replace_saved_cmdlines(struct saved_cmdlines_buffer *s)
{
	struct saved_cmdlines_buffer *old;
	{
		CmdlineLockGuard guard;
		old = savedcmd;
		savedcmd = s;
	}
	free_saved_cmdlines_buffer(old);
}

} // namespace

extern "C" int trace_create_savedcmd(void)
{
	struct saved_cmdlines_buffer *s = new_saved_cmdlines(SAVED_CMDLINES_DEFAULT);
	if (!s)
		return -ENOMEM;
	replace_saved_cmdlines(s);
	return 0;
}

extern "C" void trace_free_savedcmd(void)
{
	replace_saved_cmdlines(nullptr);
}

extern "C" bool trace_save_cmdline(int pid, const char comm[])
{
	if (!pid || static_cast<unsigned>(pid) > PID_MAX_DEFAULT)
		return false;
	// From the context-switch path: never wait.
	CmdlineLockGuard guard(true);
	if (!guard.held() || !savedcmd)
		return false;
	unsigned idx = savedcmd->map_pid_to_cmdline[pid];
	if (idx == NO_CMDLINE_MAP) {
		idx = (savedcmd->cmdline_idx + 1) % savedcmd->cmdline_num;
		// The slot's previous PID loses its name.
		const unsigned pid_old = savedcmd->map_cmdline_to_pid[idx];
		if (pid_old != NO_CMDLINE_MAP)
			savedcmd->map_pid_to_cmdline[pid_old] = NO_CMDLINE_MAP;
		savedcmd->map_cmdline_to_pid[idx] = pid;
		savedcmd->map_pid_to_cmdline[pid] = idx;
		savedcmd->cmdline_idx = idx;
	}
	set_cmdline(idx, comm);
	return true;
}

extern "C" void __trace_find_cmdline(int pid, char comm[])
{
	if (!pid) {
		strcpy(comm, "<idle>");
		return;
	}
	if (WARN_ON_ONCE(pid < 0)) {
		strcpy(comm, "<XXX>");
		return;
	}
	if (pid > PID_MAX_DEFAULT || !savedcmd) {
		strcpy(comm, "<...>");
		return;
	}
	const unsigned map = savedcmd->map_pid_to_cmdline[pid];
	if (map != NO_CMDLINE_MAP)
		strcpy(comm, get_saved_cmdlines(map));
	else
		strcpy(comm, "<...>");
}

extern "C" void trace_find_cmdline(int pid, char comm[])
{
	CmdlineLockGuard guard;
	__trace_find_cmdline(pid, comm);
}

extern "C" int tracing_resize_saved_cmdlines(unsigned int val)
{
	if (!val || val > PID_MAX_DEFAULT)
		return -EINVAL;
	struct saved_cmdlines_buffer *s = new_saved_cmdlines(val);
	if (!s)
		return -ENOMEM;
	replace_saved_cmdlines(s);
	return 0;
}

extern "C" unsigned int tracing_saved_cmdlines_size(void)
{
	CmdlineLockGuard guard;
	return savedcmd ? savedcmd->cmdline_num : 0;
}

extern "C" void trace_cmdline_lock_acquire(void)
{
	preempt_disable();
	arch_spin_lock(&trace_cmdline_lock);
}

extern "C" void trace_cmdline_lock_release(void)
{
	arch_spin_unlock(&trace_cmdline_lock);
	preempt_enable();
}

extern "C" unsigned *saved_cmdlines_next(unsigned *slot)
{
	if (!savedcmd)
		return nullptr;
	unsigned *const end = savedcmd->map_cmdline_to_pid + savedcmd->cmdline_num;
	unsigned *next = slot ? slot + 1 : savedcmd->map_cmdline_to_pid;
	while (next < end && *next == NO_CMDLINE_MAP)
		next++;
	return next < end ? next : nullptr;
}
