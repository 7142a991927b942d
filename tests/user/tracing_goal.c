/* Tracing as a user drives it from busybox's shell: the function tracer
 * narrowed by a glob, the site listings, a traceoff probe on a function,
 * the graph tracer's nested calls, a kprobe event showing an opened path
 * and a return probe its value, an event filter, a stack trace trigger and
 * the stack tracer. Every command is a shell line with the trace lines it
 * must leave; everything is set back at the end. */
#include <fcntl.h>
#include <unistd.h>

#include "busybox_sh.h"
#include "check.h"
#include "test_mounts.h"
#include "trace_files.h"

#define STACK_SYSCTL "/proc/sys/kernel/stack_tracer_enabled"

/* A shell under its own command name "sh" (busybox's shell is the
 * "busybox" task), so that its switches are told apart. */
#define GOAL_DIR "/tmp/tracing_goal"
#define GOAL_SH GOAL_DIR "/sh"

struct step {
	const char *cmd;
	int status;
};

static void run(const struct step *steps, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		int status = sh(steps[i].cmd);
		if (status != steps[i].status)
			printf("'%s': status %d, expected %d\n", steps[i].cmd, status, steps[i].status);
		CHECK_EQ(status, steps[i].status);
	}
}

#define RUN(...)                                                                 \
	do {                                                                     \
		static const struct step steps_[] = {__VA_ARGS__};               \
		run(steps_, sizeof(steps_) / sizeof(steps_[0]));                 \
	} while (0)

#define IN_T "cd " T " && "

static void function_tracer(void)
{
	/* The filter before the tracer: started first, the tracer would patch
	 * every function of the kernel, only for the filter to take all but a
	 * few back (seconds each under emulation). */
	RUN({IN_T "echo 'vfs_*' > set_ftrace_filter && echo function > current_tracer", 0},
	    {IN_T "grep -qx function current_tracer && grep -qx vfs_read set_ftrace_filter"
		  " && grep -qx vfs_write set_ftrace_filter && ! grep -v '^vfs_' set_ftrace_filter", 0},
	    /* Some file work, then only vfs_ calls in the trace. */
	    {IN_T "echo > trace && echo goal > /tmp/goal_file && cat /tmp/goal_file > /dev/null"
		  " && rm /tmp/goal_file && echo 0 > tracing_on", 0},
	    {IN_T "grep -q ': vfs_read <-' trace && grep -q ': vfs_write <-' trace", 0},
	    {IN_T "! (grep -v '^#' trace | grep -v ': vfs_[a-z_0-9]* <-')", 0},
	    {IN_T "echo 1 > tracing_on", 0},
	    /* The sites: every traceable function, and the ones now patched. */
	    {IN_T "grep -qx vfs_read available_filter_functions && grep -qx do_sys_open available_filter_functions", 0},
	    {IN_T "grep -qx 'vfs_read (1)' enabled_functions && grep -qx 'vfs_write (1)' enabled_functions"
		  " && ! grep -v '^vfs_' enabled_functions", 0},
	    /* A traceoff probe: the next open stops tracing. */
	    {IN_T "echo 'do_sys_open:traceoff' >> set_ftrace_filter", 0},
	    {IN_T "grep -qx 'do_sys_open:traceoff:unlimited' set_ftrace_filter && grep -qx vfs_read set_ftrace_filter", 0},
	    {IN_T "cat /proc/version > /dev/null && grep -qx 0 tracing_on", 0},
	    {IN_T "echo '!do_sys_open:traceoff' >> set_ftrace_filter && ! grep -q traceoff set_ftrace_filter", 0},
	    {IN_T "echo 1 > tracing_on && cat /proc/version > /dev/null && grep -qx 1 tracing_on", 0},
	    {IN_T "echo nop > current_tracer && echo > set_ftrace_filter", 0},
	    {IN_T "grep -qx '#### all functions enabled ####' set_ftrace_filter && ! grep -q . enabled_functions", 0});
}

static void graph_tracer(void)
{
	RUN({IN_T "echo vfs_read > set_graph_function && echo function_graph > current_tracer", 0},
	    {IN_T "echo > trace && cat /proc/version > /dev/null && echo 0 > tracing_on", 0},
	    {IN_T "grep -q '# CPU  DURATION                  FUNCTION CALLS' trace", 0},
	    /* vfs_read opens a block; a deeper call follows inside it. */
	    {IN_T "awk -F'|' 'p && match($2, /[^ ]/) > p && $2 ~ /[a-z_][a-z_0-9.]*\\(\\)/ {ok = 1}"
		  " !p && $2 ~ /^  *vfs_read\\(\\) \\{/ {p = match($2, /[^ ]/)} END {exit !ok}' trace", 0},
	    /* Closing braces and leaf calls carry their durations. */
	    {IN_T "grep -Eq '[0-9]+\\.[0-9]+ us +\\|  +\\}' trace && grep -Eq '[0-9]+\\.[0-9]+ us +\\|  +[a-z_].*\\(\\);' trace", 0},
	    {IN_T "echo nop > current_tracer && echo 1 > tracing_on && echo > set_graph_function", 0},
	    {IN_T "grep -qx '#### all functions enabled ####' set_graph_function", 0});
}

static void kprobe_events(void)
{
	RUN({IN_T "echo 'p:myopen do_sys_open dfd=%di name=+0(%si):string' > kprobe_events"
		  " && echo 1 > events/kprobes/myopen/enable", 0},
	    {IN_T "grep -qx 'p:kprobes/myopen do_sys_open dfd=%di name=+0(%si):string' kprobe_events", 0},
	    {IN_T "echo > trace && cat /proc/version > /dev/null"
		  " && grep -q 'myopen: (do_sys_open+0x0/0x[0-9a-f]*) dfd=[^ ]* name=\"/proc/version\"' trace", 0},
	    {IN_T "echo 'r:myret do_sys_open ret=$retval:s32' >> kprobe_events && echo 1 > events/kprobes/myret/enable", 0},
	    {IN_T "cat /no/such/goal/file 2> /dev/null; grep -q 'myret: (.* <- do_sys_open) ret=-2$' trace", 0},
	    {IN_T "awk '$1 == \"myopen\" && $2 > 0 {a = 1} $1 == \"myret\" && $2 > 0 {b = 1} END {exit !(a && b)}'"
		  " kprobe_profile", 0},
	    /* Enabled events keep their definitions. */
	    {IN_T "! echo 2> /dev/null > kprobe_events && grep -q myopen kprobe_events", 0},
	    {IN_T "echo 0 > events/kprobes/myopen/enable && echo 0 > events/kprobes/myret/enable"
		  " && echo > kprobe_events && ! grep -q . kprobe_events && [ ! -d events/kprobes/myopen ]", 0});
}

/* Switches to a shell named sh: it waits for a child until a
 * matching switch is in the trace (bounded, so a fault cannot hang). */
#define SWITCH_TO_GOAL_SH(until)                                                              \
	"i=0; until " until "; do i=$((i + 1)); [ $i -gt 2000 ] && exit 9;"                   \
	" " GOAL_SH " -c '/bin/busybox true'; done"

static void sched_switch_filter(void)
{
	RUN({"mkdir -p " GOAL_DIR " && ln -sf /bin/busybox " GOAL_SH, 0},
	    {IN_T "echo 'prev_pid == 1 || next_comm ~ \"sh*\"' > events/sched/sched_switch/filter"
		  " && grep -qx 'prev_pid == 1 || next_comm ~ \"sh\\*\"' events/sched/sched_switch/filter", 0},
	    {IN_T "echo > trace && echo 1 > events/sched/sched_switch/enable && "
		  SWITCH_TO_GOAL_SH("grep -q 'sched_switch: .* next_comm=sh ' trace") " && echo 0 > tracing_on", 0},
	    /* Only switches from process 1 or to a task named sh... are kept. */
	    {IN_T "grep -q 'sched_switch: ' trace && ! (grep 'sched_switch: ' trace"
		  " | grep -v ' prev_pid=1 ' | grep -v ' next_comm=sh')", 0},
	    {IN_T "echo 0 > events/sched/sched_switch/enable && echo 0 > events/sched/sched_switch/filter"
		  " && echo 1 > tracing_on && grep -qx none events/sched/sched_switch/filter", 0});
}

static void sched_switch_trigger(void)
{
	RUN({IN_T "echo 'stacktrace:3 if next_pid == 1' > events/sched/sched_switch/trigger", 0},
	    /* Process 1 relays this test's output, so it may run meanwhile. */
	    {IN_T "grep -qx 'stacktrace:count=[0-3] if next_pid == 1' events/sched/sched_switch/trigger", 0},
	    {IN_T "echo '!stacktrace' > events/sched/sched_switch/trigger", 0},
	    /* When process 1 runs is not ours to say: the same trigger on the
	     * shell of our own name shows its stacks, three times. */
	    {IN_T "echo 'stacktrace:3 if next_comm == \"sh\"' > events/sched/sched_switch/trigger"
		  " && echo > trace", 0},
	    {IN_T SWITCH_TO_GOAL_SH("grep -qx 'stacktrace:count=0 if next_comm == \"sh\"' events/sched/sched_switch/trigger"), 0},
	    {IN_T "[ $(grep -c '<stack trace>' trace) -eq 3 ] && grep -q '^ => ' trace", 0},
	    {IN_T "echo '!stacktrace' > events/sched/sched_switch/trigger && ! grep -v '^#' events/sched/sched_switch/trigger"
		  " && grep -qx 0 events/sched/sched_switch/enable", 0},
	    {"rm -r " GOAL_DIR, 0});
}

static void stack_tracer(void)
{
	char old[8];
	CHECK(read_file(STACK_SYSCTL, old, sizeof(old)) > 0);
	RUN({"echo 0 > " STACK_SYSCTL " && echo 0 > " T "stack_max_size && echo 1 > " STACK_SYSCTL, 0},
	    {IN_T "until [ $(cat stack_max_size) -gt 0 ]; do cat /proc/version > /dev/null; done", 0},
	    {IN_T "grep -Eq '^ +0\\) +[0-9]+ +[0-9]+ +[a-z_]' stack_trace && grep -Eq '^ +1\\) ' stack_trace", 0},
	    {"echo 0 > " STACK_SYSCTL, 0});
	CHECK_EQ(write_file(STACK_SYSCTL, old), 0);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	test_mount_unless("/sys/kernel", "/sys", 0755, "sysfs");
	/* debugfs as the user mounts it, when it is not there yet. */
	int mounted = access(T, F_OK) != 0;
	if (mounted)
		CHECK_EQ(sh("mount -t debugfs debugfs /sys/kernel/debug && [ -f " T "trace ]"), 0);
	function_tracer();
	graph_tracer();
	kprobe_events();
	sched_switch_filter();
	sched_switch_trigger();
	stack_tracer();
	/* Everything as it was. */
	RUN({IN_T "grep -qx nop current_tracer && grep -qx 1 tracing_on && ! grep -q . kprobe_events", 0},
	    {IN_T "grep -qx '#### all functions enabled ####' set_ftrace_filter && ! grep -q . enabled_functions", 0},
	    {IN_T "echo > trace", 0});
	if (mounted)
		CHECK_EQ(sh("umount /sys/kernel/debug"), 0);
	CHECK_EQ(test_unmount_all(), 0);
	return check_failures ? 1 : 0;
}
