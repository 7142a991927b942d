// The embedded controller's transactions against an emulated controller
// of the test's own: register reads and writes through the address space
// handler (single bytes, 16-bit fields in burst mode, wrap at 0xFF), an EC
// that never takes a byte, GPE storms, query handlers and the sleep block.
#include "ec_rules.h"

#include <acpi/acpiosxf.h>
#include <acpi/ec.h>
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_wait.h>
#include <varno/slab.h>
#include <varno/string.h>

using namespace acpi_ec_rules;

namespace {

// One controller with 256 registers that takes one byte per step, as the
// ACPI specification describes the interface.
struct fake_ec {
	struct acpi_ec *ec;
	u8 regs[256];
	u8 out[4];
	int out_count;
	u8 command;
	u8 args[2];
	int arg_count;
	bool burst;
	bool ibf_stuck;
	u8 pending_query;
	atomic_t status_reads;
	atomic_t commands;
};

constinit struct fake_ec *current_fake;

u8 fake_status(struct acpi_ec *)
{
	struct fake_ec *f = current_fake;
	atomic_inc(&f->status_reads);
	u8 s = 0;
	if (f->out_count)
		s |= ACPI_EC_FLAG_OBF;
	if (READ_ONCE(f->ibf_stuck))
		s |= ACPI_EC_FLAG_IBF;
	if (f->burst)
		s |= ACPI_EC_FLAG_BURST;
	if (f->pending_query)
		s |= ACPI_EC_FLAG_SCI;
	return s;
}

u8 fake_read_data(struct acpi_ec *)
{
	struct fake_ec *f = current_fake;
	if (!f->out_count)
		return 0xff;
	const u8 v = f->out[0];
	memmove(f->out, f->out + 1, sizeof(f->out) - 1);
	f->out_count--;
	return v;
}

void fake_write_cmd(struct acpi_ec *, u8 command)
{
	struct fake_ec *f = current_fake;
	atomic_inc(&f->commands);
	f->command = command;
	f->arg_count = 0;
	switch (command) {
	case ACPI_EC_COMMAND_QUERY:
		f->out[f->out_count++] = f->pending_query;
		f->pending_query = 0;
		break;
	case ACPI_EC_BURST_ENABLE:
		f->burst = true;
		f->out[f->out_count++] = 0x90;
		break;
	case ACPI_EC_BURST_DISABLE:
		f->burst = false;
		break;
	default:
		break;
	}
}

void fake_write_data(struct acpi_ec *, u8 data)
{
	struct fake_ec *f = current_fake;
	if (f->arg_count < 2)
		f->args[f->arg_count++] = data;
	if (f->command == ACPI_EC_COMMAND_READ && f->arg_count == 1)
		f->out[f->out_count++] = f->regs[f->args[0]];
	if (f->command == ACPI_EC_COMMAND_WRITE && f->arg_count == 2)
		f->regs[f->args[0]] = f->args[1];
}

constinit const struct acpi_ec_io fake_io = {
	.read_status = fake_status,
	.read_data = fake_read_data,
	.write_cmd = fake_write_cmd,
	.write_data = fake_write_data,
};

// A controller record over the emulation; released at the end.
struct FakeEcGuard {
	struct fake_ec fake = {};
	FakeEcGuard()
	{
		fake.ec = make_acpi_ec();
		if (fake.ec) {
			fake.ec->io = &fake_io;
			fake.ec->gpe = 0;
			// Set up: queries may run.
			clear_bit(EC_FLAGS_QUERY_PENDING, &fake.ec->flags);
		}
		current_fake = &fake;
	}
	~FakeEcGuard()
	{
		// Queued queries and handlers are done with the record.
		acpi_os_wait_events_complete();
		acpi_ec_free(fake.ec);
		current_fake = nullptr;
	}
	FakeEcGuard(const FakeEcGuard &) = delete;
	FakeEcGuard &operator=(const FakeEcGuard &) = delete;
};

// ec_delay for the test's duration.
struct EcDelayGuard {
	unsigned int saved = ec_delay;
	explicit EcDelayGuard(unsigned int ms) { ec_delay = ms; }
	~EcDelayGuard() { ec_delay = saved; }
	EcDelayGuard(const EcDelayGuard &) = delete;
	EcDelayGuard &operator=(const EcDelayGuard &) = delete;
};

} // namespace

KTEST(acpi_ec, space_handler_reads_and_writes_registers)
{
	FakeEcGuard g;
	KT_ASSERT(g.fake.ec);
	g.fake.regs[0x30] = 0xa5;
	u64 value = 0;
	KT_ASSERT_EQ(acpi_ec_space_handler(ACPI_READ, 0x30, 8, &value, g.fake.ec, nullptr), AE_OK);
	KT_EXPECT_EQ(value, 0xa5u);
	value = 0x5c;
	KT_ASSERT_EQ(acpi_ec_space_handler(ACPI_WRITE, 0x31, 8, &value, g.fake.ec, nullptr), AE_OK);
	KT_EXPECT_EQ(g.fake.regs[0x31], 0x5c);
	// Bad requests never reach the controller.
	const int before = atomic_read(&g.fake.commands);
	KT_EXPECT_EQ(acpi_ec_space_handler(ACPI_READ, 0x100, 8, &value, g.fake.ec, nullptr), AE_BAD_PARAMETER);
	KT_EXPECT_EQ(acpi_ec_space_handler(ACPI_READ, 0x10, 8, nullptr, g.fake.ec, nullptr), AE_BAD_PARAMETER);
	KT_EXPECT_EQ(acpi_ec_space_handler(ACPI_READ, 0x10, 8, &value, nullptr, nullptr), AE_BAD_PARAMETER);
	KT_EXPECT_EQ(acpi_ec_space_handler(7, 0x10, 8, &value, g.fake.ec, nullptr), AE_BAD_PARAMETER);
	KT_EXPECT_EQ(atomic_read(&g.fake.commands), before);
}

KTEST(acpi_ec, sixteen_bit_field_reads_two_registers_in_burst_mode_and_wraps)
{
	FakeEcGuard g;
	KT_ASSERT(g.fake.ec);
	g.fake.regs[0x40] = 0x34;
	g.fake.regs[0x41] = 0x12;
	u64 value = 0;
	KT_ASSERT_EQ(acpi_ec_space_handler(ACPI_READ, 0x40, 16, &value, g.fake.ec, nullptr), AE_OK);
	KT_EXPECT_EQ(value, 0x1234u);
	// Burst on, two reads, burst off: four commands.
	KT_EXPECT_EQ(atomic_read(&g.fake.commands), 4);
	KT_EXPECT(!g.fake.burst);
	g.fake.regs[0xff] = 0x78;
	g.fake.regs[0x00] = 0x56;
	value = 0;
	KT_ASSERT_EQ(acpi_ec_space_handler(ACPI_READ, 0xff, 16, &value, g.fake.ec, nullptr), AE_OK);
	KT_EXPECT_EQ(value, 0x5678u);
}

KTEST(acpi_ec, controller_that_never_takes_a_byte_times_out)
{
	FakeEcGuard g;
	KT_ASSERT(g.fake.ec);
	EcDelayGuard delay(5);
	g.fake.ibf_stuck = true;
	u8 value = 0xee;
	u8 address = 0x10;
	transaction t = {&address, &value, 0, ACPI_EC_COMMAND_READ, 0, 0, 1, 1, 0};
	KT_EXPECT_EQ(acpi_ec_transaction(g.fake.ec, &t), -ETIME);
	KT_EXPECT_EQ(atomic_read(&g.fake.commands), 0);
	// The read buffer is zeroed first and nothing was read into it.
	KT_EXPECT_EQ(value, 0);
	u64 v = 0;
	KT_EXPECT_EQ(acpi_ec_space_handler(ACPI_READ, 0x10, 8, &v, g.fake.ec, nullptr), AE_TIME);
	// Malformed transactions are refused before the controller.
	transaction bad = {nullptr, nullptr, 0, ACPI_EC_COMMAND_WRITE, 0, 0, 2, 0, 0};
	KT_EXPECT_EQ(acpi_ec_transaction(g.fake.ec, &bad), -EINVAL);
	KT_EXPECT_EQ(acpi_ec_transaction(nullptr, &t), -EINVAL);
}

namespace {

struct storm_run {
	struct acpi_ec *ec;
	int result;
	atomic_t done;
};

int storm_reader(void *arg)
{
	auto *run = static_cast<struct storm_run *>(arg);
	u8 address = 0x20, value = 0;
	transaction t = {&address, &value, 0, ACPI_EC_COMMAND_READ, 0, 0, 1, 1, 0};
	run->result = acpi_ec_transaction(run->ec, &t);
	atomic_set(&run->done, 1);
	return 0;
}

bool transaction_running(struct acpi_ec *ec)
{
	SpinLockIrqSaveGuard guard(ec->lock);
	return ec->curr != nullptr;
}

// Runs one read while `gpes` spurious GPEs arrive; whether the
// controller went into storm mode.
bool storm_after(unsigned int gpes, bool *ok)
{
	*ok = false;
	FakeEcGuard g;
	if (!g.fake.ec)
		return false;
	g.fake.ibf_stuck = true;
	struct storm_run run = {g.fake.ec, -1, ATOMIC_INIT(0)};
	struct task_struct *task = kthread_run(storm_reader, &run, "kt_ec_storm");
	if (IS_ERR(task))
		return false;
	if (!ktest_wait_bounded([&] { return transaction_running(g.fake.ec); })) {
		WRITE_ONCE(g.fake.ibf_stuck, false);
		ktest_wait_until([&] { return atomic_read(&run.done) != 0; });
		return false;
	}
	for (unsigned int i = 0; i < gpes; i++)
		acpi_ec_gpe_handler(nullptr, 0, g.fake.ec);
	WRITE_ONCE(g.fake.ibf_stuck, false);
	ktest_wait_until([&] { return atomic_read(&run.done) != 0; });
	*ok = run.result == 0;
	return test_bit(EC_FLAGS_GPE_STORM, &g.fake.ec->flags);
}

} // namespace

KTEST(acpi_ec, nine_spurious_gpes_in_one_transaction_switch_to_polling)
{
	KT_ASSERT_EQ(ec_storm_threshold, 8u);
	bool ok = false;
	KT_EXPECT(!storm_after(8, &ok));
	KT_EXPECT(ok);
	KT_EXPECT(storm_after(9, &ok));
	KT_EXPECT(ok);
}

namespace {

atomic_t handler_a_runs = ATOMIC_INIT(0);
atomic_t handler_b_runs = ATOMIC_INIT(0);

int handler_a(void *)
{
	atomic_inc(&handler_a_runs);
	return 0;
}

int handler_b(void *)
{
	atomic_inc(&handler_b_runs);
	return 0;
}

int run_query(struct acpi_ec *ec, u8 *value)
{
	MutexGuard guard(ec->mutex);
	return acpi_ec_sync_query(ec, value);
}

bool has_handlers(struct acpi_ec *ec)
{
	MutexGuard guard(ec->mutex);
	return !list_empty(&ec->list);
}

} // namespace

KTEST(acpi_ec, newest_query_handler_runs_and_removal_takes_all)
{
	FakeEcGuard g;
	KT_ASSERT(g.fake.ec);
	atomic_set(&handler_a_runs, 0);
	atomic_set(&handler_b_runs, 0);
	KT_ASSERT_EQ(acpi_ec_add_query_handler(g.fake.ec, 0x1c, nullptr, handler_a, nullptr), 0);
	KT_ASSERT_EQ(acpi_ec_add_query_handler(g.fake.ec, 0x1c, nullptr, handler_b, nullptr), 0);
	g.fake.pending_query = 0x1c;
	u8 value = 0;
	KT_ASSERT_EQ(run_query(g.fake.ec, &value), 0);
	KT_EXPECT_EQ(value, 0x1c);
	KT_ASSERT(ktest_wait_bounded([] { return atomic_read(&handler_b_runs) == 1; }));
	KT_EXPECT_EQ(atomic_read(&handler_a_runs), 0);
	// A query that reads 0 is no event.
	KT_EXPECT_EQ(run_query(g.fake.ec, &value), -ENODATA);
	acpi_ec_remove_query_handler(g.fake.ec, 0x1c);
	KT_EXPECT(!has_handlers(g.fake.ec));
}

KTEST(acpi_ec, gpe_with_a_pending_event_queues_one_query)
{
	FakeEcGuard g;
	KT_ASSERT(g.fake.ec);
	atomic_set(&handler_a_runs, 0);
	KT_ASSERT_EQ(acpi_ec_add_query_handler(g.fake.ec, 0x21, nullptr, handler_a, nullptr), 0);
	g.fake.pending_query = 0x21;
	const u32 answer = acpi_ec_gpe_handler(nullptr, 0, g.fake.ec);
	KT_EXPECT_EQ(answer, ACPI_INTERRUPT_HANDLED | ACPI_REENABLE_GPE);
	KT_ASSERT(ktest_wait_bounded([] { return atomic_read(&handler_a_runs) == 1; }));
	KT_ASSERT(ktest_wait_bounded([&] { return !test_bit(EC_FLAGS_QUERY_PENDING, &g.fake.ec->flags); }));
	KT_EXPECT_EQ(g.fake.pending_query, 0);
}

KTEST(acpi_ec, blocked_transactions_are_refused)
{
	FakeEcGuard g;
	KT_ASSERT(g.fake.ec);
	if (first_ec)
		KT_SKIP("the machine has an embedded controller of its own");
	first_ec = g.fake.ec;
	acpi_ec_block_transactions();
	u8 value = 0;
	const int blocked = ec_read(0x10, &value);
	acpi_ec_unblock_transactions();
	g.fake.regs[0x10] = 0x42;
	const int unblocked = ec_read(0x10, &value);
	first_ec = nullptr;
	KT_EXPECT_EQ(blocked, -EINVAL);
	KT_EXPECT_EQ(unblocked, 0);
	KT_EXPECT_EQ(value, 0x42);
	KT_EXPECT_EQ(ec_read(0x10, &value), -ENODEV);
	KT_EXPECT_EQ(ec_write(0x10, 1), -ENODEV);
}
