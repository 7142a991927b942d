// Kernel probe events: an entry probe on a test function recording its
// registers, a string, a signed value and a bit field; a return probe
// recording the return value; dereference and symbol fetches with faults;
// refused definitions leaving nothing behind; a probe on a module not yet
// loaded; replacing and deleting while in use.
#include <varno/errno.h>
#include <varno/kallsyms.h>
#include <varno/ktest.h>
#include <varno/mutex.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/ring_buffer.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/trace_seq.h>
#include "trace.h"
#include "trace_iterator.h"
#include "trace_kprobe.h"
#include "trace_probe.h"

// The probed function: its arguments arrive in di, si and dx.
extern "C" __attribute__((noipa)) noinline long kprobe_event_ktest_target(long a, const char *s, long b)
{
	barrier();
	return a + b + (s ? s[0] : 0);
}

// Read by a symbol argument: the symbol table holds code symbols, so the
// bytes are a function's (a return, then 0xbeef).
asm(".pushsection .text\n"
    ".globl kprobe_event_ktest_bytes\n"
    ".type kprobe_event_ktest_bytes, @function\n"
    "kprobe_event_ktest_bytes:\n"
    "\tret\n"
    "\t.byte 0xef, 0xbe\n"
    ".size kprobe_event_ktest_bytes, 3\n"
    ".popsection");

namespace {

constexpr const char *GROUP = "ktest_kp";

int command(const char *line) { return traceprobe_command(line, create_trace_kprobe); }

struct ftrace_event_file *event_file(const char *event)
{
	MutexGuard guard(event_mutex);
	return find_event_file(top_trace_array(), GROUP, event);
}

int set_enabled(struct ftrace_event_file *file, int enable)
{
	MutexGuard guard(event_mutex);
	return trace_event_enable_disable(file, enable, 0);
}

struct trace_kprobe *probe_of(struct ftrace_event_file *file)
{
	return static_cast<struct trace_kprobe *>(file->event_call->data);
}

// Calls the target on this processor and copies the newest record of
// `file`'s event out of this processor's buffer: its length, or 0.
noinline size_t call_and_take(struct ftrace_event_file *file, long a, const char *s, long b, void *out, size_t size,
		     long *result = nullptr)
{
	struct ring_buffer *buffer = top_trace_array()->trace_buffer.buffer;
	const int type = file->event_call->event.type;
	PreemptDisableGuard on_this_cpu;
	const int cpu = smp_processor_id();
	const long r = kprobe_event_ktest_target(a, s, b);
	if (result)
		*result = r;
	size_t len = 0;
	while (struct ring_buffer_event *event = ring_buffer_consume(buffer, cpu, nullptr, nullptr)) {
		auto *ent = static_cast<struct trace_entry *>(ring_buffer_event_data(event));
		if (ent->type != type)
			continue;
		len = ring_buffer_event_length(event);
		memcpy(out, ent, len < size ? len : size);
	}
	return len;
}

// The record as the trace file prints it.
void print_record(struct ftrace_event_file *file, void *rec, char *out, size_t size)
{
	auto *iter = static_cast<struct trace_iterator *>(kzalloc(sizeof(struct trace_iterator), GFP_KERNEL));
	if (!iter) {
		out[0] = '\0';
		return;
	}
	trace_seq_init(&iter->seq);
	iter->ent = static_cast<struct trace_entry *>(rec);
	struct ftrace_event_call *call = file->event_call;
	call->event.funcs->trace(iter, 0, &call->event);
	const size_t len = iter->seq.len < size - 1 ? iter->seq.len : size - 1;
	memcpy(out, iter->seq.buffer, len);
	out[len] = '\0';
	kfree(iter);
}

struct entry_record {
	struct trace_entry ent;
	unsigned long ip;
	u64 a;
	u32 s;
	s32 b;
	u32 bits;
	char text[64];
} __attribute__((packed));

} // namespace

KTEST(trace_kprobe, entry_probe_records_its_arguments)
{
	KT_ASSERT_EQ(command("p:ktest_kp/entry kprobe_event_ktest_target a=%di s=+0(%si):string b=%dx:s32 "
			     "bits=%dx:b4@4/32"),
		     0);
	struct ftrace_event_file *file = event_file("entry");
	KT_ASSERT(file != nullptr);
	struct ftrace_event_call *call = file->event_call;
	KT_EXPECT_STREQ(call->print_fmt, "\"(%lx) a=0x%Lx s=\\\"%s\\\" b=%d bits=0x%x\", REC->__probe_ip, REC->a, "
					 "__get_str(s), REC->b, REC->bits");
	// The fields, at the header size plus each argument's offset.
	struct {
		const char *name;
		int offset, size, is_signed, filter_type;
	} const fields[] = {
		{"__probe_ip", 8, 8, 0, FILTER_OTHER}, {"a", 16, 8, 0, FILTER_OTHER},
		{"s", 24, 4, 1, FILTER_DYN_STRING},    {"b", 28, 4, 1, FILTER_OTHER},
		{"bits", 32, 4, 0, FILTER_OTHER},
	};
	for (const auto &f : fields) {
		struct ftrace_event_field *field = trace_find_event_field(call, f.name);
		KT_ASSERT(field != nullptr);
		KT_EXPECT_EQ(field->offset, f.offset);
		KT_EXPECT_EQ(field->size, f.size);
		KT_EXPECT_EQ(field->is_signed, f.is_signed);
		KT_EXPECT_EQ(field->filter_type, f.filter_type);
	}

	struct trace_kprobe *tk = probe_of(file);
	KT_EXPECT(tk->tp.flags & TP_FLAG_REGISTERED);
	entry_record rec = {};
	// Not enabled: the probe stays quiet.
	KT_EXPECT_EQ(call_and_take(file, 1, "x", 2, &rec, sizeof(rec)), 0u);
	KT_EXPECT_EQ(tk->nhit, 0ul);

	KT_ASSERT_EQ(set_enabled(file, 1), 0);
	KT_EXPECT_EQ(tk->tp.flags & (TP_FLAG_TRACE | TP_FLAG_PROFILE), TP_FLAG_TRACE);
	const size_t len = call_and_take(file, 0x1234, "hello kprobe", -0x55, &rec, sizeof(rec));
	KT_EXPECT_EQ(len >= offsetof(entry_record, text) + 13, true);
	KT_EXPECT_EQ(tk->nhit, 1ul);
	KT_EXPECT_EQ(rec.ip, reinterpret_cast<unsigned long>(&kprobe_event_ktest_target));
	KT_EXPECT_EQ(rec.a, 0x1234u);
	KT_EXPECT_EQ(rec.s, trace_data_loc(offsetof(entry_record, text), 13));
	KT_EXPECT_STREQ(rec.text, "hello kprobe");
	KT_EXPECT_EQ(rec.b, -0x55);
	KT_EXPECT_EQ(rec.bits, 0xau); // bits 4 to 7 of ...ffab

	char line[256];
	print_record(file, &rec, line, sizeof(line));
	KT_EXPECT(strncmp(line, "entry: (kprobe_event_ktest_target+0x0/0x", 40) == 0);
	KT_EXPECT(strstr(line, ") a=0x1234 s=\"hello kprobe\" b=-85 bits=0xa\n") != nullptr);

	// In use: neither deleted nor replaced.
	KT_EXPECT_EQ(command("-:ktest_kp/entry"), -EBUSY);
	KT_EXPECT_EQ(command("p:ktest_kp/entry kprobe_event_ktest_target"), -EBUSY);
	KT_EXPECT(event_file("entry") == file);

	KT_EXPECT_EQ(set_enabled(file, 0), 0);
	KT_EXPECT_EQ(tk->tp.flags & (TP_FLAG_TRACE | TP_FLAG_PROFILE), 0u);
	KT_EXPECT_EQ(call_and_take(file, 1, "x", 2, &rec, sizeof(rec)), 0u);
	KT_EXPECT_EQ(tk->nhit, 1ul);
	KT_EXPECT_EQ(command("-:ktest_kp/entry"), 0);
	KT_EXPECT(event_file("entry") == nullptr);
	KT_EXPECT_EQ(command("-:ktest_kp/entry"), -ENOENT);
}

namespace {

struct return_record {
	struct trace_entry ent;
	unsigned long func;
	unsigned long ret_ip;
	s64 rv;
} __attribute__((packed));

} // namespace

KTEST(trace_kprobe, return_probe_records_the_return_value)
{
	KT_ASSERT_EQ(command("r:ktest_kp/ret kprobe_event_ktest_target rv=$retval:s64"), 0);
	struct ftrace_event_file *file = event_file("ret");
	KT_ASSERT(file != nullptr);
	KT_EXPECT_STREQ(file->event_call->print_fmt,
			"\"(%lx <- %lx) rv=%Ld\", REC->__probe_func, REC->__probe_ret_ip, REC->rv");
	KT_EXPECT(trace_find_event_field(file->event_call, "__probe_ret_ip") != nullptr);
	KT_ASSERT_EQ(set_enabled(file, 1), 0);
	return_record rec = {};
	long result = 0;
	KT_EXPECT_EQ(call_and_take(file, 100, "A", -300, &rec, sizeof(rec), &result), sizeof(rec));
	KT_EXPECT_EQ(result, 100 - 300 + 'A');
	KT_EXPECT_EQ(rec.rv, static_cast<s64>(result));
	KT_EXPECT_EQ(rec.func, reinterpret_cast<unsigned long>(&kprobe_event_ktest_target));
	// The return address lies in the caller.
	char sym[KSYM_SYMBOL_LEN];
	sprint_symbol_no_offset(sym, rec.ret_ip);
	KT_EXPECT(strstr(sym, "call_and_take") != nullptr);
	char line[256];
	print_record(file, &rec, line, sizeof(line));
	KT_EXPECT(strncmp(line, "ret: (", 6) == 0);
	char want[64];
	snprintf(want, sizeof(want), " <- kprobe_event_ktest_target) rv=%ld\n", result);
	KT_EXPECT(strstr(line, want) != nullptr);
	KT_EXPECT_EQ(set_enabled(file, 0), 0);
	KT_EXPECT_EQ(command("-:ktest_kp/ret"), 0);

	// A generated name: the kind, the symbol and the offset.
	KT_ASSERT_EQ(command("r kprobe_event_ktest_target $retval"), 0);
	struct ftrace_event_file *gen;
	{
		MutexGuard guard(event_mutex);
		gen = find_event_file(top_trace_array(), "kprobes", "r_kprobe_event_ktest_target_0");
	}
	KT_ASSERT(gen != nullptr);
	KT_EXPECT(trace_find_event_field(gen->event_call, "arg1") != nullptr);
	KT_EXPECT_EQ(command("-:r_kprobe_event_ktest_target_0"), 0);
}

namespace {

struct chain {
	u64 pad;
	u32 word;
	u32 pad2;
	const char *name;
};

struct deref_record {
	struct trace_entry ent;
	unsigned long ip;
	u32 x;
	u32 y;
	u16 z;
	u32 bad;
	u32 null_base;
	char text[32];
} __attribute__((packed));

} // namespace

KTEST(trace_kprobe, dereferences_symbols_and_faults)
{
	KT_ASSERT_EQ(command("p:ktest_kp/deref kprobe_event_ktest_target x=+8(%di):u32 y=+0(+16(%di)):string "
			     "z=@kprobe_event_ktest_bytes+1:u16 bad=+0(%dx):string nul=+0(+0(%di)):string"),
		     0);
	struct ftrace_event_file *file = event_file("deref");
	KT_ASSERT(file != nullptr);
	KT_ASSERT_EQ(set_enabled(file, 1), 0);
	chain c = {0, 0xfeedf00d, 0, "deep"};
	deref_record rec = {};
	// dx holds an address nothing is mapped at.
	const size_t len = call_and_take(file, reinterpret_cast<long>(&c), nullptr, 0x10, &rec, sizeof(rec));
	KT_EXPECT(len >= offsetof(deref_record, text) + 5);
	KT_EXPECT_EQ(rec.x, 0xfeedf00du);
	KT_EXPECT_EQ(rec.z, 0xbeefu);
	KT_EXPECT_EQ(rec.y >> 16, 5u);
	KT_EXPECT_EQ(rec.bad >> 16, 0u);
	KT_EXPECT_EQ(rec.null_base >> 16, 0u);
	char line[256];
	print_record(file, &rec, line, sizeof(line));
	KT_EXPECT(strstr(line, ") x=0xfeedf00d y=\"deep\" z=0xbeef bad=(fault) nul=(fault)\n") != nullptr);
	KT_EXPECT_EQ(set_enabled(file, 0), 0);
	KT_EXPECT_EQ(command("-:ktest_kp/deref"), 0);
}

KTEST(trace_kprobe, refused_definitions_leave_nothing)
{
	char long_name[80];
	memset(long_name, 'n', 64);
	long_name[64] = '\0';
	char long_line[128];
	snprintf(long_line, sizeof(long_line), "p:ktest_kp/%s kprobe_event_ktest_target", long_name);
	static const struct {
		const char *line;
		int ret;
	} cases[] = {
		{"x:ktest_kp/bad kprobe_event_ktest_target", -EINVAL},
		{"p:", -EINVAL},
		{"p:/bad kprobe_event_ktest_target", -EINVAL},
		{"p:ktest_kp/ kprobe_event_ktest_target", -EINVAL},
		{"p:ktest_kp/bad", -EINVAL},
		{"-", -EINVAL},
		{"-:ktest_kp/bad", -ENOENT},
		{"r:ktest_kp/bad 0x1000", -EINVAL},
		{"r:ktest_kp/bad kprobe_event_ktest_target+4", -EINVAL},
		{"p:ktest_kp/bad kprobe_event_ktest_target+zz", -EINVAL},
		{"p:ktest_kp/bad kprobe_event_ktest_target+0x100000000", -EINVAL},
		{"p:ktest_kp/bad 12zz", -EINVAL},
		{"p:ktest_kp/bad kprobe_event_no_such_symbol", -ENOENT},
		{"p:ktest_kp/bad-name kprobe_event_ktest_target", -EINVAL},
		{"p:ktest-kp/bad kprobe_event_ktest_target", -EINVAL},
		{"p ktest_no_module:func", -EINVAL},
		{"p:ktest_kp/bad kprobe_event_ktest_target+1", -EINVAL},
		{"p:ktest_kp/bad kprobe_int3_handler", -EINVAL},
		{"p:ktest_kp/bad kprobe_event_ktest_target a=%zz", -EINVAL},
		{"p:ktest_kp/bad kprobe_event_ktest_target a=$stack2049", -EINVAL},
		{"p:ktest_kp/bad kprobe_event_ktest_target a=%di:b4@29/32", -EINVAL},
		{"p:ktest_kp/bad kprobe_event_ktest_target a=%di:u7", -EINVAL},
		{"p:ktest_kp/bad kprobe_event_ktest_target a=$retval", -EINVAL},
		{"p:ktest_kp/bad kprobe_event_ktest_target common_pid=%di", -EINVAL},
		{"p:ktest_kp/bad kprobe_event_ktest_target a=%di a=%si", -EINVAL},
		{"p:ktest_kp/bad kprobe_event_ktest_target 9a=%di", -EINVAL},
		{"p:ktest_kp/bad kprobe_event_ktest_target a=+0(%di", -EINVAL},
		{"p:ktest_kp/bad kprobe_event_ktest_target "
		 "a=+0000000000000000000000000000000000000000000000000000000000000(%di)",
		 -ENOSPC},
	};
	for (const auto &c : cases) {
		const int ret = command(c.line);
		if (ret != c.ret)
			pr_info("trace_kprobe ktest: %s: %d\n", c.line, ret);
		KT_EXPECT_EQ(ret, c.ret);
		KT_EXPECT(event_file("bad") == nullptr);
	}
	KT_EXPECT_EQ(command(long_line), -EINVAL);
	// 63 characters make a name.
	long_name[63] = '\0';
	snprintf(long_line, sizeof(long_line), "p:ktest_kp/%s kprobe_event_ktest_target", long_name);
	KT_EXPECT_EQ(command(long_line), 0);
	KT_EXPECT(event_file(long_name) != nullptr);
	snprintf(long_line, sizeof(long_line), "-:ktest_kp/%s", long_name);
	KT_EXPECT_EQ(command(long_line), 0);
}

KTEST(trace_kprobe, arguments_past_128_are_ignored)
{
	char *line = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	KT_ASSERT(line);
	int pos = snprintf(line, 4096, "p:ktest_kp/many kprobe_event_ktest_target");
	for (int i = 0; i < 130; i++)
		pos += snprintf(line + pos, 4096 - pos, " a%d=%%di:u8", i);
	const int ret = command(line);
	kfree(line);
	KT_ASSERT_EQ(ret, 0);
	struct ftrace_event_file *file = event_file("many");
	KT_ASSERT(file != nullptr);
	KT_EXPECT_EQ(probe_of(file)->tp.nr_args, 128u);
	KT_EXPECT(trace_find_event_field(file->event_call, "a127") != nullptr);
	KT_EXPECT(trace_find_event_field(file->event_call, "a128") == nullptr);
	KT_EXPECT_EQ(command("-:ktest_kp/many"), 0);
}

KTEST(trace_kprobe, probe_on_a_module_not_loaded_waits)
{
	KT_ASSERT_EQ(command("p:ktest_kp/pending ktest_no_module:func a=%di"), 0);
	struct ftrace_event_file *file = event_file("pending");
	KT_ASSERT(file != nullptr);
	struct trace_kprobe *tk = probe_of(file);
	KT_EXPECT_EQ(tk->tp.flags & TP_FLAG_REGISTERED, 0u);
	// Enabled, it waits unarmed; in use it is not deleted.
	KT_EXPECT_EQ(set_enabled(file, 1), 0);
	KT_EXPECT_EQ(command("-:ktest_kp/pending"), -EBUSY);
	KT_EXPECT_EQ(set_enabled(file, 0), 0);
	// Replaced by a definition of the same name.
	KT_EXPECT_EQ(command("p:ktest_kp/pending kprobe_event_ktest_target"), 0);
	file = event_file("pending");
	KT_ASSERT(file != nullptr);
	KT_EXPECT(probe_of(file)->tp.flags & TP_FLAG_REGISTERED);
	KT_EXPECT_EQ(command("-:ktest_kp/pending"), 0);
}

// The code a probe hit runs through on its way to the record (the
// handlers, the record writers, every fetch of the kernel table, the perf
// buffer) and the processor's counter interrupt handlers refuse probes: a
// probe there would hit inside its own handler.
KTEST(trace_kprobe, probe_handling_code_refuses_probes)
{
	for (const struct fetch_type *t = kprobes_fetch_type_table; t->name; t++) {
		for (fetch_func_t fn : t->fetch) {
			if (fn && !within_kprobe_blacklist(reinterpret_cast<unsigned long>(fn)))
				ktest_fail_values(__kt, __FILE__, __LINE__, t->name, 0, 1);
		}
		KT_EXPECT(within_kprobe_blacklist(reinterpret_cast<unsigned long>(t->print)));
	}
	static const char *const refused[] = {
		"kprobe_dispatcher",	   "kretprobe_dispatcher",	 "kprobe_trace_func",
		"kretprobe_trace_func",	   "kprobe_perf_func",		 "kretprobe_perf_func",
		"perf_trace_buf_prepare",  "fetch_kernel_stack_address", "fetch_user_stack_address",
		"free_deref_fetch_param",  "perf_event_nmi_handler",	 "perf_ibs_nmi_handler",
		"__get_data_size",	   "store_trace_args",
	};
	for (const char *name : refused) {
		const unsigned long addr = kallsyms_lookup_name(name);
		if (!addr || !within_kprobe_blacklist(addr))
			ktest_fail_values(__kt, __FILE__, __LINE__, name, 0, 1);
		struct kprobe kp = {};
		kp.symbol_name = name;
		const int ret = register_kprobe(&kp);
		if (ret == 0)
			unregister_kprobe(&kp);
		if (ret != -EINVAL)
			ktest_fail_values(__kt, __FILE__, __LINE__, name, ret, -EINVAL);
	}
	// A definition on the dispatcher is refused and leaves nothing.
	KT_EXPECT_EQ(command("p:ktest_kp/bad kprobe_dispatcher"), -EINVAL);
	KT_EXPECT(event_file("bad") == nullptr);
}
