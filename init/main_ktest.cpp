// The start-up sequence: initcall order, the initcall blacklist, and the
// first program's arguments and environment as the command line made them.
#define MODULE_PARAM_PREFIX "init_ktest."

#include <asm/irqflags.h>
#include <asm/stackprotector.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kthread.h>
#include <varno/mmzone.h>
#include <varno/ktest.h>
#include <varno/moduleparam.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "start_kernel.h"

#include "../kernel/sched/sync_ktest.h"

// ------------------------------------------------------- initcall order

// The levels in the order the test initcalls below ran.
static char initcall_trace[16];
static int initcall_trace_len;

static void trace_initcall(char level)
{
	if (initcall_trace_len < static_cast<int>(sizeof(initcall_trace)) - 1)
		initcall_trace[initcall_trace_len++] = level;
}

// Each records its level; the rootfs one ends level 5, the sync one
// follows its level's plain initcalls.
#define TRACE_INITCALL(name, level_char, registrar)                                \
	static int __init ktest_initcall_##name()                                  \
	{                                                                          \
		trace_initcall(level_char);                                        \
		return 0;                                                          \
	}                                                                          \
	registrar(ktest_initcall_##name)

TRACE_INITCALL(late, '7', late_initcall);
TRACE_INITCALL(device, '6', device_initcall);
TRACE_INITCALL(rootfs, 'r', rootfs_initcall);
TRACE_INITCALL(fs_sync, 'S', fs_initcall_sync);
TRACE_INITCALL(fs, '5', fs_initcall);
TRACE_INITCALL(subsys, '4', subsys_initcall);
TRACE_INITCALL(arch, '3', arch_initcall);
TRACE_INITCALL(postcore, '2', postcore_initcall);
TRACE_INITCALL(core, '1', core_initcall);
TRACE_INITCALL(pure, '0', pure_initcall);
TRACE_INITCALL(early, 'e', early_initcall);

// One failing initcall does not stop the ones after it.
static int __init ktest_initcall_fails()
{
	trace_initcall('x');
	return -EINVAL;
}
arch_initcall_sync(ktest_initcall_fails);

KTEST(init, initcall_levels_ran_in_order)
{
	KT_EXPECT_STREQ(initcall_trace, "e0123x45Sr67");
}

// ---------------------------------------------------- initcall blacklist

static int blacklisted_calls;

static int blacklisted_fn()
{
	blacklisted_calls++;
	return 5;
}

static int allowed_fn()
{
	return 7;
}

KTEST(init, blacklisted_initcall_returns_eperm_without_being_called)
{
	// The blacklist holds names in the "%pf" form, as the option stored
	// them at boot.
	char name[64];
	snprintf(name, sizeof(name), "%pf", reinterpret_cast<void *>(blacklisted_fn));
	char other[] = "no_such_initcall";
	struct blacklist_entry entries[2] = {{{}, other}, {{}, name}};
	list_add(&entries[0].next, &blacklisted_initcalls);
	list_add(&entries[1].next, &blacklisted_initcalls);

	KT_EXPECT_EQ(do_one_initcall(blacklisted_fn), -EPERM);
	KT_EXPECT_EQ(blacklisted_calls, 0);
	KT_EXPECT_EQ(do_one_initcall(allowed_fn), 7);

	list_del(&entries[1].next);
	list_del(&entries[0].next);
}

// ---------------------------------------- unbalanced initcalls

// Leaves a preemption level taken and interrupts off, as a faulty initcall
// might.
static int unbalanced_fn()
{
	__preempt_count_add(1);
	local_irq_disable();
	return 3;
}

KTEST(init, unbalanced_initcall_is_repaired_and_reported)
{
	int count = preempt_count() & 0x7fffffff;
	bool irqs_were_off = irqs_disabled();

	KT_EXPECT_EQ(do_one_initcall(unbalanced_fn), 3);
	KT_EXPECT_EQ(preempt_count() & 0x7fffffff, count);
	KT_EXPECT(!irqs_disabled());
	if (irqs_were_off)
		local_irq_disable();
}

// ------------------------------------------- the first program's vectors

// What the boot test expects, entries joined by '|'; the defaults are
// what a command line without words for the program gives.
static char expect_argv[512] = "init";
static char expect_envp[512] = "HOME=/|TERM=varno";
module_param_string(argv, expect_argv, sizeof(expect_argv), 0);
module_param_string(envp, expect_envp, sizeof(expect_envp), 0);
// The names initcall_blacklist= gave, newest first.
static char expect_blacklist[512] = "";
module_param_string(blacklist, expect_blacklist, sizeof(expect_blacklist), 0);

static void join(char *buf, size_t size, const char *const *vec)
{
	buf[0] = '\0';
	for (size_t i = 0; vec[i]; i++) {
		if (i)
			strlcat(buf, "|", size);
		strlcat(buf, vec[i], size);
	}
}

KTEST(init, argv_and_envp_from_the_command_line)
{
	char buf[512];

	join(buf, sizeof(buf), argv_init);
	KT_EXPECT_STREQ(buf, expect_argv);
	join(buf, sizeof(buf), envp_init);
	KT_EXPECT_STREQ(buf, expect_envp);

	struct blacklist_entry *entry;
	bool first = true;
	buf[0] = '\0';
	list_for_each_entry(entry, &blacklisted_initcalls, next) {
		if (!first)
			strlcat(buf, "|", sizeof(buf));
		strlcat(buf, entry->buf, sizeof(buf));
		first = false;
	}
	KT_EXPECT_STREQ(buf, expect_blacklist);
}

// Process 1 runs the tests. Giving up the processor once lets kthreadd
// (process 2) run its first time: it names itself and sleeps, and this task
// is switched back in with its own stack canary.
KTEST(init, processes_1_and_2_run_as_threads)
{
	KT_EXPECT_EQ(task_pid_nr(current), 1);
	KT_ASSERT(kthreadd_task != nullptr);
	KT_EXPECT_EQ(task_pid_nr(kthreadd_task), 2);

	KT_EXPECT_STREQ(kthreadd_task->comm, "kthreadd");
	// Asleep while nobody asks for a thread; on another processor it may
	// be making one for a background user just now.
	KT_EXPECT(sync_ktest::yield_until([] { return READ_ONCE(kthreadd_task->state) == TASK_INTERRUPTIBLE; }));
	KT_EXPECT_EQ(this_cpu_stack_canary(), current->stack_canary);
	KT_EXPECT(current->stack_canary != kthreadd_task->stack_canary);
}

// Process 1 (running these tests) was given every node with memory before
// the initcalls; the boot task's set from before memory set-up must not
// carry over to it and to what it starts.
KTEST(init, process_1_may_use_every_node_with_memory)
{
	KT_EXPECT_EQ(task_pid_nr(current), 1);
	KT_EXPECT(nodes_equal(current->mems_allowed, node_states[N_MEMORY]));
}
