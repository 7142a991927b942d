// System-call events: the entry print format built for calls with and
// without arguments, the mapping of table slots to records, and enabling
// two calls in one instance attaching one probe until both are off.
#include <varno/ftrace_syscall.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <asm/syscall.h>
#include <asm/unistd_64.h>
#include <trace/events/syscalls.h>
#include "trace.h"

KTEST(trace_syscalls, entry_print_formats)
{
	static const char *const two_types[] = {"int", "const char *"};
	static const char *const two_args[] = {"fd", "buf"};
	struct syscall_metadata none = {.name = "sys_none", .nb_args = 0};
	struct syscall_metadata two = {.name = "sys_two", .nb_args = 2, .types = two_types, .args = two_args};
	static const struct {
		struct syscall_metadata *meta;
		const char *want;
	} cases[] = {
		{&none, "\"\""},
		{&two, "\"fd: 0x%08lx, buf: 0x%08lx\", ((unsigned long)(REC->fd)), ((unsigned long)(REC->buf))"},
	};
	for (const auto &c : cases) {
		const int len = __set_enter_print_fmt(c.meta, nullptr, 0);
		KT_EXPECT_EQ(len, static_cast<int>(strlen(c.want)));
		char *buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
		KT_ASSERT(buf);
		KT_EXPECT_EQ(__set_enter_print_fmt(c.meta, buf, len + 1), len);
		KT_EXPECT_STREQ(buf, c.want);
		// A short buffer is cut, never overrun.
		char small[8];
		memset(small, 'x', sizeof(small));
		__set_enter_print_fmt(c.meta, small, 4);
		KT_EXPECT(memchr(small, 0, 4) != nullptr && small[4] == 'x');
		// What is kept is the format's own start.
		KT_EXPECT_EQ(strncmp(small, c.want, strlen(small)), 0);
		KT_EXPECT_EQ(strlen(small), len < 3 ? static_cast<size_t>(len) : 3UL);
		kfree(buf);
	}
}

// The lookup by name searches the table by halves: it must be in name
// order, each name starting "sys_".
KTEST(trace_syscalls, records_are_in_name_order)
{
	KT_ASSERT(nr_syscalls_metadata_defined > 1);
	for (int i = 0; i < nr_syscalls_metadata_defined; i++) {
		KT_ASSERT(strncmp(syscalls_metadata_defined[i]->name, "sys_", 4) == 0);
		if (i)
			KT_ASSERT(strcmp(syscalls_metadata_defined[i - 1]->name, syscalls_metadata_defined[i]->name) < 0);
	}
}

KTEST(trace_syscalls, slots_map_to_their_handlers_records)
{
	struct syscall_metadata *read_meta = syscall_nr_to_meta(__NR_read);
	KT_ASSERT(read_meta);
	KT_EXPECT_STREQ(read_meta->name, "sys_read");
	KT_EXPECT_EQ(read_meta->syscall_nr, __NR_read);
	KT_EXPECT_EQ(read_meta->nb_args, 3);
	KT_EXPECT_STREQ(read_meta->args[2], "count");
	KT_EXPECT(find_syscall_meta(arch_syscall_addr(__NR_write)) == syscall_nr_to_meta(__NR_write));
	// A handler that widens its own arguments (SyS_) has its record too,
	// named after the call.
	struct syscall_metadata *sleep_meta = syscall_nr_to_meta(__NR_nanosleep);
	KT_ASSERT(sleep_meta);
	KT_EXPECT_STREQ(sleep_meta->name, "sys_nanosleep");
	KT_EXPECT_EQ(sleep_meta->nb_args, 2);
	// Slots of the not-implemented handler have none.
	KT_EXPECT(find_syscall_meta(reinterpret_cast<unsigned long>(sys_ni_syscall)) == nullptr);
	int not_implemented = 0;
	for (int nr = 0; nr < NR_syscalls_traced; nr++) {
		if (arch_syscall_addr(nr) != reinterpret_cast<unsigned long>(sys_ni_syscall))
			continue;
		not_implemented++;
		KT_EXPECT(syscall_nr_to_meta(nr) == nullptr);
	}
	KT_EXPECT(not_implemented > 0);
	// Numbers outside the table have none.
	KT_EXPECT(syscall_nr_to_meta(-1) == nullptr);
	KT_EXPECT(syscall_nr_to_meta(NR_syscalls_traced) == nullptr);
}

KTEST(trace_syscalls, one_probe_per_instance_while_any_call_is_enabled)
{
	struct trace_array *tr = &global_trace;
	const bool probes_before = __tracepoint_sys_enter.funcs != nullptr;
	KT_ASSERT_EQ(tr->sys_refcount_enter, 0);
	KT_ASSERT_EQ(trace_set_clr_event("syscalls", "sys_enter_read", 1), 0);
	KT_ASSERT_EQ(trace_set_clr_event("syscalls", "sys_enter_write", 1), 0);
	KT_EXPECT_EQ(tr->sys_refcount_enter, 2);
	KT_EXPECT(tr->enter_syscall_files[__NR_read] != nullptr);
	KT_EXPECT(tr->enter_syscall_files[__NR_write] != nullptr);
	KT_EXPECT(__tracepoint_sys_enter.funcs != nullptr);
	// Enabling again changes nothing.
	KT_EXPECT_EQ(trace_set_clr_event("syscalls", "sys_enter_read", 1), 0);
	KT_EXPECT_EQ(tr->sys_refcount_enter, 2);

	KT_EXPECT_EQ(trace_set_clr_event("syscalls", "sys_enter_read", 0), 0);
	KT_EXPECT_EQ(tr->sys_refcount_enter, 1);
	KT_EXPECT(tr->enter_syscall_files[__NR_read] == nullptr);
	KT_EXPECT(__tracepoint_sys_enter.funcs != nullptr);
	KT_EXPECT_EQ(trace_set_clr_event("syscalls", "sys_enter_write", 0), 0);
	KT_EXPECT_EQ(tr->sys_refcount_enter, 0);
	KT_EXPECT(tr->enter_syscall_files[__NR_write] == nullptr);
	if (!probes_before)
		KT_EXPECT(__tracepoint_sys_enter.funcs == nullptr);
}
