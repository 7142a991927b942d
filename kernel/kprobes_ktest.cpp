// Kernel probes: registration rules, several probes on one address,
// enabling and disabling, batches, return probes, jump probes, probes
// removed while another processor hits them, and the slot cache.
#include <varno/atomic.h>
#include <varno/errno.h>
#include <varno/ftrace.h>
#include <varno/irqflags.h>
#include <varno/kallsyms.h>
#include <varno/kprobes.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/module.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>

extern "C" {
// Probed in these tests only; kept out of line and apart.
__attribute__((noipa)) unsigned long kprobe_ktest_target(unsigned long a, unsigned long b)
{
	barrier();
	return a * 3 + b;
}

__attribute__((noipa)) unsigned long kprobe_ktest_second(unsigned long a)
{
	barrier();
	return a ^ 0x55;
}

__attribute__((noipa)) unsigned long kprobe_ktest_recurse(unsigned long depth)
{
	barrier();
	if (depth == 0)
		return 0;
	unsigned long below = kprobe_ktest_recurse(depth - 1);
	// Keeps the recursion a recursion.
	asm volatile("" : "+r"(below));
	return below + 1;
}
}

namespace {

void *target_addr() { return reinterpret_cast<void *>(&kprobe_ktest_target); }
// The functions here begin with the function tracer's 5-byte call: a
// probe there goes through the tracer. The next instruction takes a
// breakpoint.
void *body_addr() { return static_cast<u8 *>(target_addr()) + MCOUNT_INSN_SIZE; }
u8 first_byte(void *addr) { return *static_cast<volatile u8 *>(addr); }

int pre_count;
int post_count;
int other_pre_count;
unsigned long seen_di;

int pre_counter(struct kprobe *, struct pt_regs *regs)
{
	pre_count++;
	seen_di = regs->di;
	return 0;
}

void post_counter(struct kprobe *, struct pt_regs *, unsigned long) { post_count++; }

int other_pre(struct kprobe *, struct pt_regs *)
{
	other_pre_count++;
	return 0;
}

void reset_counts() { pre_count = post_count = other_pre_count = 0; }

} // namespace

KTEST(kprobes, pre_and_post_handlers_run_by_symbol)
{
	const u8 orig = first_byte(body_addr());
	struct kprobe kp = {};
	kp.symbol_name = "kprobe_ktest_target";
	kp.offset = MCOUNT_INSN_SIZE;
	kp.pre_handler = pre_counter;
	kp.post_handler = post_counter;
	reset_counts();
	KT_ASSERT_EQ(register_kprobe(&kp), 0);
	KT_EXPECT(kp.addr == body_addr());
	KT_EXPECT_EQ(first_byte(body_addr()), BREAKPOINT_INSTRUCTION);
	// The probe owns its address, or is the child of the aggregate that
	// does (every probe the jump optimiser could take becomes one).
	struct kprobe *owner = get_kprobe(body_addr());
	KT_ASSERT(owner != nullptr);
	KT_EXPECT(owner == &kp || (owner->list.next == &kp.list && kp.list.next == &owner->list));
	KT_EXPECT_EQ(kprobe_ktest_target(4, 1), 13UL);
	KT_EXPECT_EQ(pre_count, 1);
	KT_EXPECT_EQ(post_count, 1);
	KT_EXPECT_EQ(seen_di, 4UL);
	// The very same probe again.
	KT_EXPECT_EQ(register_kprobe(&kp), -EINVAL);
	unregister_kprobe(&kp);
	KT_EXPECT_EQ(first_byte(body_addr()), orig);
	KT_EXPECT(get_kprobe(body_addr()) == nullptr);
	KT_EXPECT_EQ(kprobe_ktest_target(4, 1), 13UL);
	KT_EXPECT_EQ(pre_count, 1);
}

KTEST(kprobes, address_specification_errors)
{
	struct kprobe kp = {};
	KT_EXPECT_EQ(register_kprobe(&kp), -EINVAL); // neither symbol nor address
	kp.symbol_name = "kprobe_ktest_target";
	kp.addr = static_cast<kprobe_opcode_t *>(target_addr());
	KT_EXPECT_EQ(register_kprobe(&kp), -EINVAL); // both
	static constexpr struct {
		const char *symbol;
		int expect;
	} by_name[] = {
		{"kprobe_ktest_no_such_function", -ENOENT},
		// Blacklisted: the breakpoint path and the probe code itself.
		{"do_int3", -EINVAL},
		{"get_kprobe", -EINVAL},
		{"notifier_call_chain", -EINVAL},
	};
	for (const auto &c : by_name) {
		kp = {};
		kp.symbol_name = c.symbol;
		const int got = register_kprobe(&kp);
		if (got != c.expect)
			ktest_fail_values(__kt, __FILE__, __LINE__, c.symbol, got, c.expect);
	}
	KT_EXPECT(within_kprobe_blacklist(reinterpret_cast<unsigned long>(&kprobe_int3_handler)));
	KT_EXPECT(!within_kprobe_blacklist(reinterpret_cast<unsigned long>(target_addr())));
}

// A second probe at one address makes an aggregate; each child's handlers
// run; the breakpoint stays while any child is enabled.
KTEST(kprobes, aggregate_probes_and_disabling)
{
	const u8 orig = first_byte(body_addr());
	struct kprobe a = {}, b = {};
	a.addr = b.addr = static_cast<kprobe_opcode_t *>(body_addr());
	a.pre_handler = pre_counter;
	a.post_handler = post_counter;
	b.pre_handler = other_pre;
	reset_counts();
	KT_ASSERT_EQ(register_kprobe(&a), 0);
	KT_ASSERT_EQ(register_kprobe(&b), 0);
	struct kprobe *owner = get_kprobe(body_addr());
	KT_ASSERT(owner != nullptr);
	KT_EXPECT(owner != &a && owner != &b);
	KT_EXPECT_EQ(kprobe_ktest_target(1, 1), 4UL);
	KT_EXPECT_EQ(pre_count, 1);
	KT_EXPECT_EQ(other_pre_count, 1);
	KT_EXPECT_EQ(post_count, 1);

	KT_EXPECT_EQ(disable_kprobe(&a), 0);
	KT_EXPECT_EQ(first_byte(body_addr()), BREAKPOINT_INSTRUCTION);
	KT_EXPECT_EQ(kprobe_ktest_target(1, 1), 4UL);
	KT_EXPECT_EQ(pre_count, 1);
	KT_EXPECT_EQ(other_pre_count, 2);
	KT_EXPECT_EQ(disable_kprobe(&b), 0);
	KT_EXPECT_EQ(first_byte(body_addr()), orig);
	KT_EXPECT_EQ(kprobe_ktest_target(1, 1), 4UL);
	KT_EXPECT_EQ(other_pre_count, 2);
	KT_EXPECT_EQ(enable_kprobe(&a), 0);
	KT_EXPECT_EQ(first_byte(body_addr()), BREAKPOINT_INSTRUCTION);
	KT_EXPECT_EQ(kprobe_ktest_target(1, 1), 4UL);
	KT_EXPECT_EQ(pre_count, 2);
	KT_EXPECT_EQ(other_pre_count, 2);

	unregister_kprobe(&a);
	KT_EXPECT(get_kprobe(body_addr()) == owner);
	unregister_kprobe(&b);
	KT_EXPECT(get_kprobe(body_addr()) == nullptr);
	KT_EXPECT_EQ(first_byte(body_addr()), orig);
	// Neither is registered now.
	KT_EXPECT_EQ(enable_kprobe(&a), -EINVAL);
	KT_EXPECT_EQ(disable_kprobe(&b), -EINVAL);
}

namespace {

int break_one(struct kprobe *, struct pt_regs *) { return 0; }

} // namespace

KTEST(kprobes, second_break_handler_refused)
{
	struct kprobe a = {}, b = {};
	a.addr = b.addr = static_cast<kprobe_opcode_t *>(target_addr());
	a.break_handler = break_one;
	b.break_handler = break_one;
	KT_ASSERT_EQ(register_kprobe(&a), 0);
	KT_EXPECT_EQ(register_kprobe(&b), -EEXIST);
	unregister_kprobe(&a);
	KT_EXPECT(get_kprobe(target_addr()) == nullptr);
}

// The third element fails: none of the batch stays registered.
KTEST(kprobes, failed_batch_leaves_nothing)
{
	const u8 orig = first_byte(target_addr());
	struct kprobe a = {}, b = {}, bad = {};
	a.symbol_name = "kprobe_ktest_target";
	b.symbol_name = "kprobe_ktest_second";
	bad.symbol_name = "kprobe_ktest_no_such_function";
	struct kprobe *batch[] = {&a, &b, &bad};
	KT_EXPECT_EQ(register_kprobes(batch, 3), -ENOENT);
	KT_EXPECT(get_kprobe(target_addr()) == nullptr);
	KT_EXPECT(get_kprobe(reinterpret_cast<void *>(&kprobe_ktest_second)) == nullptr);
	KT_EXPECT_EQ(first_byte(target_addr()), orig);
	KT_EXPECT_EQ(register_kprobes(batch, 0), -EINVAL);

	struct kprobe c = {}, d = {};
	c.symbol_name = "kprobe_ktest_target";
	d.symbol_name = "kprobe_ktest_second";
	struct kprobe *good[] = {&c, &d};
	KT_ASSERT_EQ(register_kprobes(good, 2), 0);
	KT_EXPECT(get_kprobe(target_addr()) == &c);
	unregister_kprobes(good, 2);
	KT_EXPECT(get_kprobe(target_addr()) == nullptr);
}

namespace {

long handler_read_result;
int fault_handler_calls;
int last_trapnr;

// Reads an unmapped address from inside the handler.
int reading_pre(struct kprobe *, struct pt_regs *)
{
	unsigned long value;
	handler_read_result = probe_kernel_read(&value, reinterpret_cast<void *>(16), sizeof(value));
	return 0;
}

int counting_fault(struct kprobe *, struct pt_regs *, int trapnr)
{
	fault_handler_calls++;
	last_trapnr = trapnr;
	return 0;
}

} // namespace

// A fault inside a handler goes to the probe's fault handler first, then to
// the exception table; the hit counts as missed.
KTEST(kprobes, fault_inside_handler_is_fixed_up_and_counted)
{
	struct kprobe kp = {};
	kp.symbol_name = "kprobe_ktest_target";
	kp.pre_handler = reading_pre;
	kp.fault_handler = counting_fault;
	handler_read_result = 0;
	fault_handler_calls = last_trapnr = 0;
	KT_ASSERT_EQ(register_kprobe(&kp), 0);
	KT_EXPECT_EQ(kprobe_ktest_target(1, 2), 5UL);
	unregister_kprobe(&kp);
	KT_EXPECT_EQ(handler_read_result, long(-EFAULT));
	// The copy may retry narrower after its first fault: each fault is
	// seen and counted.
	KT_EXPECT(fault_handler_calls >= 1);
	KT_EXPECT_EQ(last_trapnr, 14);
	KT_EXPECT_EQ(kp.nmissed, static_cast<unsigned long>(fault_handler_calls));
}

// ---------------------------------------------------------------- return probes

namespace {

struct ret_record {
	unsigned long value;
	void *ret_addr;
	int order;
};

int ret_calls;
ret_record ret_seen[4];

int record_return(struct kretprobe_instance *ri, struct pt_regs *regs)
{
	auto *rec = reinterpret_cast<ret_record *>(ri->data);
	rec->value = regs->ax;
	rec->ret_addr = ri->ret_addr;
	rec->order = ret_calls;
	if (ret_calls < 4)
		ret_seen[ret_calls] = *rec;
	ret_calls++;
	return 0;
}

int entry_count;
bool entry_refuses;

int counting_entry(struct kretprobe_instance *, struct pt_regs *)
{
	entry_count++;
	return entry_refuses ? 1 : 0;
}

// The caller's own return address into this function, from a call of the
// probed function.
__attribute__((noipa)) unsigned long call_target_noting_return(void **where)
{
	*where = __builtin_return_address(0);
	unsigned long value = kprobe_ktest_target(2, 3);
	// Not a tail call: the probed function returns here.
	asm volatile("" : "+r"(value));
	return value;
}

} // namespace

KTEST(kprobes, return_probe_sees_value_and_real_return_address)
{
	struct kretprobe rp = {};
	rp.kp.symbol_name = "kprobe_ktest_target";
	rp.handler = record_return;
	rp.entry_handler = counting_entry;
	rp.data_size = sizeof(ret_record);
	rp.maxactive = 2;
	ret_calls = entry_count = 0;
	entry_refuses = false;
	KT_ASSERT_EQ(register_kretprobe(&rp), 0);
	KT_EXPECT_EQ(kprobe_ktest_target(5, 2), 17UL);
	KT_EXPECT_EQ(ret_calls, 1);
	KT_EXPECT_EQ(entry_count, 1);
	KT_EXPECT_EQ(ret_seen[0].value, 17UL);
	// The instance holds where the call really returns: inside the test.
	KT_EXPECT(ret_seen[0].ret_addr != reinterpret_cast<void *>(&kretprobe_trampoline));
	unsigned long size, offset;
	KT_EXPECT(kallsyms_lookup_size_offset(reinterpret_cast<unsigned long>(ret_seen[0].ret_addr),
					      &size, &offset));

	// An entry handler that declines leaves the call untracked.
	entry_refuses = true;
	KT_EXPECT_EQ(kprobe_ktest_target(5, 2), 17UL);
	KT_EXPECT_EQ(entry_count, 2);
	KT_EXPECT_EQ(ret_calls, 1);
	KT_EXPECT_EQ(rp.nmissed, 0);
	unregister_kretprobe(&rp);
	KT_EXPECT(get_kprobe(target_addr()) == nullptr);
	KT_EXPECT_EQ(kprobe_ktest_target(5, 2), 17UL);
	KT_EXPECT_EQ(ret_calls, 1);
}

// maxactive 1 on a recursive function: only the outermost call is tracked.
KTEST(kprobes, return_probe_maxactive_counts_missed)
{
	struct kretprobe rp = {};
	rp.kp.symbol_name = "kprobe_ktest_recurse";
	rp.handler = record_return;
	rp.data_size = sizeof(ret_record);
	rp.maxactive = 1;
	ret_calls = 0;
	KT_ASSERT_EQ(register_kretprobe(&rp), 0);
	KT_EXPECT_EQ(kprobe_ktest_recurse(4), 4UL);
	unregister_kretprobe(&rp);
	KT_EXPECT_EQ(ret_calls, 1);
	KT_EXPECT_EQ(ret_seen[0].value, 4UL); // the outermost return
	KT_EXPECT_EQ(rp.nmissed, 4);
}

// Two return probes on one function: both handlers run at one return, the
// later entry first, each with the real return address.
KTEST(kprobes, two_return_probes_on_one_function)
{
	struct kretprobe first = {}, second = {};
	first.kp.symbol_name = "kprobe_ktest_target";
	second.kp.symbol_name = "kprobe_ktest_target";
	first.handler = second.handler = record_return;
	first.data_size = second.data_size = sizeof(ret_record);
	ret_calls = 0;
	KT_ASSERT_EQ(register_kretprobe(&first), 0);
	KT_ASSERT_EQ(register_kretprobe(&second), 0);
	void *where = nullptr;
	KT_EXPECT_EQ(call_target_noting_return(&where), 9UL);
	unregister_kretprobe(&second);
	unregister_kretprobe(&first);
	KT_ASSERT_EQ(ret_calls, 2);
	KT_EXPECT(ret_seen[0].ret_addr == ret_seen[1].ret_addr);
	KT_EXPECT(ret_seen[0].ret_addr != reinterpret_cast<void *>(&kretprobe_trampoline));
	// Both are inside call_target_noting_return, after its call.
	unsigned long size0, off0, size1, off1;
	KT_ASSERT(kallsyms_lookup_size_offset(reinterpret_cast<unsigned long>(ret_seen[0].ret_addr), &size0, &off0));
	KT_ASSERT(kallsyms_lookup_size_offset(reinterpret_cast<unsigned long>(&call_target_noting_return), &size1, &off1));
	KT_EXPECT_EQ(reinterpret_cast<unsigned long>(ret_seen[0].ret_addr) - off0,
		     reinterpret_cast<unsigned long>(&call_target_noting_return));
	KT_EXPECT_EQ(ret_seen[0].value, 9UL);
}

KTEST(kprobes, return_probe_on_switch_to_refused)
{
	struct kretprobe rp = {};
	rp.kp.symbol_name = "__switch_to";
	rp.handler = record_return;
	KT_EXPECT_EQ(register_kretprobe(&rp), -EINVAL);
}

// ---------------------------------------------------------------- jump probes

namespace {

unsigned long jprobe_a, jprobe_b;
int jprobe_hits;

__attribute__((noipa)) unsigned long jprobe_entry(unsigned long a, unsigned long b)
{
	jprobe_a = a;
	jprobe_b = b;
	jprobe_hits++;
	jprobe_return();
	return 0;
}

} // namespace

KTEST(kprobes, jump_probe_sees_arguments)
{
	struct jprobe jp = {};
	jp.kp.symbol_name = "kprobe_ktest_target";
	jp.entry = reinterpret_cast<void *>(&jprobe_entry);
	jprobe_hits = 0;
	KT_ASSERT_EQ(register_jprobe(&jp), 0);
	KT_EXPECT_EQ(kprobe_ktest_target(6, 7), 25UL);
	KT_EXPECT_EQ(kprobe_ktest_target(8, 1), 25UL);
	unregister_jprobe(&jp);
	KT_EXPECT_EQ(jprobe_hits, 2);
	KT_EXPECT_EQ(jprobe_a, 8UL);
	KT_EXPECT_EQ(jprobe_b, 1UL);
	KT_EXPECT_EQ(kprobe_ktest_target(6, 7), 25UL);
	KT_EXPECT_EQ(jprobe_hits, 2);

	// The handler must be a function's start.
	struct jprobe bad = {};
	bad.kp.symbol_name = "kprobe_ktest_target";
	bad.entry = reinterpret_cast<u8 *>(&jprobe_entry) + 1;
	KT_EXPECT_EQ(register_jprobe(&bad), -EINVAL);
}

// A probe, a return probe and a jump probe on one function.
KTEST(kprobes, all_three_kinds_on_one_function)
{
	struct kprobe kp = {};
	kp.symbol_name = "kprobe_ktest_target";
	kp.pre_handler = pre_counter;
	struct kretprobe rp = {};
	rp.kp.symbol_name = "kprobe_ktest_target";
	rp.handler = record_return;
	rp.data_size = sizeof(ret_record);
	struct jprobe jp = {};
	jp.kp.symbol_name = "kprobe_ktest_target";
	jp.entry = reinterpret_cast<void *>(&jprobe_entry);
	reset_counts();
	ret_calls = jprobe_hits = 0;
	KT_ASSERT_EQ(register_kprobe(&kp), 0);
	KT_ASSERT_EQ(register_kretprobe(&rp), 0);
	KT_ASSERT_EQ(register_jprobe(&jp), 0);
	KT_EXPECT_EQ(kprobe_ktest_target(3, 3), 12UL);
	unregister_jprobe(&jp);
	unregister_kretprobe(&rp);
	unregister_kprobe(&kp);
	KT_EXPECT_EQ(pre_count, 1);
	KT_EXPECT_EQ(ret_calls, 1);
	KT_EXPECT_EQ(ret_seen[0].value, 12UL);
	KT_EXPECT_EQ(jprobe_hits, 1);
	KT_EXPECT_EQ(jprobe_a, 3UL);
	KT_EXPECT(get_kprobe(target_addr()) == nullptr);
}

// ---------------------------------------------------------------- concurrency

namespace {

int quiet_pre(struct kprobe *, struct pt_regs *) { return 0; }

} // namespace

// Another processor calls the function all the while probes come and go
// on it: every call returns the right value, and the text is whole after.
KTEST(kprobes, unregister_while_another_cpu_hits)
{
	KtestStayOnProcessor stay;
	const int other = ktest_other_online_cpu(int(stay.cpu()));
	if (other < 0)
		KT_SKIP("needs a second processor");
	void *addr = reinterpret_cast<u8 *>(&kprobe_ktest_second) + MCOUNT_INSN_SIZE;
	const u8 orig = first_byte(addr);
	KtestCallingThread h(kprobe_ktest_second, [](unsigned long x) { return x ^ 0x55; });
	KT_ASSERT(h.start(unsigned(other), "kprobe-hammer"));
	for (int round = 0; round < 50; round++) {
		struct kprobe kp = {};
		kp.addr = static_cast<kprobe_opcode_t *>(addr);
		kp.pre_handler = quiet_pre;
		if (round & 1)
			kp.post_handler = post_counter;
		if (register_kprobe(&kp) != 0) {
			KT_EXPECT(false);
			break;
		}
		// Let the other processor hit it at least once.
		h.wait_for_calls(2);
		unregister_kprobe(&kp);
	}
	h.stop();
	KT_EXPECT_EQ(h.wrong(), 0);
	KT_EXPECT_EQ(first_byte(addr), orig);
	KT_EXPECT(get_kprobe(addr) == nullptr);
}

// ---------------------------------------------------------------- slot cache

namespace {

int pages_out;

void *test_alloc_page()
{
	pages_out++;
	return kmalloc(PAGE_SIZE, GFP_KERNEL);
}

void test_free_page(void *page)
{
	pages_out--;
	kfree(page);
}

} // namespace

KTEST(kprobes, slot_cache_pages_and_garbage)
{
	struct kprobe_insn_cache c = {__MUTEX_INITIALIZER(c.mutex), test_alloc_page, test_free_page,
				      LIST_HEAD_INIT(c.pages), 16, 0};
	constexpr int per_page = int(PAGE_SIZE / 16);
	static kprobe_opcode_t *slots[per_page + 1];
	pages_out = 0;
	for (int i = 0; i < per_page; i++) {
		slots[i] = __get_insn_slot(&c);
		KT_ASSERT(slots[i] != nullptr);
	}
	KT_EXPECT_EQ(pages_out, 1);
	KT_EXPECT_EQ(slots[1] - slots[0], 16L);
	// The 257th slot comes from a second page.
	slots[per_page] = __get_insn_slot(&c);
	KT_ASSERT(slots[per_page] != nullptr);
	KT_EXPECT_EQ(pages_out, 2);

	// The last slot of one of two pages frees that page.
	__free_insn_slot(&c, slots[per_page], 0);
	KT_EXPECT_EQ(pages_out, 1);

	// A dirty slot is not handed out again before a collection.
	__free_insn_slot(&c, slots[5], 1);
	KT_EXPECT_EQ(c.nr_garbage, 1);
	kprobe_opcode_t *next = __get_insn_slot(&c);
	KT_ASSERT(next != nullptr);
	// No clean slot on the full page: the get collected the garbage and
	// reused the slot.
	KT_EXPECT(next == slots[5]);
	KT_EXPECT_EQ(c.nr_garbage, 0);
	KT_EXPECT_EQ(pages_out, 1);

	__free_insn_slot(&c, slots[7], 1);
	KT_EXPECT_EQ(collect_garbage_slots(&c), 0);
	KT_EXPECT_EQ(c.nr_garbage, 0);
	for (int i = 0; i < per_page; i++) {
		if (i != 7)
			__free_insn_slot(&c, slots[i], 0);
	}
	// The only page is kept.
	KT_EXPECT_EQ(pages_out, 1);
	KT_EXPECT(!list_empty(&c.pages));
	kprobe_opcode_t *again = __get_insn_slot(&c);
	KT_EXPECT(again == slots[0]);
	__free_insn_slot(&c, again, 0);
	// Give the kept page back: the test's cache goes with the test.
	auto *kip = list_first_entry(&c.pages, struct kprobe_insn_page, list);
	list_del(&kip->list);
	test_free_page(kip->insns);
	kfree(kip);
	KT_EXPECT_EQ(pages_out, 0);
}

// ---------------------------------------------------------------- tracer sites

namespace {

unsigned long tracer_calls;

void count_tracer_call(unsigned long, unsigned long, struct ftrace_ops *, struct pt_regs *)
{
	tracer_calls++;
}

constinit struct ftrace_ops kprobe_ktest_tracer =
	FTRACE_OPS_INIT(kprobe_ktest_tracer, count_tracer_call, FTRACE_OPS_FL_RECURSION_SAFE);

bool site_is_nop(void *addr) { return memcmp(addr, ftrace_nop_replace(), MCOUNT_INSN_SIZE) == 0; }

} // namespace

// A probe on a traced function's first byte is served by the function
// tracer's callback: its handlers run, the site stays a tracer call, and
// another tracer user of the same site keeps its calls.
KTEST(kprobes, probe_on_tracer_site_runs_through_the_tracer)
{
	const auto ip = reinterpret_cast<unsigned long>(target_addr());
	KT_ASSERT_EQ(ftrace_location(ip), ip);
	KT_ASSERT(site_is_nop(target_addr()));
	tracer_calls = 0;
	KT_ASSERT_EQ(ftrace_set_filter_ip(&kprobe_ktest_tracer, ip, 0, 1), 0);
	KT_ASSERT_EQ(register_ftrace_function(&kprobe_ktest_tracer), 0);
	KT_EXPECT_EQ(kprobe_ktest_target(2, 0), 6UL);
	KT_EXPECT_EQ(tracer_calls, 1UL);

	struct kprobe kp = {};
	kp.symbol_name = "kprobe_ktest_target";
	kp.pre_handler = pre_counter;
	kp.post_handler = post_counter;
	reset_counts();
	KT_ASSERT_EQ(register_kprobe(&kp), 0);
	KT_EXPECT(kp.addr == target_addr());
	KT_EXPECT(kprobe_ftrace(&kp));
	KT_EXPECT(get_kprobe(target_addr()) == &kp);
	KT_EXPECT(first_byte(target_addr()) != BREAKPOINT_INSTRUCTION);
	KT_EXPECT(!site_is_nop(target_addr()));
	KT_EXPECT_EQ(kprobe_ktest_target(4, 1), 13UL);
	KT_EXPECT_EQ(pre_count, 1);
	KT_EXPECT_EQ(post_count, 1);
	KT_EXPECT_EQ(seen_di, 4UL);
	KT_EXPECT_EQ(tracer_calls, 2UL);

	// Disabled, the probe leaves the site to the tracer.
	KT_EXPECT_EQ(disable_kprobe(&kp), 0);
	KT_EXPECT_EQ(kprobe_ktest_target(4, 1), 13UL);
	KT_EXPECT_EQ(pre_count, 1);
	KT_EXPECT_EQ(tracer_calls, 3UL);
	KT_EXPECT_EQ(enable_kprobe(&kp), 0);
	KT_EXPECT_EQ(kprobe_ktest_target(4, 1), 13UL);
	KT_EXPECT_EQ(pre_count, 2);
	KT_EXPECT_EQ(post_count, 2);

	unregister_kprobe(&kp);
	KT_EXPECT(get_kprobe(target_addr()) == nullptr);
	KT_EXPECT_EQ(kprobe_ktest_target(4, 1), 13UL);
	KT_EXPECT_EQ(pre_count, 2);
	KT_EXPECT_EQ(tracer_calls, 5UL);
	KT_EXPECT_EQ(unregister_ftrace_function(&kprobe_ktest_tracer), 0);
	ftrace_free_filter(&kprobe_ktest_tracer);
	KT_EXPECT(site_is_nop(target_addr()));

	// Alone, the probe turns the site on and off by itself.
	kp.addr = nullptr;
	kp.flags = 0; // unregistering left it marked disabled
	KT_ASSERT_EQ(register_kprobe(&kp), 0);
	KT_EXPECT(!site_is_nop(target_addr()));
	KT_EXPECT_EQ(kprobe_ktest_target(1, 1), 4UL);
	KT_EXPECT_EQ(pre_count, 3);
	unregister_kprobe(&kp);
	KT_EXPECT(site_is_nop(target_addr()));
}

// Only the first byte of a tracer call can be probed.
KTEST(kprobes, probe_inside_tracer_call_refused)
{
	for (unsigned int off = 1; off < MCOUNT_INSN_SIZE; off++) {
		struct kprobe kp = {};
		kp.symbol_name = "kprobe_ktest_target";
		kp.offset = off;
		kp.pre_handler = pre_counter;
		KT_EXPECT_EQ(register_kprobe(&kp), -EILSEQ);
		KT_EXPECT(get_kprobe(static_cast<u8 *>(target_addr()) + off) == nullptr);
	}
	KT_EXPECT(site_is_nop(target_addr()));
}
