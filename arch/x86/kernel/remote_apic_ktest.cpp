// The remote APIC inquiry of a processor that did not start: one line
// naming the APIC, then one line a register, each ending in the value the
// remote read brought back or in "failed". The emulated xAPIC does not
// carry out a remote read: the ICR's remote-read status never says valid,
// so every register line there ends in "failed". The flat drivers print
// the dump only at "apic=debug".
#include <asm/apic.h>
#include <asm/smp.h>
#include <varno/cpumask.h>
#include <varno/kernel.h>
#include <varno/ktest.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/smp.h>
#include <varno/sprintf.h>

namespace {

// Another online processor's APIC identifier, or -1 when there is none.
int other_online_apicid()
{
	PreemptDisableGuard one_cpu;
	const unsigned int me = static_cast<unsigned int>(smp_processor_id());
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (cpu != me)
			return early_per_cpu(x86_cpu_to_apicid, cpu);
	}
	return -1;
}

struct inquiry_lines {
	char header[64];
	char regs[3][64];
};

void make_lines(struct inquiry_lines *l, int apicid)
{
	static const char *const names[] = {"ID", "VERSION", "SPIV"};
	snprintf(l->header, sizeof(l->header), "smpboot: Inquiring remote APIC 0x%x...\n", apicid);
	for (int i = 0; i < 3; i++)
		snprintf(l->regs[i], sizeof(l->regs[i]), "smpboot: ... APIC 0x%x %s: failed\n", apicid,
			 names[i]);
}

// Another online processor's APIC to inquire, with the lines expected of
// it; -1, the test skipped, when there is none to ask.
int inquiry_target(struct ktest *t, struct inquiry_lines *l)
{
	if (x2apic_mode) {
		ktest_skip(t, __FILE__, __LINE__, "x2APIC has no remote read");
		return -1;
	}
	const int apicid = other_online_apicid();
	if (apicid < 0) {
		ktest_skip(t, __FILE__, __LINE__, "no other processor is online");
		return -1;
	}
	make_lines(l, apicid);
	return apicid;
}

// Says "never idle": the command before the inquiry is still pending.
u32 icr_never_idle()
{
	return APIC_ICR_BUSY;
}

} // namespace

KTEST(smpboot, remote_apic_inquiry_prints_a_line_for_each_register)
{
	struct inquiry_lines l;
	const int apicid = inquiry_target(KT_CURRENT, &l);
	if (apicid < 0)
		return;
	const unsigned int online = num_online_cpus();
	const int header = ktest_log_count(l.header);
	int regs[3];
	for (int i = 0; i < 3; i++)
		regs[i] = ktest_log_count(l.regs[i]);

	__inquire_remote_apic(apicid);

	KT_EXPECT_EQ(ktest_log_count(l.header), header + 1);
	for (int i = 0; i < 3; i++)
		KT_EXPECT_EQ(ktest_log_count(l.regs[i]), regs[i] + 1);
	// The remote reads left the other processor as it was.
	KT_EXPECT_EQ(num_online_cpus(), online);
}

KTEST(smpboot, remote_apic_inquiry_says_when_the_icr_never_went_idle)
{
	struct inquiry_lines l;
	const int apicid = inquiry_target(KT_CURRENT, &l);
	if (apicid < 0)
		return;
	char id_line[96];
	snprintf(id_line, sizeof(id_line), "smpboot: ... APIC 0x%x ID: a previous APIC delivery may have failed\n",
		 apicid);
	const char *const warning = ": a previous APIC delivery may have failed\n";
	const int header = ktest_log_count(l.header);
	const int id = ktest_log_count(id_line);
	const int warnings = ktest_log_count(warning);
	const int clean = ktest_log_count(l.regs[0]);

	auto *saved = apic->safe_wait_icr_idle;
	apic->safe_wait_icr_idle = icr_never_idle;
	__inquire_remote_apic(apicid);
	apic->safe_wait_icr_idle = saved;

	// Each register is still asked for after the warning.
	KT_EXPECT_EQ(ktest_log_count(l.header), header + 1);
	KT_EXPECT_EQ(ktest_log_count(id_line), id + 1);
	KT_EXPECT_EQ(ktest_log_count(warning), warnings + 3);
	KT_EXPECT_EQ(ktest_log_count(l.regs[0]), clean);
}

KTEST(apic, flat_drivers_dump_a_remote_apic_only_at_debug_verbosity)
{
	KT_EXPECT(apic_flat.inquire_remote_apic != nullptr);
	KT_EXPECT(apic_physflat.inquire_remote_apic == apic_flat.inquire_remote_apic);
	KT_EXPECT(apic_noop.inquire_remote_apic == nullptr);

	struct inquiry_lines l;
	const int apicid = inquiry_target(KT_CURRENT, &l);
	if (apicid < 0)
		return;
	const unsigned int saved = apic_verbosity;

	const int before = ktest_log_count(l.header);
	const int spiv = ktest_log_count(l.regs[2]);
	apic_verbosity = APIC_VERBOSE;
	apic_flat.inquire_remote_apic(apicid);
	KT_EXPECT_EQ(ktest_log_count(l.header), before);

	apic_verbosity = APIC_DEBUG;
	apic_flat.inquire_remote_apic(apicid);
	apic_verbosity = saved;
	KT_EXPECT_EQ(ktest_log_count(l.header), before + 1);
	KT_EXPECT_EQ(ktest_log_count(l.regs[2]), spiv + 1);
}
