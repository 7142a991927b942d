// The flow handlers against a fake controller that records every call: a
// table of flow handler and line state against the controller calls, the
// handlers run and the pending mark; edges that arrive while a line is
// disabled, or while its handlers run, and are replayed; one-shot threaded
// lines; registration checks; descriptor allocation limits; forced threading;
// per-CPU lines; stuck and bogus handlers; auto-probing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "irq_core_kernel.h"
#include "trees_support.h"
#include "../../kernel/irq/spurious_rules.h"

namespace {

std::vector<std::string> calls;
int handler_runs;
int thread_runs;

void rec(const char *what) { calls.emplace_back(what); }
void fake_mask(struct irq_data *) { rec("mask"); }
void fake_unmask(struct irq_data *) { rec("unmask"); }
void fake_ack(struct irq_data *) { rec("ack"); }
void fake_eoi(struct irq_data *) { rec("eoi"); }
int fake_retrigger(struct irq_data *)
{
	rec("retrigger");
	return 1;
}
int fake_set_type(struct irq_data *, unsigned int) { return IRQ_SET_MASK_OK; }

struct irq_chip make_fake_chip(unsigned long flags)
{
	struct irq_chip c {};
	c.name = "fake";
	c.irq_mask = fake_mask;
	c.irq_unmask = fake_unmask;
	c.irq_ack = fake_ack;
	c.irq_eoi = fake_eoi;
	c.irq_retrigger = fake_retrigger;
	c.irq_set_type = fake_set_type;
	c.flags = flags;
	return c;
}

struct irq_chip fake_chip = make_fake_chip(0);
struct irq_chip fake_chip_eoi_if_handled = make_fake_chip(IRQCHIP_EOI_IF_HANDLED);
struct irq_chip fake_chip_oneshot_safe = make_fake_chip(IRQCHIP_ONESHOT_SAFE);

irqreturn_t count_handler(int, void *)
{
	handler_runs++;
	rec("handler");
	return IRQ_HANDLED;
}

irqreturn_t count_thread(int, void *)
{
	thread_runs++;
	rec("thread");
	return IRQ_HANDLED;
}

int dev_cookie;

// Handler threads stand in for the real ones: the test runs their pass.
unsigned char fake_task_storage[4096];
struct task_struct *fake_thread_create(struct irqaction *)
{
	return reinterpret_cast<struct task_struct *>(fake_task_storage);
}
void fake_thread_stop(struct task_struct *) {}

} // namespace

// The kernel makes real threads; here the test runs their passes.
struct irq_thread_ops irq_thread_ops = {fake_thread_create, fake_thread_stop};

// Probing sleeps to let lines fire; here a sleep runs the test's hook in
// its place, and nothing initialises asynchronously.
namespace {
void (*probe_sleep_hook)(unsigned int ms);
bool probe_fire_on_its_own;
} // namespace
extern "C" void msleep(unsigned int ms)
{
	if (probe_sleep_hook)
		probe_sleep_hook(ms);
}
extern "C" void async_synchronize_full(void) {}

namespace {

enum class Flow { level, edge, fasteoi, simple, percpu };
enum class State { enabled, disabled, no_action, in_progress };

irq_flow_handler_t flow_handler(Flow f)
{
	switch (f) {
	case Flow::level: return handle_level_irq;
	case Flow::edge: return handle_edge_irq;
	case Flow::fasteoi: return handle_fasteoi_irq;
	case Flow::simple: return handle_simple_irq;
	case Flow::percpu: return handle_percpu_irq;
	}
	return nullptr;
}

class IrqCore : public ::testing::Test {
protected:
	static void SetUpTestSuite() { irq_test_radix_tree_init(); }

	void SetUp() override
	{
		host_irq_flags = 0; // interrupts off, as in a flow handler
		calls.clear();
		handler_runs = 0;
		thread_runs = 0;
		trees_host::reset_messages();
		irq_thread_ops.create = fake_thread_create;
		irq_thread_ops.stop = fake_thread_stop;
	}

	void TearDown() override
	{
		for (unsigned int irq : lines_) {
			struct irq_desc *desc = irq_to_desc(irq);
			while (desc && desc->action)
				free_irq(irq, desc->action->dev_id);
			irq_free_desc(irq);
		}
		host_irq_flags = 0x200;
	}

	unsigned int new_line(struct irq_chip *chip, irq_flow_handler_t flow)
	{
		int irq = irq_alloc_desc(0);
		EXPECT_GE(irq, 0);
		lines_.push_back(static_cast<unsigned int>(irq));
		irq_set_chip_and_handler(static_cast<unsigned int>(irq), chip, flow);
		return static_cast<unsigned int>(irq);
	}

	std::vector<unsigned int> lines_;
};

struct FlowCase {
	Flow flow;
	State state;
	std::vector<std::string> expect;
	bool pending_after;
};

std::string describe(const std::vector<std::string> &v)
{
	std::string s;
	for (const auto &c : v)
		s += c + " ";
	return s;
}

TEST_F(IrqCore, FlowHandlersMakeTheControllerCallsOfTheirKindInEachLineState)
{
	const FlowCase cases[] = {
		{Flow::level, State::enabled, {"mask", "ack", "handler", "unmask"}, false},
		{Flow::level, State::disabled, {"mask", "ack"}, true},
		{Flow::level, State::no_action, {"mask", "ack"}, true},
		{Flow::level, State::in_progress, {"mask", "ack"}, false},
		{Flow::edge, State::enabled, {"ack", "handler"}, false},
		{Flow::edge, State::disabled, {"mask", "ack"}, true},
		{Flow::edge, State::no_action, {"mask", "ack"}, true},
		{Flow::edge, State::in_progress, {"mask", "ack"}, true},
		{Flow::fasteoi, State::enabled, {"handler", "eoi"}, false},
		{Flow::fasteoi, State::disabled, {"mask", "eoi"}, true},
		{Flow::fasteoi, State::no_action, {"mask", "eoi"}, true},
		{Flow::fasteoi, State::in_progress, {"eoi"}, false},
		{Flow::simple, State::enabled, {"handler"}, false},
		{Flow::simple, State::disabled, {}, true},
		{Flow::simple, State::no_action, {}, true},
		{Flow::simple, State::in_progress, {}, false},
		{Flow::percpu, State::enabled, {"ack", "handler", "eoi"}, false},
	};
	for (const FlowCase &c : cases) {
		unsigned int irq = new_line(&fake_chip, flow_handler(c.flow));
		struct irq_desc *desc = irq_to_desc(irq);
		if (c.state != State::no_action) {
			ASSERT_EQ(request_irq(irq, count_handler, 0, "test", &dev_cookie), 0);
		}
		if (c.state == State::disabled)
			disable_irq_nosync(irq);
		if (c.state == State::in_progress)
			desc->irq_data.state_use_accessors |= IRQD_IRQ_INPROGRESS;
		calls.clear();

		ASSERT_EQ(generic_handle_irq(irq), 0);

		int flow_no = static_cast<int>(c.flow), state_no = static_cast<int>(c.state);
		EXPECT_EQ(describe(calls), describe(c.expect)) << "flow " << flow_no << " state " << state_no;
		EXPECT_EQ((istate(desc) & IRQS_PENDING) != 0, c.pending_after)
			<< "flow " << flow_no << " state " << state_no;
		desc->irq_data.state_use_accessors &= ~IRQD_IRQ_INPROGRESS;
	}
}

TEST_F(IrqCore, EdgeThatArrivesWhileDisabledIsReplayedOnEnable)
{
	unsigned int irq = new_line(&fake_chip, handle_edge_irq);
	struct irq_desc *desc = irq_to_desc(irq);
	ASSERT_EQ(request_irq(irq, count_handler, 0, "test", &dev_cookie), 0);
	disable_irq_nosync(irq);
	calls.clear();
	generic_handle_irq(irq);
	EXPECT_EQ(handler_runs, 0);
	EXPECT_TRUE(istate(desc) & IRQS_PENDING);

	calls.clear();
	enable_irq(irq);
	EXPECT_EQ(describe(calls), "unmask retrigger ");
	EXPECT_TRUE(istate(desc) & IRQS_REPLAY);
	EXPECT_FALSE(istate(desc) & IRQS_PENDING);

	// The retriggered interrupt arrives.
	generic_handle_irq(irq);
	EXPECT_EQ(handler_runs, 1);
	EXPECT_FALSE(istate(desc) & IRQS_REPLAY);
}

TEST_F(IrqCore, LevelLineIsNotReplayedOnEnable)
{
	unsigned int irq = new_line(&fake_chip, handle_level_irq);
	struct irq_desc *desc = irq_to_desc(irq);
	ASSERT_EQ(request_irq(irq, count_handler, 0, "test", &dev_cookie), 0);
	irq_set_irq_type(irq, IRQ_TYPE_LEVEL_HIGH);
	disable_irq_nosync(irq);
	generic_handle_irq(irq);
	calls.clear();
	enable_irq(irq);
	EXPECT_EQ(describe(calls), "unmask ");
	EXPECT_FALSE(istate(desc) & (IRQS_PENDING | IRQS_REPLAY));
}

// What another processor's flow handler does when the edge arrives there
// while this one runs the handlers: mark the line pending and mask it.
struct irq_desc *racing_desc;
irqreturn_t handler_meets_second_edge(int, void *)
{
	handler_runs++;
	rec("handler");
	if (handler_runs == 1) {
		istate(racing_desc) |= IRQS_PENDING;
		racing_desc->irq_data.state_use_accessors |= IRQD_IRQ_MASKED;
		rec("other-cpu-mask");
	}
	return IRQ_HANDLED;
}

TEST_F(IrqCore, EdgeArrivingWhileHandlersRunIsHandledAgainWithTheLineUnmasked)
{
	unsigned int irq = new_line(&fake_chip, handle_edge_irq);
	racing_desc = irq_to_desc(irq);
	ASSERT_EQ(request_irq(irq, handler_meets_second_edge, 0, "test", &dev_cookie), 0);
	calls.clear();
	generic_handle_irq(irq);
	EXPECT_EQ(describe(calls), "ack handler other-cpu-mask unmask handler ");
	EXPECT_EQ(handler_runs, 2);
}

TEST_F(IrqCore, FasteoiLineWithEoiIfHandledGetsNoEoiWhenDisabled)
{
	unsigned int irq = new_line(&fake_chip_eoi_if_handled, handle_fasteoi_irq);
	ASSERT_EQ(request_irq(irq, count_handler, 0, "test", &dev_cookie), 0);
	disable_irq_nosync(irq);
	calls.clear();
	generic_handle_irq(irq);
	EXPECT_EQ(describe(calls), "mask ");
}

TEST_F(IrqCore, OneShotLineStaysMaskedUntilItsThreadFinishes)
{
	unsigned int irq = new_line(&fake_chip, handle_fasteoi_irq);
	struct irq_desc *desc = irq_to_desc(irq);
	ASSERT_EQ(request_threaded_irq(irq, nullptr, count_thread, IRQH_ONESHOT, "test", &dev_cookie), 0);
	calls.clear();
	generic_handle_irq(irq);
	EXPECT_EQ(describe(calls), "mask eoi ");
	EXPECT_NE(desc->threads_oneshot, 0UL);
	EXPECT_EQ(atomic_read(&desc->threads_active), 1);
	EXPECT_EQ(thread_runs, 0);

	calls.clear();
	EXPECT_TRUE(irq_thread_run_once(desc->action));
	EXPECT_EQ(describe(calls), "thread unmask ");
	EXPECT_EQ(desc->threads_oneshot, 0UL);
	EXPECT_EQ(atomic_read(&desc->threads_active), 0);
	EXPECT_EQ(atomic_read(&desc->threads_handled), 1);
	// Not woken again: the thread has nothing to do.
	EXPECT_FALSE(irq_thread_run_once(desc->action));
}

TEST_F(IrqCore, LevelOneShotLineIsUnmaskedByTheThreadNotTheHardHandler)
{
	unsigned int irq = new_line(&fake_chip, handle_level_irq);
	struct irq_desc *desc = irq_to_desc(irq);
	ASSERT_EQ(request_threaded_irq(irq, nullptr, count_thread, IRQH_ONESHOT, "test", &dev_cookie), 0);
	calls.clear();
	generic_handle_irq(irq);
	EXPECT_EQ(describe(calls), "mask ack ");
	calls.clear();
	irq_thread_run_once(desc->action);
	EXPECT_EQ(describe(calls), "thread unmask ");
}

TEST_F(IrqCore, ThreadedRequestWithoutHandlerNeedsOneShotUnlessTheChipIsOneShotSafe)
{
	unsigned int irq = new_line(&fake_chip, handle_fasteoi_irq);
	EXPECT_EQ(request_threaded_irq(irq, nullptr, count_thread, 0, "test", &dev_cookie), -EINVAL);
	EXPECT_NE(trees_host::messages.find("Threaded irq requested with handler=NULL and !ONESHOT"),
		  std::string::npos);
	EXPECT_EQ(irq_to_desc(irq)->action, nullptr);

	unsigned int safe = new_line(&fake_chip_oneshot_safe, handle_fasteoi_irq);
	EXPECT_EQ(request_threaded_irq(safe, nullptr, count_thread, 0, "test", &dev_cookie), 0);
}

TEST_F(IrqCore, ThreadedRequestFailsCleanlyWhenNoThreadCanBeMade)
{
	irq_thread_ops.create = [](struct irqaction *) -> struct task_struct * {
		return ERR_PTR<struct task_struct>(-EAGAIN);
	};
	unsigned int irq = new_line(&fake_chip, handle_fasteoi_irq);
	calls.clear();
	EXPECT_EQ(request_threaded_irq(irq, nullptr, count_thread, IRQH_ONESHOT, "test", &dev_cookie), -EAGAIN);
	EXPECT_EQ(irq_to_desc(irq)->action, nullptr);
	EXPECT_TRUE(calls.empty());
}

TEST_F(IrqCore, SharingNeedsAgreementOnFlags)
{
	unsigned int irq = new_line(&fake_chip, handle_level_irq);
	int a, b, c;
	ASSERT_EQ(request_irq(irq, count_handler, IRQH_SHARED | IRQH_TRIGGER_HIGH, "a", &a), 0);
	EXPECT_EQ(request_irq(irq, count_handler, IRQH_SHARED | IRQH_TRIGGER_LOW, "b", &b), -EBUSY);
	EXPECT_NE(trees_host::messages.find("genirq: Flags mismatch irq"), std::string::npos);
	trees_host::reset_messages();
	EXPECT_EQ(request_irq(irq, count_handler, IRQH_TRIGGER_HIGH | IRQH_PROBE_SHARED, "b", &b), -EBUSY);
	EXPECT_EQ(trees_host::messages.find("Flags mismatch"), std::string::npos);
	EXPECT_EQ(request_irq(irq, count_handler, IRQH_SHARED | IRQH_TRIGGER_HIGH, "c", &c), 0);
	// A shared request needs a cookie to be freed by.
	EXPECT_EQ(request_irq(irq, count_handler, IRQH_SHARED | IRQH_TRIGGER_HIGH, "d", nullptr), -EINVAL);

	calls.clear();
	generic_handle_irq(irq);
	EXPECT_EQ(handler_runs, 2);

	free_irq(irq, &a);
	EXPECT_NE(irq_to_desc(irq)->action, nullptr);
	calls.clear();
	free_irq(irq, &c);
	// The last registration shuts the line down.
	EXPECT_EQ(describe(calls), "mask ");
	EXPECT_TRUE(irqd_irq_disabled(&irq_to_desc(irq)->irq_data));

	trees_host::reset_messages();
	free_irq(irq, &c);
	EXPECT_NE(trees_host::messages.find("Trying to free already-free IRQ"), std::string::npos);
}

TEST_F(IrqCore, DisableNestsAndUnbalancedEnableWarns)
{
	unsigned int irq = new_line(&fake_chip, handle_level_irq);
	struct irq_desc *desc = irq_to_desc(irq);
	ASSERT_EQ(request_irq(irq, count_handler, 0, "test", &dev_cookie), 0);
	disable_irq(irq);
	disable_irq(irq);
	enable_irq(irq);
	EXPECT_TRUE(irqd_irq_disabled(&desc->irq_data));
	EXPECT_EQ(desc->depth, 1U);
	enable_irq(irq);
	EXPECT_FALSE(irqd_irq_disabled(&desc->irq_data));
	trees_host::reset_messages();
	enable_irq(irq);
	EXPECT_NE(trees_host::messages.find("Unbalanced enable for IRQ"), std::string::npos);
	EXPECT_EQ(desc->depth, 0U);
}

TEST_F(IrqCore, ModifyStatusWithABitInBothClearAndSetLeavesItSet)
{
	unsigned int irq = new_line(&fake_chip, handle_level_irq);
	irq_modify_status(irq, IRQ_NOPROBE | IRQ_LEVEL, IRQ_NOPROBE | IRQ_PER_CPU);
	struct irq_desc *desc = irq_to_desc(irq);
	EXPECT_TRUE(desc->status_use_accessors & IRQ_NOPROBE);
	EXPECT_TRUE(desc->status_use_accessors & IRQ_PER_CPU);
	EXPECT_TRUE(irqd_is_per_cpu(&desc->irq_data));
	EXPECT_FALSE(desc->status_use_accessors & IRQ_LEVEL);
}

TEST_F(IrqCore, RealFlowHandlerOnALineWithoutChipChangesNothing)
{
	int irq = irq_alloc_desc(0);
	ASSERT_GE(irq, 0);
	lines_.push_back(static_cast<unsigned int>(irq));
	struct irq_desc *desc = irq_to_desc(static_cast<unsigned int>(irq));
	irq_set_handler(static_cast<unsigned int>(irq), handle_edge_irq);
	EXPECT_EQ(desc->handle_irq, handle_bad_irq);
	EXPECT_EQ(request_irq(static_cast<unsigned int>(irq), count_handler, 0, "x", &dev_cookie), -ENOSYS);
}

TEST_F(IrqCore, UnexpectedInterruptOnALineWithoutHandlerIsReportedAndCounted)
{
	int irq = irq_alloc_desc(0);
	ASSERT_GE(irq, 0);
	lines_.push_back(static_cast<unsigned int>(irq));
	trees_host::reset_messages();
	EXPECT_EQ(generic_handle_irq(static_cast<unsigned int>(irq)), 0);
	EXPECT_NE(trees_host::messages.find("depth: 1"), std::string::npos);
	EXPECT_EQ(kstat_irqs(static_cast<unsigned int>(irq)), 1U);
}

TEST_F(IrqCore, NewDescriptorStartsDisabledWithoutChip)
{
	int irq = irq_alloc_desc(0);
	ASSERT_GE(irq, 0);
	lines_.push_back(static_cast<unsigned int>(irq));
	struct irq_desc *desc = irq_to_desc(static_cast<unsigned int>(irq));
	EXPECT_TRUE(irqd_irq_disabled(&desc->irq_data));
	EXPECT_EQ(desc->depth, 1U);
	EXPECT_STREQ(desc->irq_data.chip->name, "none");
	EXPECT_TRUE(cpumask_equal(desc->irq_data.affinity, &irq_default_affinity));
}

TEST_F(IrqCore, DescriptorAllocationLimits)
{
	EXPECT_EQ(irq_alloc_descs(-1, 0, 0, 0), -EINVAL);
	EXPECT_EQ(irq_alloc_descs(5, 6, 1, 0), -EINVAL);

	int irq = irq_alloc_desc_at(700, 0);
	ASSERT_EQ(irq, 700);
	lines_.push_back(700);
	EXPECT_EQ(irq_alloc_desc_at(700, 0), -EEXIST);

	EXPECT_EQ(irq_alloc_descs(-1, IRQ_BITMAP_BITS - 1, 2, 0), -ENOMEM);

	int saved = nr_irqs;
	int high = irq_alloc_desc_at(40000, 0);
	ASSERT_EQ(high, 40000);
	EXPECT_EQ(nr_irqs, 40001);
	irq_free_desc(40000);
	EXPECT_EQ(irq_to_desc(40000), nullptr);
	nr_irqs = saved;

	// A range reaching past nr_irqs is left alone.
	irq_free_descs(700, static_cast<unsigned int>(nr_irqs));
	EXPECT_NE(irq_to_desc(700), nullptr);

	EXPECT_EQ(generic_handle_irq(41219), -EINVAL);
	EXPECT_EQ(generic_handle_irq(100000), -EINVAL);
	EXPECT_EQ(kstat_irqs(41219), 0U);
	EXPECT_EQ(irq_get_irq_data(41219), nullptr);
}

irqreturn_t unhandled_handler(int, void *) { return IRQ_NONE; }
irqreturn_t bogus_handler(int, void *) { return static_cast<irqreturn_t>(4); }

size_t occurrences(const std::string &text, const char *what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

TEST_F(IrqCore, StuckSharedLineIsDisabledAndANewSharedRegistrationReenablesIt)
{
	unsigned int irq = new_line(&fake_chip, handle_level_irq);
	struct irq_desc *desc = irq_to_desc(irq);
	int a, b;
	ASSERT_EQ(request_irq(irq, unhandled_handler, IRQH_SHARED, "stuck", &a), 0);
	trees_host::reset_messages();
	// Every interrupt of a whole sample goes unhandled, all within the
	// window (the host's clock stands still).
	for (unsigned int i = 0; i < spurious_rules::SAMPLE; i++)
		generic_handle_irq(irq);
	EXPECT_NE(trees_host::messages.find("nobody cared (try booting with the \"irqpoll\" option)"),
		  std::string::npos);
	EXPECT_NE(trees_host::messages.find("Disabling IRQ #"), std::string::npos);
	EXPECT_TRUE(istate(desc) & IRQS_SPURIOUS_DISABLED);
	EXPECT_TRUE(irqd_irq_disabled(&desc->irq_data));
	EXPECT_EQ(desc->depth, 1U);

	// Another shared device on the line gives it another chance, once.
	ASSERT_EQ(request_irq(irq, count_handler, IRQH_SHARED, "second", &b), 0);
	EXPECT_FALSE(istate(desc) & IRQS_SPURIOUS_DISABLED);
	EXPECT_FALSE(irqd_irq_disabled(&desc->irq_data));
	EXPECT_EQ(desc->depth, 0U);
	handler_runs = 0;
	generic_handle_irq(irq);
	EXPECT_EQ(handler_runs, 1);
}

TEST_F(IrqCore, BogusHandlerResultIsReportedAtMostAHundredTimes)
{
	unsigned int irq = new_line(&fake_chip, handle_level_irq);
	ASSERT_EQ(request_irq(irq, bogus_handler, 0, "bogus", &dev_cookie), 0);
	trees_host::reset_messages();
	for (int i = 0; i < 150; i++)
		generic_handle_irq(irq);
	EXPECT_EQ(occurrences(trees_host::messages, "bogus return value 4"), 100U);
	// The line is not judged on such results: it stays enabled.
	EXPECT_FALSE(irqd_irq_disabled(&irq_to_desc(irq)->irq_data));
}

TEST_F(IrqCore, ForcedThreadingMovesAPlainHandlerIntoItsThread)
{
	force_irqthreads = true;
	unsigned int plain = new_line(&fake_chip, handle_level_irq);
	unsigned int no_thread = new_line(&fake_chip, handle_level_irq);
	int other;
	ASSERT_EQ(request_irq(plain, count_handler, 0, "plain", &dev_cookie), 0);
	ASSERT_EQ(request_irq(no_thread, count_handler, IRQH_NO_THREAD, "hard", &other), 0);
	force_irqthreads = false;

	struct irqaction *forced = irq_to_desc(plain)->action;
	EXPECT_EQ(forced->thread_fn, count_handler);
	EXPECT_EQ(forced->handler, irq_default_primary_handler);
	EXPECT_TRUE(forced->flags & IRQH_ONESHOT);
	EXPECT_TRUE(test_bit(IRQTF_FORCED_THREAD, &forced->thread_flags));
	EXPECT_TRUE(istate(irq_to_desc(plain)) & IRQS_ONESHOT);

	struct irqaction *hard = irq_to_desc(no_thread)->action;
	EXPECT_EQ(hard->handler, count_handler);
	EXPECT_EQ(hard->thread_fn, nullptr);
	EXPECT_FALSE(hard->flags & IRQH_ONESHOT);

	// The forced handler runs in the thread; the line waits masked.
	force_irqthreads = true;
	handler_runs = 0;
	generic_handle_irq(plain);
	EXPECT_EQ(handler_runs, 0);
	EXPECT_TRUE(irqd_irq_masked(&irq_to_desc(plain)->irq_data));
	calls.clear();
	EXPECT_TRUE(irq_thread_run_once(forced));
	force_irqthreads = false;
	EXPECT_EQ(handler_runs, 1);
	EXPECT_EQ(describe(calls), "handler unmask ");
}

TEST_F(IrqCore, PerCpuRegistrationStaysWhileEnabledOnAnyProcessor)
{
	int n = irq_alloc_desc(0);
	ASSERT_GE(n, 0);
	unsigned int irq = static_cast<unsigned int>(n);
	lines_.push_back(irq);
	ASSERT_EQ(irq_set_percpu_devid(irq), 0);
	irq_set_chip_and_handler(irq, &fake_chip, handle_percpu_devid_irq);
	static int percpu_cookie;
	ASSERT_EQ(request_percpu_irq(irq, count_handler, "percpu", &percpu_cookie), 0);
	struct irq_desc *desc = irq_to_desc(irq);
	// Per-CPU lines stay off until each processor enables them.
	EXPECT_TRUE(irqd_irq_disabled(&desc->irq_data));
	enable_percpu_irq(irq, IRQ_TYPE_NONE);
	EXPECT_FALSE(cpumask_empty(desc->percpu_enabled));

	trees_host::reset_messages();
	free_percpu_irq(irq, &percpu_cookie);
	EXPECT_NE(trees_host::messages.find("still enabled on CPU"), std::string::npos);
	EXPECT_NE(desc->action, nullptr);

	disable_percpu_irq(irq);
	free_percpu_irq(irq, &percpu_cookie);
	EXPECT_EQ(desc->action, nullptr);
}

// Auto-probing: lines that fire between probe_irq_on and its end are the
// device's; lines that fire on their own while probe_irq_on waits are
// spurious and take no part.
struct ProbeCase {
	const char *what;
	bool first_fires, second_fires, first_fires_on_its_own;
	int off_result; // in terms of first (1) and second (2): 0 none, -1 minus first
	unsigned int mask_bits; // which of first (1), second (2) probe_irq_mask reports
};

TEST_F(IrqCore, AutoProbingFindsTheLineThatFired)
{
	constexpr unsigned int first = 5, second = 9;
	const ProbeCase cases[] = {
		{"nothing fired", false, false, false, 0, 0},
		{"one line fired", false, true, false, 2, 2},
		{"two lines fired", true, true, false, -1, 3},
		{"a line fired on its own", false, false, true, 0, 0},
	};
	for (const ProbeCase &c : cases) {
		for (bool use_mask : {false, true}) {
			SCOPED_TRACE(std::string(c.what) + (use_mask ? " (mask)" : " (off)"));
			ASSERT_EQ(irq_alloc_desc_at(first, 0), static_cast<int>(first));
			lines_.push_back(first);
			ASSERT_EQ(irq_alloc_desc_at(second, 0), static_cast<int>(second));
			lines_.push_back(second);
			irq_set_chip_and_handler(first, &fake_chip, handle_level_irq);
			irq_set_chip_and_handler(second, &fake_chip, handle_level_irq);

			// A line in use and a line that may not be probed stay out.
			unsigned int used = new_line(&fake_chip, handle_level_irq);
			ASSERT_EQ(request_irq(used, count_handler, 0, "used", &dev_cookie), 0);
			unsigned int noprobe = new_line(&fake_chip, handle_level_irq);
			irq_set_noprobe(noprobe);

			probe_sleep_hook = [](unsigned int ms) {
				if (ms == 100 && probe_fire_on_its_own)
					generic_handle_irq(first);
			};
			probe_fire_on_its_own = c.first_fires_on_its_own;
			unsigned long on_mask = probe_irq_on();
			probe_sleep_hook = nullptr;
			EXPECT_EQ((on_mask >> first) & 1, c.first_fires_on_its_own ? 0UL : 1UL);
			EXPECT_EQ((on_mask >> second) & 1, 1UL);
			EXPECT_EQ(istate(irq_to_desc(used)) & IRQS_AUTODETECT, 0U);
			EXPECT_EQ(istate(irq_to_desc(noprobe)) & IRQS_AUTODETECT, 0U);

			if (c.first_fires)
				generic_handle_irq(first);
			if (c.second_fires)
				generic_handle_irq(second);
			if (use_mask) {
				unsigned int want = ((c.mask_bits & 1) ? 1U << first : 0) | ((c.mask_bits & 2) ? 1U << second : 0);
				EXPECT_EQ(probe_irq_mask(0xffff), want);
			} else {
				int want = c.off_result == 1 ? static_cast<int>(first)
					 : c.off_result == 2 ? static_cast<int>(second)
					 : c.off_result == -1 ? -static_cast<int>(first) : 0;
				EXPECT_EQ(probe_irq_off(0), want);
			}
			// The sequence is over: the probed lines are shut down and
			// no longer marked, and a new sequence can start.
			EXPECT_EQ(istate(irq_to_desc(first)) & IRQS_AUTODETECT, 0U);
			EXPECT_EQ(istate(irq_to_desc(second)) & IRQS_AUTODETECT, 0U);
			EXPECT_TRUE(irqd_irq_disabled(&irq_to_desc(second)->irq_data));
			TearDown();
			lines_.clear();
			SetUp();
		}
	}
}

TEST_F(IrqCore, ProbeMaskReportsOnlyTheCallersLines)
{
	constexpr unsigned int line = 5;
	ASSERT_EQ(irq_alloc_desc_at(line, 0), static_cast<int>(line));
	lines_.push_back(line);
	irq_set_chip_and_handler(line, &fake_chip, handle_level_irq);
	probe_irq_on();
	generic_handle_irq(line);
	EXPECT_EQ(probe_irq_mask(~(1UL << line)), 0U);
}

} // namespace

// The counting rules of the unhandled-interrupt detector.

namespace {

using namespace spurious_rules;

// A sample of 100,000 interrupts of which the given number go unhandled,
// each unhandled one a tick after the previous.
Outcome run_sample(unsigned int unhandled, unsigned long gap = 1)
{
	LineState s = {};
	Outcome last = Outcome::counted;
	unsigned long now = 1000;
	for (unsigned int i = 0; i < SAMPLE; i++) {
		bool none = i < unhandled;
		if (none)
			now += gap;
		last = count(s, none ? RESULT_NONE : RESULT_HANDLED, now);
	}
	return last;
}

TEST(SpuriousLine, DisabledOnlyAboveTheThreshold)
{
	EXPECT_EQ(run_sample(99901), Outcome::stuck);
	EXPECT_EQ(run_sample(99900), Outcome::counted);
	EXPECT_EQ(run_sample(SAMPLE), Outcome::stuck);
}

TEST(SpuriousLine, IsolatedUnhandledInterruptsNeverAccumulate)
{
	// More than 100 ms apart: the count restarts every time.
	EXPECT_EQ(run_sample(SAMPLE, UNHANDLED_WINDOW + 1), Outcome::counted);
	LineState s = {};
	count(s, RESULT_NONE, 100);
	count(s, RESULT_NONE, 100 + UNHANDLED_WINDOW + 1);
	EXPECT_EQ(s.irqs_unhandled, 1u);
	count(s, RESULT_NONE, 100 + UNHANDLED_WINDOW + 2);
	EXPECT_EQ(s.irqs_unhandled, 2u);
}

TEST(SpuriousLine, MisroutedInterruptMovesTheWindowWithoutCounting)
{
	struct Case {
		unsigned long gap;
		unsigned int unhandled_after;
	};
	// Within the window the earlier count stands; after it the count
	// restarts and the misrouted one is taken off again.
	const Case cases[] = {{1, 5}, {UNHANDLED_WINDOW + 1, 0}};
	for (const Case &c : cases) {
		LineState s = {};
		s.irqs_unhandled = 5;
		s.last_unhandled = 1000;
		count(s, RESULT_NONE, 1000 + c.gap, true);
		EXPECT_EQ(s.irqs_unhandled, c.unhandled_after) << "gap " << c.gap;
		EXPECT_EQ(s.last_unhandled, 1000 + c.gap) << "gap " << c.gap;
		EXPECT_EQ(s.irq_count, 1u);
	}
	// A handled interrupt is not touched by the flag.
	LineState s = {};
	s.irqs_unhandled = 5;
	count(s, RESULT_HANDLED, 1000, true);
	EXPECT_EQ(s.irqs_unhandled, 5u);
}

TEST(SpuriousLine, ThreadedHandlersAreJudgedOneInterruptLate)
{
	LineState s = {};
	unsigned int result = RESULT_WAKE_THREAD;
	// First interrupt: the judgement waits.
	EXPECT_FALSE(judge_threaded(s, 0, &result));
	// The thread handled it meanwhile: the next one counts as handled.
	result = RESULT_WAKE_THREAD;
	EXPECT_TRUE(judge_threaded(s, 1, &result));
	EXPECT_EQ(result, RESULT_HANDLED);
	// No progress since: unhandled.
	result = RESULT_WAKE_THREAD;
	EXPECT_TRUE(judge_threaded(s, 1, &result));
	EXPECT_EQ(result, RESULT_NONE);
	// A primary handler that handled it ends the deferral.
	result = RESULT_WAKE_THREAD | RESULT_HANDLED;
	EXPECT_TRUE(judge_threaded(s, 1, &result));
	EXPECT_FALSE(s.threads_handled_last & SPURIOUS_DEFERRED);
}

} // namespace
