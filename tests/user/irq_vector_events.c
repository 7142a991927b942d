/* The interrupt-vector trace events: their listing and format, and local
 * timer entries and exits read from trace_pipe once the system's events
 * are enabled (the processors then run the trace interrupt table); then
 * the idle loop's cpu_idle events, the softirq events, the work-queue
 * events, RCU's context-switch marks and the page-fault events. Waits for
 * lines, never for time. */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "check.h"
#include "test_mounts.h"
#include "trace_files.h"

#define IV T "events/irq_vectors/"
/* The PM QoS formats name their constants. */
#define PM_QOS_CLASS_SYMBOLS                                                                                   \
	"__print_symbolic(REC->pm_qos_class, { PM_QOS_CPU_DMA_LATENCY, \"CPU_DMA_LATENCY\" }, "                \
	"{ PM_QOS_NETWORK_LATENCY, \"NETWORK_LATENCY\" }, { PM_QOS_NETWORK_THROUGHPUT, \"NETWORK_THROUGHPUT\" })"
#define PM_QOS_ACTION_SYMBOLS                                                                                  \
	"__print_symbolic(REC->action, { PM_QOS_ADD_REQ, \"ADD_REQ\" }, { PM_QOS_UPDATE_REQ, \"UPDATE_REQ\" }, "   \
	"{ PM_QOS_REMOVE_REQ, \"REMOVE_REQ\" })"

/* Hands work to the flusher threads. */
static void hand_work_to_the_flushers(void) { sync(); }

/* Writes to a page not yet present. */
static void write_a_fresh_page(void)
{
	char *page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(page != MAP_FAILED);
	if (page != MAP_FAILED)
		page[0] = 1;
}

int main(void)
{
	mount_tracing();

	static const char *const names[] = {"local_timer", "reschedule", "spurious_apic", "error_apic",
					    "x86_platform_ipi", "irq_work", "call_function", "call_function_single",
					    "threshold_apic", "thermal_apic"};
	char buf[8192];
	CHECK(read_file(T "available_events", buf, sizeof(buf)) > 0);
	for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
		char want[80];
		snprintf(want, sizeof(want), "irq_vectors:%s_entry\n", names[i]);
		CHECK(strstr(buf, want) != NULL);
		snprintf(want, sizeof(want), "irq_vectors:%s_exit\n", names[i]);
		CHECK(strstr(buf, want) != NULL);
	}
	CHECK(read_file(IV "local_timer_entry/format", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "\tfield:int vector;\toffset:8;\tsize:4;\tsigned:1;\n\nprint fmt: \"vector=%d\", REC->vector\n") !=
	      NULL);

	expect_piped(IV "enable", NULL,
		     (const char *const[]){"local_timer_entry: vector=239", "local_timer_exit: vector=239", NULL});

	/* The rest of the power table and the runtime power-management
	 * table: defined with their records, though nothing here fires them. */
	static const struct event_format power_formats[] = {
		{"power/cpu_frequency", "print fmt: \"state=%lu cpu_id=%lu\""},
		{"power/pstate_sample", "\tfield:u64 aperf;\toffset:32;\tsize:8;\tsigned:0;\n"},
		{"power/device_pm_callback_start", "\tfield:int event;\toffset:24;\tsize:4;\tsigned:1;\n"},
		{"power/device_pm_callback_end", "print fmt: \"%s %s, err=%d\", __get_str(driver), __get_str(device), REC->error"},
		{"power/suspend_resume", "\tfield:bool start;\toffset:20;\tsize:1;\tsigned:0;\n"},
		{"power/clock_set_rate", "\tfield:u64 cpu_id;\toffset:24;\tsize:8;\tsigned:0;\n"},
		{"power/power_domain_target", "\tfield:__data_loc char[] name;\toffset:8;\tsize:4;\tsigned:1;\n"},
		{"power/pm_qos_add_request",
		 "\nprint fmt: \"pm_qos_class=%s value=%d\", " PM_QOS_CLASS_SYMBOLS ", REC->value\n"},
		{"power/pm_qos_update_request_timeout",
		 "\nprint fmt: \"pm_qos_class=%s value=%d, timeout_us=%ld\", " PM_QOS_CLASS_SYMBOLS
		 ", REC->value, REC->timeout_us\n"},
		{"power/pm_qos_update_target",
		 "\nprint fmt: \"action=%s prev_value=%d curr_value=%d\", " PM_QOS_ACTION_SYMBOLS
		 ", REC->prev_value, REC->curr_value\n"},
		{"power/pm_qos_update_flags",
		 "\nprint fmt: \"action=%s prev_value=0x%x curr_value=0x%x\", " PM_QOS_ACTION_SYMBOLS
		 ", REC->prev_value, REC->curr_value\n"},
		{"power/dev_pm_qos_remove_request",
		 "\nprint fmt: \"device=%s type=%s new_value=%d\", __get_str(name), __print_symbolic(REC->type, "
		 "{ DEV_PM_QOS_RESUME_LATENCY, \"DEV_PM_QOS_RESUME_LATENCY\" }, { DEV_PM_QOS_FLAGS, \"DEV_PM_QOS_FLAGS\" }), "
		 "REC->new_value\n"},
		{"rpm/rpm_suspend", "\tfield:int child_count;\toffset:36;\tsize:4;\tsigned:1;\n"},
		{"rpm/rpm_idle", "print fmt: \"%s flags-%x cnt-%-2d dep-%-2d auto-%-1d p-%-1d irq-%-1d child-%d\""},
		{"rpm/rpm_return_int", "\tfield:unsigned long ip;\toffset:16;\tsize:8;\tsigned:0;\n"},
	};
	expect_formats(NULL, power_formats, sizeof(power_formats) / sizeof(power_formats[0]));
	CHECK(read_file(T "events/power/cpu_idle/format", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "\tfield:u32 state;\toffset:8;\tsize:4;\tsigned:0;\n"
			  "\tfield:u32 cpu_id;\toffset:12;\tsize:4;\tsigned:0;\n") != NULL);
	/* This program blocks in the read: a processor goes idle. */
	expect_piped(T "events/power/cpu_idle/enable", NULL,
		     (const char *const[]){"cpu_idle: state=1 cpu_id=", "cpu_idle: state=4294967295 cpu_id=", NULL});

	CHECK(read_file(T "events/irq/irq_handler_entry/format", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "\tfield:int irq;\toffset:8;\tsize:4;\tsigned:1;\n"
			  "\tfield:__data_loc char[] name;\toffset:12;\tsize:4;\tsigned:1;\n") != NULL);
	expect_piped(T "events/irq/enable", NULL,
		     (const char *const[]){"softirq_raise: vec=", "softirq_entry: vec=", "softirq_exit: vec=", NULL});

	expect_piped(T "events/workqueue/enable", hand_work_to_the_flushers,
		     (const char *const[]){"workqueue_queue_work: work struct=", "workqueue_execute_start: work struct ",
					   "workqueue_execute_end: work struct ", NULL});

	/* This program's own switches in and out of the read. */
	expect_piped(T "events/rcu/rcu_utilization/enable", NULL,
		     (const char *const[]){"rcu_utilization: Start context switch",
					   "rcu_utilization: End context switch", NULL});

	/* A write to a fresh page: not present, write, user (0x6). Only
	 * page_fault_user is enabled: its line ends in the code. */
	expect_piped(T "events/exceptions/page_fault_user/enable", write_a_fresh_page,
		     (const char *const[]){" error_code=0x6", NULL});
	CHECK_EQ(test_unmount_all(), 0);
	return check_failures ? 1 : 0;
}
