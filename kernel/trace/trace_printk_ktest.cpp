// Text from kernel code in the trace: formatted text and its length
// limits, constant strings with and without their newline, binary records
// and their argument limit, the "trace_printk" option, and the print
// formats of modules as printk_formats lists them.
#include <varno/fs.h>
#include <varno/kallsyms.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/module.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include "trace.h"
#include "trace_entries.h"

namespace {

// Addresses that mark this test's records.
const char marker_ip[4] = {};
unsigned long ip_of(int i) { return reinterpret_cast<unsigned long>(&marker_ip[i]); }

template <int... I> struct ones {};
template <int N> using ones_of = ones<__integer_pack(N)...>;

// A binary print of `fmt` with one int argument per element of the pack.
template <int... I> int bprint_ones(unsigned long ip, const char *fmt, ones<I...>)
{
	return __trace_bprintk(ip, fmt, ((void)I, 1)...);
}

// The next record of this CPU in the top-level buffer written at `ip`
// (earlier records are consumed on the way), copied into out; false when
// none is left.
bool next_global_record(int cpu, unsigned long ip, void *out, size_t size)
{
	struct ring_buffer *buffer = global_trace.trace_buffer.buffer;
	while (struct ring_buffer_event *e = ring_buffer_consume(buffer, cpu, nullptr, nullptr)) {
		const auto *rec = static_cast<const struct print_entry *>(ring_buffer_event_data(e));
		const unsigned type = rec->ent.type;
		if ((type == TRACE_PRINT || type == TRACE_BPRINT || type == TRACE_BPUTS) && rec->ip == ip) {
			memcpy(out, rec, min(size, static_cast<size_t>(ring_buffer_event_length(e))));
			return true;
		}
	}
	return false;
}

} // namespace

KTEST(trace_printk, text_records_keep_at_most_1023_characters)
{
	KtestStayOnProcessor stay;
	KT_ASSERT(stay.pinned());
	const int cpu = static_cast<int>(stay.cpu());
	trace_printk_init_buffers();
	struct ring_buffer *b = ring_buffer_alloc(8 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
	KT_ASSERT(b);
	auto *text = static_cast<char *>(kmalloc(1501, GFP_KERNEL));
	KT_ASSERT(text);
	static const struct {
		int len;
		int ret;
		int stored; // -1: nothing recorded
	} cases[] = {{0, 0, 0}, {3, 3, 3}, {1023, 1023, 1023}, {1024, 1023, 1023}, {1025, 1025, -1}, {1500, 1500, -1}};
	for (const auto &c : cases) {
		memset(text, 'x', static_cast<size_t>(c.len));
		text[c.len] = 0;
		KT_EXPECT_EQ(trace_array_printk_buf(b, ip_of(0), "%s", text), c.ret);
		struct ring_buffer_event *e = ring_buffer_consume(b, cpu, nullptr, nullptr);
		if (c.stored < 0) {
			KT_EXPECT(e == nullptr);
			continue;
		}
		KT_ASSERT(e);
		const auto *rec = static_cast<const struct print_entry *>(ring_buffer_event_data(e));
		KT_EXPECT_EQ(rec->ent.type, TRACE_PRINT);
		KT_EXPECT_EQ(rec->ip, ip_of(0));
		KT_EXPECT_EQ(static_cast<int>(strlen(rec->buf)), c.stored);
		KT_EXPECT(ring_buffer_event_length(e) >= sizeof(struct print_entry) + c.stored + 1);
	}
	// With the option off nothing is formatted or recorded.
	KT_EXPECT_EQ(set_tracer_flag(&global_trace, TRACE_ITER_PRINTK, 0), 0);
	KT_EXPECT_EQ(trace_array_printk_buf(b, ip_of(0), "%s", "off"), 0);
	KT_EXPECT_EQ(trace_array_printk(&global_trace, ip_of(0), "%s", "off"), 0);
	KT_EXPECT_EQ(__trace_puts(ip_of(0), "off", 3), 0);
	KT_EXPECT_EQ(__trace_bprintk(ip_of(0), "%d", 1), 0);
	KT_EXPECT(ring_buffer_consume(b, cpu, nullptr, nullptr) == nullptr);
	KT_EXPECT_EQ(set_tracer_flag(&global_trace, TRACE_ITER_PRINTK, 1), 0);
	kfree(text);
	ring_buffer_free(b);
}

KTEST(trace_printk, strings_and_binary_records_in_the_top_level_buffer)
{
	KtestStayOnProcessor stay;
	KT_ASSERT(stay.pinned());
	const int cpu = static_cast<int>(stay.cpu());
	trace_printk_init_buffers();
	tracing_on();
	alignas(8) char got_bytes[sizeof(struct print_entry) + 64];
	const auto &got = *reinterpret_cast<const struct print_entry *>(got_bytes);
	// A newline is added only when the text has none.
	static const struct {
		const char *text;
		const char *stored;
	} puts_cases[] = {{"abc", "abc\n"}, {"abc\n", "abc\n"}, {"", "\n"}};
	for (const auto &c : puts_cases) {
		const int size = static_cast<int>(strlen(c.text));
		KT_EXPECT_EQ(__trace_puts(ip_of(1), c.text, size), size);
		memset(got_bytes, 0, sizeof(got_bytes));
		KT_ASSERT(next_global_record(cpu, ip_of(1), got_bytes, sizeof(got_bytes) - 1));
		KT_EXPECT_EQ(got.ent.type, TRACE_PRINT);
		KT_EXPECT_STREQ(got.buf, c.stored);
	}

	static const char constant[] = "a constant string";
	KT_EXPECT_EQ(__trace_bputs(ip_of(1), constant), 1);
	struct bputs_entry bputs;
	KT_ASSERT(next_global_record(cpu, ip_of(1), &bputs, sizeof(bputs)));
	KT_EXPECT_EQ(bputs.ent.type, TRACE_BPUTS);
	KT_EXPECT(bputs.str == constant);

	// The format's address and the packed arguments.
	static const char fmt[] = "value %d name %s";
	KT_EXPECT(__trace_bprintk(ip_of(2), fmt, 42, "bee") > 0);
	auto *bin_bytes = static_cast<char *>(kzalloc(sizeof(struct bprint_entry) + 4 * 300, GFP_KERNEL));
	KT_ASSERT(bin_bytes);
	const auto &bin = *reinterpret_cast<const struct bprint_entry *>(bin_bytes);
	const size_t bin_size = sizeof(struct bprint_entry) + 4 * 300;
	KT_ASSERT(next_global_record(cpu, ip_of(2), bin_bytes, bin_size));
	KT_EXPECT_EQ(bin.ent.type, TRACE_BPRINT);
	KT_EXPECT(bin.fmt == fmt);
	char text[64];
	bstr_printf(text, sizeof(text), bin.fmt, bin.buf);
	KT_EXPECT_STREQ(text, "value 42 name bee");
	KT_EXPECT_EQ(__trace_bprintk(ip_of(2), nullptr), 0);

	// 300 words do not fit the 256 a record takes: nothing is recorded.
	auto *many = static_cast<char *>(kmalloc(2 * 300 + 1, GFP_KERNEL));
	KT_ASSERT(many);
	for (int i = 0; i < 300; i++)
		memcpy(many + 2 * i, "%d", 2);
	many[600] = 0;
	KT_EXPECT_EQ(bprint_ones(ip_of(3), many, ones_of<300>{}), 300);
	KT_EXPECT_EQ(bprint_ones(ip_of(3), many + 600 - 2 * 256, ones_of<256>{}), 256);
	KT_EXPECT(next_global_record(cpu, ip_of(3), bin_bytes, bin_size));
	KT_EXPECT(!next_global_record(cpu, ip_of(3), bin_bytes, bin_size));
	kfree(many);
	kfree(bin_bytes);
}

KTEST(trace_printk, module_formats_are_kept_once_and_listed_escaped)
{
	static const char text[] = "ktest\tformat \"quoted\"\n";
	// Two modules' copies of one format text.
	char *copies[2] = {kstrdup(text, GFP_KERNEL), kstrdup(text, GFP_KERNEL)};
	const char *slots[2][1] = {{copies[0]}, {copies[1]}};
	auto *mod = static_cast<struct module *>(kzalloc(sizeof(struct module), GFP_KERNEL));
	KT_ASSERT(mod && copies[0] && copies[1]);
	for (auto &slot : slots) {
		mod->num_trace_bprintk_fmt = 1;
		mod->trace_bprintk_fmt_start = slot;
		KT_EXPECT_EQ(module_trace_bprintk_format_notify(nullptr, MODULE_STATE_COMING, mod), 0);
	}
	KT_ASSERT(slots[0][0]);
	KT_EXPECT(slots[0][0] != copies[0]);
	KT_EXPECT(slots[0][0] == slots[1][0]);
	KT_EXPECT_STREQ(slots[0][0], text);
	kfree(copies[0]);
	kfree(copies[1]);
	kfree(mod);

	char want[128];
	snprintf(want, sizeof(want), "0x%lx : \"ktest\\tformat \\\"quoted\\\"\\n\"\n",
		 reinterpret_cast<unsigned long>(slots[0][0]));
	auto *f = static_cast<struct file *>(kzalloc(sizeof(struct file), GFP_KERNEL));
	KT_ASSERT(f);
	KT_ASSERT_EQ(ftrace_formats_open(nullptr, f), 0);
	const size_t cap = 64 * 1024;
	auto *listing = static_cast<char *>(kzalloc(cap, GFP_KERNEL));
	KT_ASSERT(listing);
	{
		KernelAddrLimitGuard ds;
		loff_t pos = 0;
		size_t total = 0;
		ssize_t n;
		while (total < cap - 1 && (n = seq_read(f, listing + total, cap - 1 - total, &pos)) > 0)
			total += static_cast<size_t>(n);
	}
	KT_EXPECT(strstr(listing, want) != nullptr);
	// Listed once, though two modules use it.
	const char *first = strstr(listing, want);
	KT_EXPECT(first && !strstr(first + 1, want));
	seq_release(nullptr, f);
	kfree(f);
	kfree(listing);
}

DECLARE_PER_CPU(int, ftrace_cpu_disabled);

KTEST(trace_printk, function_and_stack_records_of_an_instance)
{
	KtestStayOnProcessor stay;
	KT_ASSERT(stay.pinned());
	const int cpu = static_cast<int>(stay.cpu());
	struct ring_buffer *b = ring_buffer_alloc(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
	KT_ASSERT(b);
	auto *tr = static_cast<struct trace_array *>(kzalloc(sizeof(struct trace_array), GFP_KERNEL));
	KT_ASSERT(tr);
	tr->trace_buffer.buffer = b;
	for (int disabled = 0; disabled < 2; disabled++) {
		this_cpu_write(ftrace_cpu_disabled, disabled);
		trace_function(tr, ip_of(0), ip_of(1), 0, 0);
		this_cpu_write(ftrace_cpu_disabled, 0);
		struct ring_buffer_event *e = ring_buffer_consume(b, cpu, nullptr, nullptr);
		if (disabled) {
			KT_EXPECT(e == nullptr);
			continue;
		}
		KT_ASSERT(e);
		const auto *fn = static_cast<const struct ftrace_entry *>(ring_buffer_event_data(e));
		KT_EXPECT_EQ(fn->ent.type, TRACE_FN);
		KT_EXPECT_EQ(fn->ip, ip_of(0));
		KT_EXPECT_EQ(fn->parent_ip, ip_of(1));
		// No stack record follows, whatever the options.
		KT_EXPECT(ring_buffer_consume(b, cpu, nullptr, nullptr) == nullptr);
	}
	// A stack record on request, with the "stacktrace" option off.
	KT_ASSERT(!(trace_flags & TRACE_ITER_STACKTRACE));
	__trace_stack(tr, 0, 0, 0);
	struct ring_buffer_event *e = ring_buffer_consume(b, cpu, nullptr, nullptr);
	KT_ASSERT(e);
	const auto *stack = static_cast<const struct stack_entry *>(ring_buffer_event_data(e));
	KT_EXPECT_EQ(stack->ent.type, TRACE_STACK);
	KT_EXPECT(stack->size > 0);
	kfree(tr);
	ring_buffer_free(b);
}

namespace {

// The callers of the stack-recording writers. Each is a real function of
// its own (no clone, no inlining) and calls its writer with work after the
// call, so that the writer returns into it: the first address of the
// stack record that follows must lie inside it.
constexpr int STACK_CASES = 9;
struct ring_buffer *commit_buffer;

__attribute__((noipa)) void puts_caller()
{
	__trace_puts(ip_of(0), "stack", 5);
	barrier();
}

__attribute__((noipa)) void bputs_caller()
{
	__trace_bputs(ip_of(0), "stack");
	barrier();
}

__attribute__((noipa)) void printk_caller()
{
	__trace_printk(ip_of(0), "stack %d", 1);
	barrier();
}

__attribute__((noipa)) void vprintk_caller(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	__ftrace_vprintk(ip_of(0), fmt, ap);
	barrier();
	va_end(ap);
}

__attribute__((noipa)) void bprintk_caller()
{
	__trace_bprintk(ip_of(0), "stack %d", 1);
	barrier();
}

__attribute__((noipa)) void vbprintk_caller(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	__ftrace_vbprintk(ip_of(0), fmt, ap);
	barrier();
	va_end(ap);
}

// An event's record goes through its probe and the probe's record helper
// to the commit; the stack record that follows leaves both out and starts
// in the function that hit the event.
__attribute__((noipa)) void event_record(bool current_buffer)
{
	unsigned long flags;
	local_save_flags(flags);
	const int pc = preempt_count();
	struct ring_buffer_event *event = trace_buffer_lock_reserve(commit_buffer, TRACE_PRINT, 24, flags, pc);
	if (!event)
		return;
	static_cast<struct print_entry *>(ring_buffer_event_data(event))->ip = ip_of(0);
	if (current_buffer)
		trace_current_buffer_unlock_commit(commit_buffer, event, flags, pc);
	else
		trace_buffer_unlock_commit(commit_buffer, event, flags, pc);
	barrier();
}

__attribute__((noipa)) void event_probe(bool current_buffer)
{
	event_record(current_buffer);
	barrier();
}

__attribute__((noipa)) void commit_caller()
{
	event_probe(false);
	barrier();
}

__attribute__((noipa)) void current_commit_caller()
{
	event_probe(true);
	barrier();
}

// An instance's print into a buffer of the caller's choosing.
__attribute__((noipa)) void array_buf_caller()
{
	trace_array_printk_buf(commit_buffer, ip_of(0), "stack %d", 1);
	barrier();
}

void call_vprintk() { vprintk_caller("stack %d", 1); }
void call_vbprintk() { vbprintk_caller("stack %d", 1); }

bool inside(void (*fn)(), unsigned long addr)
{
	const auto start = reinterpret_cast<unsigned long>(fn);
	unsigned long size, offset;
	if (!kallsyms_lookup_size_offset(start, &size, &offset) || offset != 0)
		return false;
	return addr > start && addr < start + size;
}

bool inside_variadic(void (*fn)(const char *, ...), unsigned long addr)
{
	return inside(reinterpret_cast<void (*)()>(fn), addr);
}

// The first address of the stack record that follows this CPU's next
// record marked ip_of(0) in `buffer` (0 when there is none).
unsigned long first_stack_address(struct ring_buffer *buffer, int cpu)
{
	bool marked = false;
	while (struct ring_buffer_event *e = ring_buffer_consume(buffer, cpu, nullptr, nullptr)) {
		const auto *rec = static_cast<const struct print_entry *>(ring_buffer_event_data(e));
		if (!marked) {
			marked = rec->ent.type != TRACE_STACK && rec->ip == ip_of(0);
			continue;
		}
		if (rec->ent.type != TRACE_STACK)
			continue;
		const auto *stack = static_cast<const struct stack_entry *>(ring_buffer_event_data(e));
		return stack->size > 0 ? stack->caller[0] : 0;
	}
	return 0;
}

} // namespace

KTEST(trace_printk, stack_records_start_in_the_writers_caller)
{
	KtestStayOnProcessor stay;
	KT_ASSERT(stay.pinned());
	const int cpu = static_cast<int>(stay.cpu());
	trace_printk_init_buffers();
	tracing_on();
	commit_buffer = ring_buffer_alloc(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
	KT_ASSERT(commit_buffer);
	struct ring_buffer *global = global_trace.trace_buffer.buffer;
	static const struct {
		const char *writer;
		void (*call)();
		// The function the record must start in.
		bool (*starts_in)(unsigned long addr);
		bool private_buffer;
	} cases[STACK_CASES] = {
		{"__trace_puts", puts_caller, [](unsigned long a) { return inside(puts_caller, a); }, false},
		{"__trace_bputs", bputs_caller, [](unsigned long a) { return inside(bputs_caller, a); }, false},
		{"__trace_printk", printk_caller, [](unsigned long a) { return inside(printk_caller, a); }, false},
		{"__ftrace_vprintk", call_vprintk, [](unsigned long a) { return inside_variadic(vprintk_caller, a); },
		 false},
		{"__trace_bprintk", bprintk_caller, [](unsigned long a) { return inside(bprintk_caller, a); }, false},
		{"__ftrace_vbprintk", call_vbprintk,
		 [](unsigned long a) { return inside_variadic(vbprintk_caller, a); }, false},
		{"trace_buffer_unlock_commit", commit_caller, [](unsigned long a) { return inside(commit_caller, a); },
		 true},
		{"trace_current_buffer_unlock_commit", current_commit_caller,
		 [](unsigned long a) { return inside(current_commit_caller, a); }, true},
		{"trace_array_printk_buf", array_buf_caller, [](unsigned long a) { return inside(array_buf_caller, a); },
		 true},
	};
	KT_EXPECT_EQ(set_tracer_flag(&global_trace, TRACE_ITER_STACKTRACE, 1), 0);
	for (const auto &c : cases) {
		c.call();
		const unsigned long first = first_stack_address(c.private_buffer ? commit_buffer : global, cpu);
		if (!c.starts_in(first)) {
			printk(KERN_ERR "ktest: %s: stack record starts at %pS\n", c.writer,
			       reinterpret_cast<void *>(first));
			KT_EXPECT(c.starts_in(first));
		}
	}
	KT_EXPECT_EQ(set_tracer_flag(&global_trace, TRACE_ITER_STACKTRACE, 0), 0);
	ring_buffer_free(commit_buffer);
	commit_buffer = nullptr;
}
