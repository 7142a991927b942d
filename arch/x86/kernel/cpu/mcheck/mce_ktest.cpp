// The machine-check log, handler and polling on the running kernel. The
// bank registers are faked through each CPU's injection record (the
// handler and polling read and write it instead of the MSRs while its
// `finished` is set), so every path runs on records the test builds.
// Fatal cases run in fake-panic mode: the panic path prints and returns.
#include <asm/desc.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/traps.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <varno/cpumask.h>
#include <varno/fs.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_tracepoint.h>
#include <varno/notifier.h>
#include <varno/panic.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/stop_machine.h>
#include <varno/string.h>

#include "mce-internal.h"
#include "trace_mce.h"

using namespace mce_rules;

namespace {

constexpr u64 LIVE = MCI_STATUS_VAL | MCI_STATUS_EN;
constexpr u64 ALL_MCG = MCG_STATUS_MCIP | MCG_STATUS_RIPV | MCG_STATUS_EIPV;
constexpr u8 USER_CS = 0x33;
constexpr int TEST_BANK = 1;

void empty_log()
{
	memset(mcelog.entry, 0, sizeof(mcelog.entry));
	__atomic_store_n(&mcelog.next, 0u, __ATOMIC_SEQ_CST);
	__atomic_store_n(&mcelog.flags, 0u, __ATOMIC_SEQ_CST);
}

void stop_injecting()
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		memset(&per_cpu(injectm, cpu), 0, sizeof(struct mce));
}

// The configuration, fake-panic state and log as a test found them, put
// back (with injection off and the log empty) when it ends.
class MceTestState {
public:
	MceTestState() : cfg_(mca_cfg), fake_(fake_panic), interval_(check_interval)
	{
		empty_log();
		fake_panic = 1;
		__atomic_store_n(&mce_fake_paniced, 0, __ATOMIC_SEQ_CST);
		cpu_missing = 0;
		mce_reset_rendezvous();
	}
	~MceTestState()
	{
		stop_injecting();
		empty_log();
		mca_cfg = cfg_;
		fake_panic = fake_;
		if (check_interval != interval_)
			mce_set_check_interval(interval_);
		__atomic_store_n(&mce_fake_paniced, 0, __ATOMIC_SEQ_CST);
		cpu_missing = 0;
		mce_reset_rendezvous();
	}

private:
	struct mca_config cfg_;
	int fake_;
	unsigned long interval_;
};

void inject(unsigned int cpu, int bank, u64 status, u64 mcgstatus, u64 addr = 0, u64 misc = 0)
{
	struct mce *im = &per_cpu(injectm, cpu);
	memset(im, 0, sizeof(*im));
	im->bank = static_cast<u8>(bank);
	im->status = status;
	im->mcgstatus = mcgstatus;
	im->addr = addr;
	im->misc = misc;
	__atomic_store_n(&im->finished, u8{1}, __ATOMIC_RELEASE);
}

struct pt_regs user_regs()
{
	struct pt_regs regs = {};
	regs.cs = USER_CS;
	regs.ip = 0x401000;
	regs.flags = X86_EFLAGS_IF;
	return regs;
}

unsigned int logged()
{
	return __atomic_load_n(&mcelog.next, __ATOMIC_SEQ_CST);
}

struct mce make_record(u64 status)
{
	struct mce m;
	mce_setup(&m);
	m.bank = TEST_BANK;
	m.status = status;
	return m;
}

// ---- decoders

int decoded;

int counting_decoder(struct notifier_block *, unsigned long, void *)
{
	decoded++;
	return NOTIFY_DONE;
}

int swallowing_decoder(struct notifier_block *, unsigned long, void *)
{
	decoded++;
	return NOTIFY_STOP;
}

} // namespace

KTEST(mce, log_keeps_thirty_two_records_and_marks_the_overflow)
{
	MceTestState state;
	for (unsigned int i = 0; i < MCE_LOG_LEN + 1; i++) {
		struct mce m = make_record(LIVE | i);
		mce_log(&m);
		KT_EXPECT_EQ(m.finished, i < MCE_LOG_LEN ? 1 : 0);
	}
	KT_EXPECT_EQ(logged(), MCE_LOG_LEN);
	KT_EXPECT_EQ(mcelog.flags & (1u << MCE_OVERFLOW), 1u << MCE_OVERFLOW);
	for (unsigned int i = 0; i < MCE_LOG_LEN; i++) {
		KT_EXPECT_EQ(mcelog.entry[i].finished, 1);
		KT_EXPECT_EQ(mcelog.entry[i].status, LIVE | i);
	}
	KT_EXPECT_EQ(mcelog.len, MCE_LOG_LEN);
	KT_EXPECT_EQ(mcelog.recordlen, sizeof(struct mce));
	KT_EXPECT(memcmp(mcelog.signature, "MACHINECHECK", 12) == 0);
}

KTEST(mce, a_finished_entry_past_next_is_stepped_over_not_spun_on)
{
	MceTestState state;
	// A late writer finished entry 0 after a reader reset the log.
	mcelog.entry[0].finished = 1;
	mcelog.entry[0].status = LIVE | 0x77;
	struct mce m = make_record(LIVE | 1);
	mce_log(&m);
	KT_EXPECT_EQ(logged(), 2u);
	KT_EXPECT_EQ(mcelog.entry[1].status, LIVE | 1);
	KT_EXPECT_EQ(mcelog.entry[0].status, LIVE | 0x77);
}

KTEST(mce, a_new_decoder_drains_the_log_and_a_swallowing_one_keeps_records_out)
{
	MceTestState state;
	for (int i = 0; i < 3; i++) {
		struct mce m = make_record(LIVE | i);
		mce_log(&m);
	}
	KT_ASSERT_EQ(logged(), 3u);
	decoded = 0;
	struct notifier_block counter = {};
	counter.notifier_call = counting_decoder;
	mce_register_decode_chain(&counter);
	KT_EXPECT_EQ(decoded, 3);
	KT_EXPECT_EQ(logged(), 0u);
	KT_EXPECT_EQ(mcelog.entry[0].finished, 0);
	mce_unregister_decode_chain(&counter);

	decoded = 0;
	struct notifier_block swallower = {};
	swallower.notifier_call = swallowing_decoder;
	mce_register_decode_chain(&swallower);
	struct mce m = make_record(LIVE | MCI_STATUS_UC);
	mce_log(&m);
	KT_EXPECT_EQ(decoded, 1);
	KT_EXPECT_EQ(logged(), 0u);
	mce_unregister_decode_chain(&swallower);
}

namespace {

void probe_mce_record(void *data, const struct mce *m)
{
	static_cast<ktest_trace_capture<mce_record_record> *>(data)->add(
		[&](mce_record_record &r) { r.assign(m); });
}

} // namespace

KTEST(mce, each_record_is_traced_even_when_a_decoder_swallows_it)
{
	MceTestState state;
	ktest_trace_capture<mce_record_record> seen;
	KtestProbe probe(trace_mce_record, probe_mce_record, &seen);
	KT_ASSERT_EQ(probe.result(), 0);
	struct mce m = make_record(LIVE | 0x42);
	m.addr = 0x5000;
	m.time = 1234;
	mce_log(&m);
	decoded = 0;
	struct notifier_block swallower = {};
	swallower.notifier_call = swallowing_decoder;
	mce_register_decode_chain(&swallower); // drains the record above
	struct mce kept_out = make_record(LIVE | 0x43);
	mce_log(&kept_out);
	mce_unregister_decode_chain(&swallower);
	KT_EXPECT_EQ(seen.seen(), 2ul);
	mce_record_record r;
	KT_ASSERT(seen.find([](const mce_record_record &x) { return x.status == (LIVE | 0x42); }, &r));
	KT_EXPECT_EQ(r.addr, 0x5000u);
	KT_EXPECT_EQ(r.walltime, 1234u);
	KT_EXPECT_EQ(r.bank, TEST_BANK);
	KT_EXPECT_EQ(r.cpu, m.extcpu);
	KT_EXPECT(seen.find([](const mce_record_record &x) { return x.status == (LIVE | 0x43); }, &r));
}

KTEST(mce, notification_reports_logged_records_once)
{
	MceTestState state;
	mce_notify_irq(); // whatever an earlier record left
	KT_EXPECT_EQ(mce_notify_irq(), 0);
	struct mce m = make_record(LIVE);
	mce_log(&m);
	KT_EXPECT_EQ(mce_notify_irq(), 1);
	KT_EXPECT_EQ(mce_notify_irq(), 0);
}

KTEST(mce, thermal_events_are_logged_on_their_own_bank)
{
	MceTestState state;
	mce_log_therm_throt_event(0x88);
	KT_ASSERT_EQ(logged(), 1u);
	KT_EXPECT_EQ(mcelog.entry[0].bank, MCE_THERMAL_BANK);
	KT_EXPECT_EQ(mcelog.entry[0].status, 0x88u);
	KT_EXPECT_EQ(mcelog.entry[0].extcpu, static_cast<u32>(smp_processor_id()));
}

KTEST(mce, setup_fills_the_cpu_identification)
{
	IrqSaveGuard irqs;
	struct mce m;
	memset(&m, 0xaa, sizeof(m));
	mce_setup(&m);
	const unsigned int cpu = smp_processor_id();
	KT_EXPECT_EQ(m.extcpu, cpu);
	KT_EXPECT_EQ(m.cpu, static_cast<u8>(cpu));
	KT_EXPECT_EQ(m.cpuvendor, boot_cpu_data.x86_vendor);
	KT_EXPECT_EQ(m.apicid, cpu_data(cpu).initial_apicid);
	KT_EXPECT_EQ(m.status, 0u);
	KT_EXPECT_EQ(m.finished, 0);
	KT_EXPECT(m.tsc != 0);
	KT_EXPECT_EQ(m.mcgcap & MCG_BANKCNT_MASK, static_cast<u64>(mca_cfg.banks));
}

// ---- the exception handler, one CPU, no rendezvous

KTEST(mce, a_corrected_error_is_left_in_its_bank_for_polling)
{
	if (!mca_cfg.banks)
		KT_SKIP("no machine-check banks");
	MceTestState state;
	mca_cfg.monarch_timeout = 0;
	IrqSaveGuard irqs;
	const unsigned int cpu = smp_processor_id();
	inject(cpu, TEST_BANK, LIVE | 0x0005, ALL_MCG);
	struct pt_regs regs = user_regs();
	do_machine_check(&regs, 0);
	KT_EXPECT_EQ(logged(), 0u);
	KT_EXPECT_EQ(per_cpu(injectm, cpu).status, LIVE | 0x0005);
	KT_EXPECT_EQ(per_cpu(injectm, cpu).mcgstatus, 0u); // MCG_STATUS cleared on the way out
}

KTEST(mce, an_uncorrected_user_error_is_logged_and_cleared_without_a_panic)
{
	if (!mca_cfg.banks)
		KT_SKIP("no machine-check banks");
	MceTestState state;
	mca_cfg.monarch_timeout = 0;
	mca_cfg.ser = false;
	mca_cfg.tolerant = 1;
	const u64 status = LIVE | MCI_STATUS_UC | MCI_STATUS_ADDRV | 0x0135;
	unsigned int cpu;
	{
		IrqSaveGuard irqs;
		cpu = smp_processor_id();
		inject(cpu, TEST_BANK, status, ALL_MCG, 0x1234000);
		struct pt_regs regs = user_regs();
		do_machine_check(&regs, 0);
	}
	KT_ASSERT_EQ(logged(), 1u);
	const struct mce &m = mcelog.entry[0];
	KT_EXPECT_EQ(m.bank, TEST_BANK);
	KT_EXPECT_EQ(m.status, status);
	KT_EXPECT_EQ(m.addr, 0x1234000u);
	KT_EXPECT_EQ(m.misc, 0u); // MISCV clear: not read
	KT_EXPECT_EQ(m.cs, USER_CS);
	KT_EXPECT_EQ(m.ip, 0x401000u);
	KT_EXPECT_EQ(per_cpu(injectm, cpu).status, 0u);
	KT_EXPECT_EQ(__atomic_load_n(&mce_fake_paniced, __ATOMIC_SEQ_CST), 0);
	KT_EXPECT(test_taint(TAINT_MACHINE_CHECK));
}

KTEST(mce, a_fatal_error_panics_once_and_stays_in_its_bank)
{
	if (!mca_cfg.banks)
		KT_SKIP("no machine-check banks");
	MceTestState state;
	mca_cfg.monarch_timeout = 0;
	const u64 status = LIVE | MCI_STATUS_UC | MCI_STATUS_PCC;
	unsigned int cpu;
	{
		IrqSaveGuard irqs;
		cpu = smp_processor_id();
		inject(cpu, TEST_BANK, status, ALL_MCG);
		struct pt_regs regs = user_regs();
		do_machine_check(&regs, 0);
		KT_EXPECT_EQ(__atomic_load_n(&mce_fake_paniced, __ATOMIC_SEQ_CST), 1);
		// A second fatal exception finds the panic taken.
		inject(cpu, TEST_BANK, status, ALL_MCG);
		do_machine_check(&regs, 0);
	}
	KT_EXPECT_EQ(__atomic_load_n(&mce_fake_paniced, __ATOMIC_SEQ_CST), 2);
	KT_EXPECT_EQ(per_cpu(injectm, cpu).status, status);
	KT_EXPECT_EQ(logged(), 2u);
}

KTEST(mce, tolerance_three_only_logs_a_fatal_error)
{
	if (!mca_cfg.banks)
		KT_SKIP("no machine-check banks");
	MceTestState state;
	mca_cfg.monarch_timeout = 0;
	mca_cfg.tolerant = 3;
	{
		IrqSaveGuard irqs;
		inject(smp_processor_id(), TEST_BANK, LIVE | MCI_STATUS_UC | MCI_STATUS_PCC, ALL_MCG);
		struct pt_regs regs = user_regs();
		do_machine_check(&regs, 0);
	}
	KT_EXPECT_EQ(__atomic_load_n(&mce_fake_paniced, __ATOMIC_SEQ_CST), 0);
	KT_EXPECT_EQ(logged(), 1u);
}

KTEST(mce, an_action_optional_error_hands_its_frame_to_memory_failure_handling)
{
	if (!mca_cfg.banks)
		KT_SKIP("no machine-check banks");
	MceTestState state;
	mca_cfg.monarch_timeout = 0;
	mca_cfg.ser = true;
	const u64 status = LIVE | MCI_STATUS_UC | MCI_STATUS_S | MCI_STATUS_MISCV | MCI_STATUS_ADDRV | 0xc3;
	const u64 misc = (MCI_MISC_ADDR_PHYS << MCI_MISC_ADDR_MODE_SHIFT) | 12;
	{
		IrqSaveGuard irqs;
		const unsigned int cpu = smp_processor_id();
		struct frame_ring &ring = per_cpu(mce_ring, cpu);
		// The frame lies past memory, so the work that takes it finds
		// nothing to do; only its place in the ring is looked at here.
		const u16 end = ring.end;
		inject(cpu, TEST_BANK, status, ALL_MCG, 0xfff00012345ULL, misc);
		struct pt_regs regs = user_regs();
		do_machine_check(&regs, 0);
		KT_EXPECT_EQ(ring.ring[end], 0xfff00012345ULL >> 12);
		KT_EXPECT(ring.end != end || ring.start == ring.end);
	}
	KT_ASSERT_EQ(logged(), 1u);
	KT_EXPECT_EQ(mcelog.entry[0].addr, 0xfff00012000ULL); // below the granularity cleared
	KT_EXPECT_EQ(__atomic_load_n(&mce_fake_paniced, __ATOMIC_SEQ_CST), 0);
}

namespace {

constexpr u64 USER_DATA_LOAD =
	LIVE | MCI_STATUS_UC | MCI_STATUS_S | MCI_STATUS_AR | MCI_STATUS_MISCV | MCI_STATUS_ADDRV | 0x134;

// In a process of its own: the notify flag and SIGBUS go to it alone.
void action_required_in_process(struct ktest *__kt, void *)
{
	mca_cfg.monarch_timeout = 0;
	mca_cfg.ser = true;
	struct pt_regs regs = user_regs();
	// Past the memory map: memory-failure handling refuses the frame.
	constexpr u64 addr = 0xfff00000000ULL;
	{
		IrqSaveGuard irqs;
		inject(smp_processor_id(), TEST_BANK, USER_DATA_LOAD, MCG_STATUS_MCIP | MCG_STATUS_EIPV, addr);
		do_machine_check(&regs, 0);
		stop_injecting();
	}
	KT_EXPECT_EQ(__atomic_load_n(&mce_fake_paniced, __ATOMIC_SEQ_CST), 0);
	KT_ASSERT(test_ti_thread_flag(current_thread_info(), TIF_MCE_NOTIFY));
	mce_notify_process();
	KT_EXPECT(!test_ti_thread_flag(current_thread_info(), TIF_MCE_NOTIFY));
	// The slot was freed: another return finds none.
	mce_notify_process();
	KT_EXPECT_EQ(__atomic_load_n(&mce_fake_paniced, __ATOMIC_SEQ_CST), 1);
}

void seventeen_recoverable_errors(struct ktest *__kt, void *)
{
	mca_cfg.monarch_timeout = 0;
	mca_cfg.ser = true;
	struct pt_regs regs = user_regs();
	for (int i = 0; i < 17; i++) {
		IrqSaveGuard irqs;
		inject(smp_processor_id(), TEST_BANK, USER_DATA_LOAD, MCG_STATUS_MCIP | MCG_STATUS_EIPV,
		       0xfff00000000ULL);
		do_machine_check(&regs, 0);
		stop_injecting();
		KT_EXPECT_EQ(__atomic_load_n(&mce_fake_paniced, __ATOMIC_SEQ_CST), i < 16 ? 0 : 1);
	}
	// Give the sixteen slots back.
	for (int i = 0; i < 16; i++)
		mce_notify_process();
	KT_EXPECT_EQ(__atomic_load_n(&mce_fake_paniced, __ATOMIC_SEQ_CST), 1);
	mce_notify_process();
	KT_EXPECT_EQ(__atomic_load_n(&mce_fake_paniced, __ATOMIC_SEQ_CST), 2); // the lost slot's panic
}

} // namespace

KTEST(mce, an_action_required_user_error_waits_for_the_return_to_user_mode)
{
	if (!mca_cfg.banks)
		KT_SKIP("no machine-check banks");
	MceTestState state;
	ktest_run_in_process(__kt, action_required_in_process);
}

KTEST(mce, a_seventeenth_concurrent_recoverable_error_panics)
{
	if (!mca_cfg.banks)
		KT_SKIP("no machine-check banks");
	MceTestState state;
	ktest_run_in_process(__kt, seventeen_recoverable_errors);
}

// ---- the rendezvous, every CPU at once

namespace {

// Every online CPU takes the exception at once, interrupts off.
int raise_on_each(void *)
{
	struct pt_regs regs = user_regs();
	do_machine_check(&regs, 0);
	return 0;
}

} // namespace

KTEST(mce, the_rendezvous_shares_the_fatal_vote_and_resets)
{
	if (!mca_cfg.banks)
		KT_SKIP("no machine-check banks");
	if (num_online_cpus() < 2)
		KT_SKIP("one CPU: no rendezvous to make");
	MceTestState state;
	mca_cfg.monarch_timeout = 5 * USEC_PER_SEC;
	mca_cfg.tolerant = 2; // a missing CPU is reported, not fatal
	unsigned int cpu;
	bool first = true;
	for_each_online_cpu(cpu) {
		// One CPU has a fatal error, the others a recoverable one.
		inject(cpu, TEST_BANK, first ? LIVE | MCI_STATUS_UC | MCI_STATUS_PCC : LIVE | MCI_STATUS_UC, ALL_MCG);
		first = false;
	}
	KT_ASSERT_EQ(stop_machine(raise_on_each, nullptr, cpu_online_mask), 0);
	KT_EXPECT_EQ(cpu_missing, 0);
	// The monarch's verdict, then each CPU's own: only the first prints.
	KT_EXPECT_EQ(__atomic_load_n(&mce_fake_paniced, __ATOMIC_SEQ_CST), static_cast<int>(num_online_cpus()) + 1);
	// No CPU cleared its bank: the vote made the exception fatal for all.
	for_each_online_cpu(cpu)
		KT_EXPECT(per_cpu(injectm, cpu).status & MCI_STATUS_VAL);
	KT_EXPECT_EQ(logged(), num_online_cpus());
}

KTEST(mce, the_monarch_reports_an_exception_no_cpu_explains)
{
	if (!mca_cfg.banks)
		KT_SKIP("no machine-check banks");
	if (num_online_cpus() < 2)
		KT_SKIP("one CPU: no rendezvous to make");
	MceTestState state;
	mca_cfg.monarch_timeout = 5 * USEC_PER_SEC;
	mca_cfg.tolerant = 2;
	unsigned int cpu;
	for_each_online_cpu(cpu)
		inject(cpu, TEST_BANK, 0, ALL_MCG);
	KT_ASSERT_EQ(stop_machine(raise_on_each, nullptr, cpu_online_mask), 0);
	KT_EXPECT_EQ(cpu_missing, 0);
	KT_EXPECT_EQ(__atomic_load_n(&mce_fake_paniced, __ATOMIC_SEQ_CST), 1);
	KT_EXPECT_EQ(logged(), 0u);
}

KTEST(mce, a_cpu_alone_in_the_rendezvous_times_out_and_decides_alone)
{
	if (!mca_cfg.banks)
		KT_SKIP("no machine-check banks");
	if (num_online_cpus() < 2)
		KT_SKIP("one CPU: no rendezvous to wait for");
	MceTestState state;
	mca_cfg.monarch_timeout = 1000; // 1 ms
	mca_cfg.tolerant = 2;
	mca_cfg.ser = false; // an uncorrected error is then signalled
	{
		IrqSaveGuard irqs;
		inject(smp_processor_id(), TEST_BANK, LIVE | MCI_STATUS_UC, ALL_MCG);
		struct pt_regs regs = user_regs();
		do_machine_check(&regs, 0);
		KT_EXPECT_EQ(per_cpu(injectm, smp_processor_id()).status, 0u);
	}
	KT_EXPECT_EQ(cpu_missing, 1);
	KT_EXPECT_EQ(__atomic_load_n(&mce_fake_paniced, __ATOMIC_SEQ_CST), 0);
	KT_EXPECT_EQ(logged(), 1u);
}

// ---- polling

KTEST(mce, polling_logs_and_clears_corrected_errors_and_leaves_signalled_ones)
{
	if (!mca_cfg.banks)
		KT_SKIP("no machine-check banks");
	MceTestState state;
	mca_cfg.ser = false;
	mca_cfg.dont_log_ce = false;
	IrqSaveGuard irqs;
	const unsigned int cpu = smp_processor_id();
	mce_banks_t bank = 1UL << TEST_BANK;
	struct Case {
		const char *what;
		u64 status;
		int flags;
		unsigned int logged;
		bool cleared;
	};
	const Case cases[] = {
		{"corrected", LIVE | 0x11, MCP_TIMESTAMP, 1, true},
		{"corrected, not logged", LIVE | 0x11, MCP_DONTLOG, 0, true},
		{"uncorrected belongs to the handler", LIVE | MCI_STATUS_UC, MCP_TIMESTAMP, 0, false},
		{"uncorrected taken at boot", LIVE | MCI_STATUS_UC, MCP_UC, 1, true},
		{"empty bank", 0, MCP_TIMESTAMP, 0, false},
	};
	for (const Case &c : cases) {
		empty_log();
		inject(cpu, TEST_BANK, c.status, 0);
		machine_check_poll(static_cast<enum mcp_flags>(c.flags), &bank);
		KT_EXPECT_EQ(logged(), c.logged);
		KT_EXPECT_EQ(per_cpu(injectm, cpu).status == 0, c.cleared || c.status == 0);
		if (c.logged) {
			KT_EXPECT_EQ(mcelog.entry[0].bank, TEST_BANK);
			KT_EXPECT_EQ(mcelog.entry[0].tsc != 0, (c.flags & MCP_TIMESTAMP) != 0);
		}
	}
	// A bank outside the set is not read.
	empty_log();
	inject(cpu, TEST_BANK, LIVE | 0x11, 0);
	mce_banks_t other = 1UL << (TEST_BANK + 1);
	machine_check_poll(MCP_TIMESTAMP, &other);
	KT_EXPECT_EQ(logged(), 0u);
	KT_EXPECT_EQ(per_cpu(injectm, cpu).status, LIVE | 0x11);
}

KTEST(mce, disabling_an_invalid_bank_is_refused)
{
	MceTestState state;
	const mce_banks_t before = mce_banks_ce_disabled;
	mce_disable_bank(mca_cfg.banks);
	mce_disable_bank(-1);
	KT_EXPECT_EQ(mce_banks_ce_disabled, before);
}

KTEST(mce, the_handler_is_installed_where_banks_exist)
{
	if (!mca_cfg.banks)
		KT_SKIP("no machine-check banks");
	KT_EXPECT(machine_check_vector == do_machine_check);
	KT_EXPECT(read_cr4() & X86_CR4_MCE);
}

namespace {

unsigned int pending_timers()
{
	unsigned int n = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu)
		n += timer_pending(&per_cpu(mce_timer, cpu)) ? 1 : 0;
	return n;
}

} // namespace

KTEST(mce, polling_stops_with_ignore_ce_or_a_zero_interval_and_comes_back)
{
	if (!mca_cfg.banks)
		KT_SKIP("no machine-check banks");
	MceTestState state;
	KT_ASSERT(!mca_cfg.ignore_ce);
	mce_set_check_interval(300);
	KT_EXPECT_EQ(pending_timers(), num_online_cpus());
	mce_set_ignore_ce(true);
	KT_EXPECT_EQ(pending_timers(), 0u);
	mce_set_ignore_ce(false);
	KT_EXPECT_EQ(pending_timers(), num_online_cpus());
	mce_set_check_interval(0);
	KT_EXPECT_EQ(pending_timers(), 0u);
	mce_set_check_interval(300);
	KT_EXPECT_EQ(pending_timers(), num_online_cpus());
	unsigned int cpu;
	for_each_online_cpu(cpu)
		KT_EXPECT_EQ(per_cpu(mce_next_interval, cpu), 300ul * HZ);
}

KTEST(mce, a_kick_brings_the_poll_forward_and_shortens_the_period)
{
	if (!mca_cfg.banks)
		KT_SKIP("no machine-check banks");
	MceTestState state;
	mce_set_check_interval(300);
	IrqSaveGuard irqs;
	struct timer_list *t = this_cpu_ptr(&mce_timer);
	KT_ASSERT(timer_pending(t));
	mce_timer_kick(100 * HZ);
	KT_EXPECT(time_before_eq(t->expires, jiffies + 100 * HZ));
	KT_EXPECT_EQ(*this_cpu_ptr(&mce_next_interval), 100ul * HZ);
	// A later kick moves nothing back.
	const unsigned long expires = t->expires;
	mce_timer_kick(200 * HZ);
	KT_EXPECT_EQ(t->expires, expires);
	KT_EXPECT_EQ(*this_cpu_ptr(&mce_next_interval), 100ul * HZ);
}

KTEST(mce, a_poll_timer_armed_again_while_pending_stays_queued)
{
	if (!mca_cfg.banks)
		KT_SKIP("no machine-check banks");
	MceTestState state;
	mce_set_check_interval(300);
	{
		// A CMCI storm kicks the timer while its poll runs: the kick finds
		// it not pending and starts it, then the poll arms it again. The
		// kick's earlier poll stands.
		IrqSaveGuard irqs;
		struct timer_list *t = this_cpu_ptr(&mce_timer);
		del_timer(t);
		mce_timer_kick(100 * HZ);
		KT_ASSERT(timer_pending(t));
		t->function(t->data);
		KT_EXPECT(timer_pending(t));
		KT_EXPECT(time_before_eq(t->expires, jiffies + 101 * HZ));
	}
	KT_EXPECT_EQ(pending_timers(), num_online_cpus());
	// Two writers interleave: the second one's start finds the timers
	// the first one started.
	mca_cfg.ignore_ce = true;
	mce_set_ignore_ce(false);
	KT_EXPECT_EQ(pending_timers(), num_online_cpus());
	mce_set_check_interval(300);
	KT_EXPECT_EQ(pending_timers(), num_online_cpus());
}

namespace {

// CMCI on two banks whose enable bit sticks, as on a processor that has
// it (QEMU's has none).
constexpr int FAKE_CMCI_BANKS = 2;
u64 fake_ctl2[FAKE_CMCI_BANKS];

bool fake_cmci_capable(int *banks)
{
	*banks = FAKE_CMCI_BANKS;
	return true;
}

u64 fake_read_ctl2(int bank)
{
	return fake_ctl2[bank];
}

void fake_write_ctl2(int bank, u64 val)
{
	fake_ctl2[bank] = val;
}

constexpr struct mce_cmci_ops fake_cmci_ops = {fake_cmci_capable, fake_read_ctl2, fake_write_ctl2};

int cmci_enabled_banks()
{
	int n = 0;
	for (u64 v : fake_ctl2)
		n += (v & MCI_CTL2_CMCI_EN) ? 1 : 0;
	return n;
}

// The stand-in on the calling CPU (interrupts off) for a test's length;
// at the end the CPU gives the banks back and polls what it polled before.
class FakeCmci {
public:
	FakeCmci() : saved_ops_(mce_cmci), saved_poll_(*this_cpu_ptr(&mce_poll_banks))
	{
		memset(fake_ctl2, 0, sizeof(fake_ctl2));
		mce_cmci = &fake_cmci_ops;
	}
	~FakeCmci()
	{
		cmci_clear();
		mce_cmci = saved_ops_;
		*this_cpu_ptr(&mce_poll_banks) = saved_poll_;
	}
	FakeCmci(const FakeCmci &) = delete;
	FakeCmci &operator=(const FakeCmci &) = delete;

private:
	const struct mce_cmci_ops *saved_ops_;
	mce_banks_t saved_poll_;
};

} // namespace

KTEST(mce, sixteen_cmcis_in_a_second_switch_to_polling_until_the_storm_subsides)
{
	if (!mca_cfg.banks)
		KT_SKIP("no machine-check banks");
	MceTestState state;
	mca_cfg.cmci_disabled = false;
	mca_cfg.ignore_ce = false;
	mce_set_check_interval(300);
	KT_ASSERT_EQ(atomic_read(&cmci_storm_on_cpus), 0);
	{
		IrqSaveGuard irqs; // one CPU, well within one window
		FakeCmci cmci;
		cmci_reenable();
		KT_ASSERT_EQ(cmci_enabled_banks(), FAKE_CMCI_BANKS);
		for (unsigned int i = 0; i < CMCI_STORM_THRESHOLD; i++)
			intel_threshold_interrupt();
		KT_EXPECT_EQ(atomic_read(&cmci_storm_on_cpus), 0);
		intel_threshold_interrupt();
		KT_EXPECT_EQ(atomic_read(&cmci_storm_on_cpus), 1);
		KT_EXPECT_EQ(cmci_enabled_banks(), 0); // polled instead
		// In the storm, further interrupts change nothing.
		intel_threshold_interrupt();
		KT_EXPECT_EQ(atomic_read(&cmci_storm_on_cpus), 1);
		// The poll comes within the storm's period.
		KT_EXPECT(time_before_eq(this_cpu_ptr(&mce_timer)->expires, jiffies + CMCI_POLL_INTERVAL));
		KT_EXPECT(*this_cpu_ptr(&mce_next_interval) <= CMCI_POLL_INTERVAL);
		// Shorter periods pass unchanged; a quiet storm period ends it.
		KT_EXPECT_EQ(mce_intel_adjust_timer(100), 100ul);
		KT_EXPECT_EQ(atomic_read(&cmci_storm_on_cpus), 1);
		KT_EXPECT_EQ(cmci_enabled_banks(), 0);
		KT_EXPECT_EQ(mce_intel_adjust_timer(CMCI_POLL_INTERVAL), CMCI_POLL_INTERVAL);
		KT_EXPECT_EQ(atomic_read(&cmci_storm_on_cpus), 0);
		// Back in interrupt mode: every bank interrupts again, and the
		// period is the proposed one again.
		KT_EXPECT_EQ(cmci_enabled_banks(), FAKE_CMCI_BANKS);
		KT_EXPECT_EQ(mce_intel_adjust_timer(2 * CMCI_POLL_INTERVAL), 2 * CMCI_POLL_INTERVAL);

		// A second storm, during which the banks are taken again (CMCI
		// switched back on, as after a processor went down): they
		// interrupt at once and stay this processor's when it ends, so
		// that giving up its banks switches them off again.
		for (unsigned int i = 0; i <= CMCI_STORM_THRESHOLD; i++)
			intel_threshold_interrupt();
		KT_EXPECT_EQ(atomic_read(&cmci_storm_on_cpus), 1);
		cmci_clear();
		cmci_reenable();
		KT_EXPECT_EQ(cmci_enabled_banks(), FAKE_CMCI_BANKS);
		KT_EXPECT_EQ(mce_intel_adjust_timer(CMCI_POLL_INTERVAL), CMCI_POLL_INTERVAL);
		KT_EXPECT_EQ(atomic_read(&cmci_storm_on_cpus), 0);
		KT_EXPECT_EQ(cmci_enabled_banks(), FAKE_CMCI_BANKS);
		cmci_clear();
		KT_EXPECT_EQ(cmci_enabled_banks(), 0);
	}
	mce_set_check_interval(300);
}

// ---- the device, read into kernel memory

namespace {

constexpr size_t WHOLE_LOG = MCE_LOG_LEN * sizeof(struct mce);
struct mce read_back[MCE_LOG_LEN + 1];

ssize_t read_log(size_t size, loff_t off = 0)
{
	memset(read_back, 0, sizeof(read_back));
	return mce_chrdev_ops.read(nullptr, reinterpret_cast<char *>(read_back), size, &off);
}

int ioctl_value(unsigned int cmd, long *result)
{
	int v = -1;
	*result = mce_chrdev_ops.unlocked_ioctl(nullptr, cmd, reinterpret_cast<unsigned long>(&v));
	return v;
}

void device_reads(struct ktest *__kt, void *)
{
	for (unsigned int i = 0; i < 3; i++) {
		struct mce m = make_record(LIVE | i);
		mce_log(&m);
	}
	KT_EXPECT_EQ(read_log(WHOLE_LOG - 1), static_cast<ssize_t>(-EINVAL));
	KT_EXPECT_EQ(read_log(WHOLE_LOG, sizeof(struct mce)), static_cast<ssize_t>(-EINVAL));
	KT_EXPECT_EQ(logged(), 3u); // refused reads leave the log alone
	KT_ASSERT_EQ(read_log(WHOLE_LOG), static_cast<ssize_t>(3 * sizeof(struct mce)));
	for (unsigned int i = 0; i < 3; i++) {
		KT_EXPECT_EQ(read_back[i].status, LIVE | i);
		KT_EXPECT_EQ(read_back[i].finished, 1);
	}
	KT_EXPECT_EQ(logged(), 0u);
	KT_EXPECT_EQ(read_log(WHOLE_LOG), 0);

	// Thirty-three records: thirty-two come back, and the overflow is
	// reported once.
	for (unsigned int i = 0; i < MCE_LOG_LEN + 1; i++) {
		struct mce m = make_record(LIVE | (0x100 + i));
		mce_log(&m);
	}
	KT_EXPECT_EQ(read_log(WHOLE_LOG + sizeof(struct mce)), static_cast<ssize_t>(WHOLE_LOG));
	KT_EXPECT_EQ(read_back[MCE_LOG_LEN - 1].status, LIVE | (0x100 + MCE_LOG_LEN - 1));
	long rc;
	KT_EXPECT_EQ(ioctl_value(MCE_GETCLEAR_FLAGS, &rc), 1 << MCE_OVERFLOW);
	KT_EXPECT_EQ(rc, 0);
	KT_EXPECT_EQ(ioctl_value(MCE_GETCLEAR_FLAGS, &rc), 0);
	KT_EXPECT_EQ(ioctl_value(MCE_GET_RECORD_LEN, &rc), 88);
	KT_EXPECT_EQ(ioctl_value(MCE_GET_LOG_LEN, &rc), 32);
	ioctl_value(0x4d04, &rc);
	KT_EXPECT_EQ(rc, -ENOTTY);

	// A writer that claimed an entry before a read reset the log and
	// finished after it: the read returns it once its time stamp is older
	// than every CPU's counter.
	empty_log();
	struct mce late = make_record(LIVE | 0x55);
	late.finished = 1;
	mcelog.entry[5] = late;
	KT_EXPECT_EQ(read_log(WHOLE_LOG), static_cast<ssize_t>(sizeof(struct mce)));
	KT_EXPECT_EQ(read_back[0].status, LIVE | 0x55);
	KT_EXPECT_EQ(mcelog.entry[5].finished, 0);
}

} // namespace

KTEST(mce, the_device_serves_whole_log_reads_and_reports_an_overflow_once)
{
	MceTestState state;
	ktest_run_in_process(__kt, device_reads, nullptr, true);
}
