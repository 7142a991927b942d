// Processor start-up: the possible map, the boot-time preparation of the
// local APIC and IO-APICs, waking each application processor through the
// real-mode trampoline with INIT and STARTUP, the handshake with it, and
// the topology masks the scheduler reads.
#define pr_fmt(fmt) "smpboot: " fmt

#include <asm/cacheflush.h>
#include <asm/idle.h>
#include <asm/alternative.h>
#include <asm/apic.h>
#include <asm/cmdline.h>
#include <asm/desc.h>
#include <asm/espfix.h>
#include <asm/fpu/internal.h>
#include <asm/io_apic.h>
#include <asm/irq.h>
#include <asm/mpspec.h>
#include <asm/mtrr.h>
#include <asm/mwait.h>
#include <asm/numa.h>
#include <asm/processor.h>
#include <asm/realmode.h>
#include <asm/rtc.h>
#include <asm/smp.h>
#include <asm/syscall.h>
#include <asm/tlbflush.h>
#include <asm/tsc.h>
#include <asm/x86_init.h>
#include <varno/acpi.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpuidle.h>
#include <varno/delay.h>
#include <varno/timer.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/kstrtox.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/nmi.h>
#include <asm/nmi.h>
#include <varno/panic.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/string.h>

#include "../../../init/start_kernel.h"

extern "C" {
struct cpumask cpu_callout_mask;
struct cpumask cpu_callin_mask;
struct cpumask cpu_sibling_setup_mask;

// Hand-off to secondary_startup_64 (head_64.S).
extern unsigned long initial_code, initial_gs, stack_start, early_gdt_descr_base;
// Restarts processor 0 from its dead loop on the stack and at the code
// the hand-off names (head_64.S).
[[noreturn]] void start_cpu0(void);
extern unsigned int setup_max_cpus;
// Processors the firmware lists, usable or not, or "possible_cpus=" when
// larger (drivers/base/cpu.cpp).
extern unsigned int total_cpus;
}

DEFINE_PER_CPU(struct cpumask, cpu_sibling_map);
DEFINE_PER_CPU(struct cpumask, cpu_core_map);
DEFINE_PER_CPU(struct cpumask, cpu_llc_shared_map);
DEFINE_PER_CPU(int, cpu_state);

// 0 while an INIT is asserted on the processor being woken.
static int init_deasserted;
// 1 while processor 0 may restart from its dead loop: set by the NMI that
// wakes it, cleared once it runs start_secondary.
static int enable_start_cpu0;
// Processor 0's logical APIC identifier, the NMI's destination under a
// driver with logical destinations.
static u32 cpu0_logical_apicid;
// "possible_cpus=": -1 when not given.
static int setup_possible_cpus = -1;

extern "C" const struct cpumask *cpu_coregroup_mask(int cpu)
{
	return &per_cpu(cpu_llc_shared_map, cpu);
}

// ---------------------------------------------------------------- topology

static bool topology_sane(int cpu1, int cpu2, const char *name)
{
	int node1 = cpu_to_node(cpu1), node2 = cpu_to_node(cpu2);
	if (node1 == node2)
		return true;
	static bool warned;
	if (!warned) {
		warned = true;
		WARN(1, "sched: CPU #%d's %s-sibling CPU #%d is not on the same node! [node: %d != %d]. "
			"Ignoring dependency.\n",
		     cpu1, name, cpu2, node1, node2);
	}
	return false;
}

static bool match_smt(const struct cpuinfo_x86 *c, const struct cpuinfo_x86 *o, int cpu1, int cpu2)
{
	if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
		if (c->phys_proc_id == o->phys_proc_id &&
		    per_cpu(cpu_llc_id, cpu1) == per_cpu(cpu_llc_id, cpu2) &&
		    c->compute_unit_id == o->compute_unit_id)
			return topology_sane(cpu1, cpu2, "smt");
	} else if (c->phys_proc_id == o->phys_proc_id && c->cpu_core_id == o->cpu_core_id) {
		return topology_sane(cpu1, cpu2, "smt");
	}
	return false;
}

static bool match_llc(int cpu1, int cpu2)
{
	if (per_cpu(cpu_llc_id, cpu1) != BAD_APICID &&
	    per_cpu(cpu_llc_id, cpu1) == per_cpu(cpu_llc_id, cpu2))
		return topology_sane(cpu1, cpu2, "llc");
	return false;
}

static bool match_mc(const struct cpuinfo_x86 *c, const struct cpuinfo_x86 *o, int cpu1, int cpu2)
{
	if (c->phys_proc_id == o->phys_proc_id) {
		if (cpu_has(c, X86_FEATURE_AMD_DCM))
			return true;
		return topology_sane(cpu1, cpu2, "mc");
	}
	return false;
}

static void link_mask(struct cpumask *(*mask)(int), int a, int b)
{
	cpumask_set_cpu(static_cast<unsigned>(a), mask(b));
	cpumask_set_cpu(static_cast<unsigned>(b), mask(a));
}

static struct cpumask *sibling_mask(int cpu) { return &per_cpu(cpu_sibling_map, cpu); }
static struct cpumask *core_mask(int cpu) { return &per_cpu(cpu_core_map, cpu); }
static struct cpumask *llc_mask(int cpu) { return &per_cpu(cpu_llc_shared_map, cpu); }

// The topology as the rest of the kernel asks for it: a processor's
// hyper-thread siblings and the processors of its package, as start-up
// recorded them.
extern "C" const struct cpumask *topology_thread_cpumask(int cpu)
{
	return sibling_mask(cpu);
}

extern "C" const struct cpumask *topology_core_cpumask(int cpu)
{
	return core_mask(cpu);
}

extern "C" void set_cpu_sibling_map(int cpu)
{
	const bool has_smt = smp_num_siblings > 1;
	const bool has_mp = has_smt || boot_cpu_data.x86_max_cores > 1;
	struct cpuinfo_x86 *c = &cpu_data(cpu);

	cpumask_set_cpu(static_cast<unsigned>(cpu), &cpu_sibling_setup_mask);
	if (!has_mp) {
		cpumask_set_cpu(static_cast<unsigned>(cpu), sibling_mask(cpu));
		cpumask_set_cpu(static_cast<unsigned>(cpu), llc_mask(cpu));
		cpumask_set_cpu(static_cast<unsigned>(cpu), core_mask(cpu));
		c->booted_cores = 1;
		return;
	}

	unsigned int i;
	for_each_cpu(i, &cpu_sibling_setup_mask) {
		int o_cpu = static_cast<int>(i);
		struct cpuinfo_x86 *o = &cpu_data(o_cpu);
		if (o_cpu == cpu || (has_smt && match_smt(c, o, cpu, o_cpu)))
			link_mask(sibling_mask, cpu, o_cpu);
		if (o_cpu == cpu || match_llc(cpu, o_cpu))
			link_mask(llc_mask, cpu, o_cpu);
	}
	// The second pass relies on every sibling link of the first.
	for_each_cpu(i, &cpu_sibling_setup_mask) {
		int o_cpu = static_cast<int>(i);
		struct cpuinfo_x86 *o = &cpu_data(o_cpu);
		if (o_cpu != cpu && !match_mc(c, o, cpu, o_cpu))
			continue;
		link_mask(core_mask, cpu, o_cpu);
		if (cpumask_weight(sibling_mask(cpu)) == 1) {
			// This processor brings up a new core.
			if (cpumask_first(sibling_mask(o_cpu)) == i)
				c->booted_cores++;
			if (o_cpu != cpu)
				o->booted_cores++;
		} else if (o_cpu != cpu && !c->booted_cores) {
			c->booted_cores = o->booted_cores;
		}
	}
}

// ---------------------------------------------------------------- possible map

static int __init _setup_possible_cpus(char *str)
{
	get_option(&str, &setup_possible_cpus);
	return 0;
}
early_param("possible_cpus", _setup_possible_cpus);

extern "C" void __init prefill_possible_map(void)
{
	// A machine whose tables list no processor still has this one.
	if (!num_processors)
		num_processors = 1;

	const unsigned int limit = setup_max_cpus ? setup_max_cpus : 1;
	int possible;
	if (setup_possible_cpus < 0) {
		possible = static_cast<int>(num_processors);
		if (setup_max_cpus)
			possible += static_cast<int>(disabled_cpus);
	} else {
		possible = setup_possible_cpus;
	}
	total_cpus = static_cast<unsigned int>(max(possible, static_cast<int>(num_processors + disabled_cpus)));

	if (possible > nr_cpu_ids) {
		pr_warn("%d Processors exceeds NR_CPUS limit of %d\n", possible, nr_cpu_ids);
		possible = nr_cpu_ids;
	}
	if (!setup_max_cpus && possible > static_cast<int>(limit)) {
		pr_warn("%d Processors exceeds max_cpus limit of %u\n", possible, setup_max_cpus);
		possible = static_cast<int>(limit);
	}
	// "possible_cpus=0" would leave no processor at all, not even this one.
	if (possible < 1)
		possible = 1;

	pr_info("Allowing %d CPUs, %d hotplug CPUs\n", possible,
		max(possible - static_cast<int>(num_processors), 0));

	for (int i = 0; i < NR_CPUS; i++)
		set_cpu_possible(static_cast<unsigned>(i), i < possible);
	nr_cpu_ids = possible;
}

// ---------------------------------------------------------------- boot processor

static void __init smp_store_boot_cpu_info(void)
{
	struct cpuinfo_x86 *c = &cpu_data(0);
	*c = boot_cpu_data;
	c->cpu_index = 0;
	c->loops_per_jiffy = loops_per_jiffy;
}

extern "C" void smp_store_cpu_info(int cpu)
{
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	*c = boot_cpu_data;
	c->cpu_index = static_cast<u16>(cpu);
	identify_secondary_cpu(c);
}

extern "C" void __init native_smp_prepare_boot_cpu(void)
{
	int me = smp_processor_id();
	switch_to_new_gdt(me);
	cpumask_set_cpu(static_cast<unsigned>(me), &cpu_callout_mask);
	per_cpu(cpu_state, me) = CPU_STATE_ONLINE;
}

static void __init disable_smp(void)
{
	init_cpu_present(cpumask_of(0));
	init_cpu_possible(cpumask_of(0));
	// No interrupt goes through an IO-APIC: the legacy ones stay with
	// the 8259.
	io_apic_irqs = 0;
	memset(phys_cpu_present_map, 0, sizeof(phys_cpu_present_map));
	if (smp_found_config)
		__set_bit(boot_cpu_physical_apicid, phys_cpu_present_map);
	else
		__set_bit(0, phys_cpu_present_map);
	cpumask_set_cpu(0, sibling_mask(0));
	cpumask_set_cpu(0, core_mask(0));
}

enum class SanityResult { SMP, DISABLED };

static SanityResult __init smp_sanity_check(unsigned int max_cpus)
{
	if (!test_bit(static_cast<int>(read_apic_id()), phys_cpu_present_map)) {
		pr_warn("weird, boot CPU (#%d) not listed by the BIOS\n", read_apic_id());
		__set_bit(read_apic_id(), phys_cpu_present_map);
	}
	if (!smp_found_config && !acpi_lapic) {
		pr_notice("SMP motherboard not detected\n");
		disable_smp();
		if (APIC_init_uniprocessor())
			pr_notice("Local APIC not detected. Using dummy APIC emulation.\n");
		return SanityResult::DISABLED;
	}
	if (!apic->check_phys_apicid_present(static_cast<int>(boot_cpu_physical_apicid))) {
		pr_notice("weird, boot CPU (#%d) not listed by the BIOS\n", boot_cpu_physical_apicid);
		__set_bit(read_apic_id(), phys_cpu_present_map);
	}
	if (!boot_cpu_has(X86_FEATURE_APIC)) {
		if (!disable_apic) {
			pr_err("BIOS bug, local APIC #%d not detected!...\n", boot_cpu_physical_apicid);
			pr_err("... forcing use of dummy APIC emulation (tell your hw vendor)\n");
		}
		nr_ioapics = 0;
		disable_ioapic_support();
		return SanityResult::DISABLED;
	}
	verify_local_APIC();
	if (!max_cpus) {
		pr_info("SMP mode deactivated\n");
		nr_ioapics = 0;
		connect_bsp_APIC();
		setup_local_APIC();
		bsp_end_local_APIC_setup();
		return SanityResult::DISABLED;
	}
	return SanityResult::SMP;
}

extern "C" void __init native_smp_prepare_cpus(unsigned int max_cpus)
{
	unsigned int i;
	for_each_possible_cpu(i)
		cpu_data(static_cast<int>(i)).cpu_index = static_cast<u16>(nr_cpu_ids);
	smp_store_boot_cpu_info();
	cpumask_copy(&cpu_callin_mask, cpumask_of(0));
	__sync_synchronize();
	current_thread_info()->cpu = 0;

	for_each_possible_cpu(i) {
		cpumask_clear(sibling_mask(static_cast<int>(i)));
		cpumask_clear(core_mask(static_cast<int>(i)));
		cpumask_clear(llc_mask(static_cast<int>(i)));
	}
	set_cpu_sibling_map(0);

	if (smp_sanity_check(max_cpus) == SanityResult::DISABLED) {
		pr_info("SMP disabled\n");
		disable_smp();
		return;
	}

	default_setup_apic_routing();
	if (read_apic_id() != boot_cpu_physical_apicid)
		panic("Boot APIC ID in local APIC unexpected (%d vs %d)", read_apic_id(),
		      boot_cpu_physical_apicid);
	connect_bsp_APIC();
	setup_local_APIC();
	cpu0_logical_apicid = x2apic_mode ? apic_read(APIC_LDR) : apic_read(APIC_LDR) >> 24;
	if (!skip_ioapic_setup && nr_ioapics)
		enable_IO_APIC();
	bsp_end_local_APIC_setup();
	if (apic->setup_portio_remap)
		apic->setup_portio_remap();
	if (!skip_ioapic_setup && nr_ioapics)
		setup_IO_APIC();
	else
		nr_ioapics = 0;

	pr_info("CPU%d: ", 0);
	print_cpu_info(&cpu_data(0));
	if (x86_init.timers.setup_percpu_clockev)
		x86_init.timers.setup_percpu_clockev();
	// The processors brought up next copy the MTRRs once, all together.
	set_mtrr_aps_delayed_init();
}

extern "C" void __init smp_prepare_cpus(unsigned int max_cpus)
{
	smp_ops.smp_prepare_cpus(max_cpus);
}

extern "C" void __init smp_prepare_boot_cpu(void)
{
	smp_ops.smp_prepare_boot_cpu();
}

// ---------------------------------------------------------------- the new processor

// Runs on the new processor: waits for its release, sets itself up and
// calls in.
static void smp_callin()
{
	int cpu = smp_processor_id();
	if (apic->wait_for_init_deassert && cpu) {
		while (!__atomic_load_n(&init_deasserted, __ATOMIC_ACQUIRE))
			cpu_relax();
	}
	unsigned int phys_id = read_apic_id();
	if (cpumask_test_cpu(static_cast<unsigned>(cpu), &cpu_callin_mask))
		panic("%s: phys CPU#%d, CPU#%d already present??\n", "smp_callin", phys_id, cpu);
	pr_debug("CPU#%d (phys ID: %d) waiting for CALLOUT\n", cpu, phys_id);

	// Interrupts are off and the tick does not run here yet: the boot
	// side's jiffies are read as they move.
	unsigned long timeout = jiffies + 2 * HZ;
	while (!cpumask_test_cpu(static_cast<unsigned>(cpu), &cpu_callout_mask)) {
		if (time_after(jiffies, timeout))
			panic("%s: CPU%d started up but did not get a callout!\n", "smp_callin", cpu);
		cpu_relax();
	}

	pr_debug("CALLIN, before setup_local_APIC()\n");
	if (apic->smp_callin_clear_local_apic)
		apic->smp_callin_clear_local_apic();
	setup_local_APIC();
	end_local_APIC_setup();
	setup_vector_irq(cpu);

	smp_store_cpu_info(cpu);
	calibrate_delay();
	cpu_data(cpu).loops_per_jiffy = loops_per_jiffy;
	pr_debug("Stack at about %p\n", &cpu);

	set_cpu_sibling_map(cpu);
	__sync_synchronize();
	notify_cpu_starting(static_cast<unsigned>(cpu));
	cpumask_set_cpu(static_cast<unsigned>(cpu), &cpu_callin_mask);
}

extern "C" void start_secondary(void *)
{
	cpu_init();
	x86_cpuinit.early_percpu_clock_init();
	preempt_disable();
	smp_callin();

	__atomic_store_n(&enable_start_cpu0, 0, __ATOMIC_RELAXED);
	check_tsc_sync_target();
	init_espfix_ap();

	{
		// The vector assignment sees this processor online or not at all.
		VectorLockGuard vectors;
		set_cpu_online(static_cast<unsigned>(smp_processor_id()), true);
	}
	per_cpu(cpu_state, smp_processor_id()) = CPU_STATE_ONLINE;
	x86_platform.nmi_init();
	local_irq_enable();

	x86_cpuinit.setup_percpu_clockev();
	__sync_synchronize();
	cpu_startup_entry(CPUHP_ONLINE);
}

// ---------------------------------------------------------------- waking a processor

static void smpboot_setup_warm_reset_vector(unsigned long start_eip)
{
	{
		SpinLockIrqSaveGuard guard(rtc_lock);
		rtc_cmos_write(0xa, 0xf);
	}
	__flush_tlb();
	pr_debug("1.\n");
	*static_cast<volatile u16 *>(__va(apic->trampoline_phys_high)) = static_cast<u16>(start_eip >> 4);
	pr_debug("2.\n");
	*static_cast<volatile u16 *>(__va(apic->trampoline_phys_low)) = static_cast<u16>(start_eip & 0xf);
	pr_debug("3.\n");
}

static void smpboot_restore_warm_reset_vector()
{
	__flush_tlb();
	{
		SpinLockIrqSaveGuard guard(rtc_lock);
		rtc_cmos_write(0, 0xf);
	}
	*static_cast<volatile u32 *>(__va(apic->trampoline_phys_low)) = 0;
}

static void clear_esr(int maxlvt)
{
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
}

static int wakeup_secondary_cpu_via_init(int phys_apicid, unsigned long start_eip)
{
	int maxlvt = lapic_get_maxlvt();
	clear_esr(maxlvt);
	apic_read(APIC_ESR);

	pr_debug("Asserting INIT\n");
	apic->icr_write(APIC_INT_LEVELTRIG | APIC_INT_ASSERT | APIC_DM_INIT, static_cast<u32>(phys_apicid));
	pr_debug("Waiting for send to finish...\n");
	u32 send_status = apic->safe_wait_icr_idle();
	mdelay(10);

	pr_debug("Deasserting INIT\n");
	apic->icr_write(APIC_INT_LEVELTRIG | APIC_DM_INIT, static_cast<u32>(phys_apicid));
	pr_debug("Waiting for send to finish...\n");
	send_status = apic->safe_wait_icr_idle();
	__sync_synchronize();
	__atomic_store_n(&init_deasserted, 1, __ATOMIC_RELEASE);

	// A hypervisor that starts processors its own way learns where this
	// one is to begin.
	pv_apic_ops.startup_ipi_hook(phys_apicid, reinterpret_cast<unsigned long>(start_secondary), stack_start);

	const int num_starts = 2;
	pr_debug("#startup loops: %d\n", num_starts);
	u32 accept_status = 0;
	for (int j = 1; j <= num_starts; j++) {
		pr_debug("Sending STARTUP #%d\n", j);
		clear_esr(maxlvt);
		apic_read(APIC_ESR);
		pr_debug("After apic_write\n");
		apic->icr_write(APIC_DM_STARTUP | static_cast<u32>(start_eip >> 12), static_cast<u32>(phys_apicid));
		udelay(300);
		pr_debug("Startup point 1\n");
		pr_debug("Waiting for send to finish...\n");
		send_status = apic->safe_wait_icr_idle();
		udelay(200);
		clear_esr(maxlvt);
		accept_status = apic_read(APIC_ESR) & 0xEF;
		if (send_status || accept_status)
			break;
	}
	pr_debug("After Startup\n");
	if (send_status)
		pr_err("APIC never delivered???\n");
	if (accept_status)
		pr_err("APIC delivery error (%x)\n", accept_status);
	return static_cast<int>(send_status | accept_status);
}

extern "C" int wakeup_secondary_cpu_via_nmi(int apicid, unsigned long)
{
	int maxlvt = lapic_get_maxlvt();
	apic->icr_write(APIC_DM_NMI | apic->dest_logical, static_cast<u32>(apicid));
	pr_debug("Waiting for send to finish...\n");
	u32 send_status = apic->safe_wait_icr_idle();
	udelay(200);
	clear_esr(maxlvt);
	u32 accept_status = apic_read(APIC_ESR) & 0xEF;
	pr_debug("NMI sent\n");
	if (send_status)
		pr_err("APIC never delivered???\n");
	if (accept_status)
		pr_err("APIC delivery error (%x)\n", accept_status);
	return static_cast<int>(send_status | accept_status);
}

// The remote read: the ICR asks another APIC for one of its registers
// (the register offset / 16 in the vector field), and reports in bits
// 17..16 whether the answer has come to the remote read register.
static constexpr u32 APIC_DM_REMRD = 0x00300u;
static constexpr u32 APIC_ICR_RR_MASK = 0x30000u;
static constexpr u32 APIC_ICR_RR_INPROG = 0x10000u;
static constexpr u32 APIC_ICR_RR_VALID = 0x20000u;

// A diagnostic for a processor that did not answer its wake-up: what its
// APIC says of itself, one line a register. It only reads, so it is safe
// against a processor in any state; an APIC that does not answer leaves
// "failed" on the line after about 100 ms rather than holding the caller.
extern "C" void __inquire_remote_apic(int apicid)
{
	// The status of a remote read is in the ICR of the APIC that sent it:
	// the command and the polling stay on one processor.
	PreemptDisableGuard one_cpu;
	static constexpr struct {
		u32 reg;
		const char *name;
	} regs[] = {
		{APIC_ID, "ID"},
		{APIC_LVR, "VERSION"},
		{APIC_SPIV, "SPIV"},
	};

	pr_info("Inquiring remote APIC 0x%x...\n", apicid);
	for (const auto &r : regs) {
		pr_info("... APIC 0x%x %s: ", apicid, r.name);
		// The read is still sent: the line says why it may not answer.
		if (apic->safe_wait_icr_idle())
			pr_cont("a previous APIC delivery may have failed\n");

		apic->icr_write(APIC_DM_REMRD | (r.reg >> 4), static_cast<u32>(apicid));
		u32 status;
		int timeout = 0;
		do {
			udelay(100);
			status = apic_read(APIC_ICR) & APIC_ICR_RR_MASK;
		} while (status == APIC_ICR_RR_INPROG && timeout++ < 1000);

		if (status == APIC_ICR_RR_VALID)
			pr_cont("%08x\n", apic_read(APIC_RRR));
		else
			pr_cont("failed\n");
	}
}

// Claims the NMI that wakes processor 0 from its dead loop; any other NMI
// is left to the other handlers.
static int wakeup_cpu0_nmi(unsigned int, struct pt_regs *)
{
	const int cpu = smp_processor_id();
	if (cpu == 0 && !cpu_online(cpu) && __atomic_load_n(&enable_start_cpu0, __ATOMIC_RELAXED))
		return 1; // handled
	return 0;
}

static constinit struct nmiaction wake_cpu0_action;

static int cpu0_wake_id(int apicid)
{
	return apic->dest_logical == static_cast<int>(APIC_DEST_LOGICAL) ? static_cast<int>(cpu0_logical_apicid)
									    : apicid;
}

// Processor 0 does not go through INIT: it waits, halted, in its dead
// loop, and an NMI sends it on to start_cpu0.
static int wakeup_cpu_via_init_nmi(int cpu, unsigned long start_ip, int apicid, bool *nmi_registered)
{
	if (cpu != 0)
		return wakeup_secondary_cpu_via_init(apicid, start_ip);
	wake_cpu0_action.handler = wakeup_cpu0_nmi;
	wake_cpu0_action.flags = 0;
	wake_cpu0_action.name = "wake_cpu0";
	int err = __register_nmi_handler(NMI_LOCAL, &wake_cpu0_action);
	if (err)
		return err;
	*nmi_registered = true;
	__atomic_store_n(&enable_start_cpu0, 1, __ATOMIC_RELEASE);
	return wakeup_secondary_cpu_via_nmi(cpu0_wake_id(apicid), start_ip);
}

// "x86: Booting SMP configuration:" and one "#N" per processor while
// booting; a line per processor afterwards.
static void announce_cpu(int cpu, int apicid)
{
	static int current_node = -1;
	static int width, node_width;
	int node = early_cpu_to_node(cpu);
	if (!width)
		width = num_digits(static_cast<int>(num_possible_cpus())) + 1;
	if (!node_width)
		node_width = num_digits(nr_node_ids) + 1;
	if (cpu == 1)
		printk(KERN_INFO "x86: Booting SMP configuration:\n");
	if (system_state == SYSTEM_BOOTING) {
		if (node != current_node) {
			if (current_node > -1)
				pr_cont("\n");
			current_node = node;
			printk(KERN_INFO ".... node %*s#%d, CPUs:  ", node_width - num_digits(node), " ",
			       node);
		}
		if (cpu == 1)
			pr_cont("%*s", width + 1, " ");
		pr_cont("%*s#%d", width - num_digits(cpu), " ", cpu);
	} else {
		pr_info("Booting Node %d Processor %d APIC 0x%x\n", node, cpu, apicid);
	}
}

static int do_boot_cpu(int apicid, int cpu, struct task_struct *idle)
{
	const unsigned long start_ip = real_mode_header->trampoline_start;
	auto *status = static_cast<volatile u32 *>(__va(real_mode_header->trampoline_status));
	// Locked instructions are locked again before another processor can
	// run them.
	alternatives_enable_smp();

	// The idle task's first switch-in starts from the top of its stack.
	idle->thread.sp = reinterpret_cast<unsigned long>(task_pt_regs(idle));
	clear_ti_thread_flag(task_thread_info(idle), TIF_FORK);
	early_gdt_descr_base = reinterpret_cast<unsigned long>(get_cpu_gdt_table(cpu));
	initial_code = reinterpret_cast<unsigned long>(start_secondary);
	initial_gs = per_cpu_offset(cpu);
	stack_start = idle->thread.sp;
	per_cpu(current_task, cpu) = idle;
	per_cpu(kernel_stack, cpu) = reinterpret_cast<unsigned long>(idle->stack) + THREAD_SIZE - 40;

	announce_cpu(cpu, apicid);

	__atomic_store_n(&init_deasserted, 0, __ATOMIC_RELAXED);
	pr_debug("Setting warm reset code and vector.\n");
	smpboot_setup_warm_reset_vector(start_ip);
	if (APIC_INTEGRATED(apic_version[boot_cpu_physical_apicid])) {
		apic_write(APIC_ESR, 0);
		apic_read(APIC_ESR);
	}

	int boot_error;
	bool cpu0_nmi_registered = false;
	if (apic->wakeup_secondary_cpu)
		boot_error = apic->wakeup_secondary_cpu(apicid, start_ip);
	else
		boot_error = wakeup_cpu_via_init_nmi(cpu, start_ip, apicid, &cpu0_nmi_registered);

	if (!boot_error) {
		pr_debug("Before Callout %d\n", cpu);
		cpumask_set_cpu(static_cast<unsigned>(cpu), &cpu_callout_mask);
		pr_debug("After Callout %d\n", cpu);
		// About 5 s in all, giving the processor to others meanwhile.
		boot_error = 1;
		for (int timeout = 0; timeout < 50000; timeout++) {
			if (cpumask_test_cpu(static_cast<unsigned>(cpu), &cpu_callin_mask)) {
				boot_error = 0;
				break;
			}
			udelay(100);
			schedule();
			// An NMI that reaches processor 0 between its check of
			// enable_start_cpu0 and its HLT is spent before the halt,
			// which then never ends: wake it again every 100 ms until
			// it has left the dead loop (start-up clears the flag).
			if (cpu0_nmi_registered && timeout % 1000 == 999 &&
			    __atomic_load_n(&enable_start_cpu0, __ATOMIC_ACQUIRE))
				wakeup_secondary_cpu_via_nmi(cpu0_wake_id(apicid), start_ip);
		}
		if (!boot_error) {
			print_cpu_msr(&cpu_data(cpu));
			pr_debug("CPU%d: has booted.\n", cpu);
		} else if (*status == TRAMPOLINE_STATUS_STARTED) {
			pr_err("CPU%d: Stuck ??\n", cpu);
		} else {
			pr_err("CPU%d: Not responding\n", cpu);
		}
		if (boot_error && apic->inquire_remote_apic)
			apic->inquire_remote_apic(apicid);
	}

	if (boot_error) {
		// It may have joined its node before it stopped answering.
		numa_remove_cpu(cpu);
		cpumask_clear_cpu(static_cast<unsigned>(cpu), &cpu_callout_mask);
		cpumask_clear_cpu(static_cast<unsigned>(cpu), &cpu_initialized_mask);
	}
	*status = 0;
	smpboot_restore_warm_reset_vector();
	if (cpu0_nmi_registered)
		unregister_nmi_handler(NMI_LOCAL, "wake_cpu0");
	return boot_error;
}

extern "C" int native_cpu_up(unsigned int cpu, struct task_struct *tidle)
{
	int apicid = apic->cpu_present_to_apicid(static_cast<int>(cpu));
	WARN_ON(irqs_disabled());
	pr_debug("++++++++++++++++++++=_---CPU UP  %u\n", cpu);

	if (apicid == BAD_APICID || !test_bit(apicid, phys_cpu_present_map) ||
	    !apic->apic_id_valid(apicid)) {
		pr_err("%s: bad cpu %d\n", "native_cpu_up", cpu);
		return -EINVAL;
	}
	if (cpumask_test_cpu(cpu, &cpu_callin_mask)) {
		pr_debug("do_boot_cpu %d Already started\n", cpu);
		return -ENOSYS;
	}

	mtrr_save_state();
	per_cpu(cpu_state, cpu) = CPU_STATE_UP_PREPARE;
	// INIT left nothing of any task's state in the new processor's FPU
	// registers: a task that last ran there must not skip its restore.
	per_cpu(fpu_owner_task, cpu) = nullptr;
	int err = do_boot_cpu(apicid, static_cast<int>(cpu), tidle);
	if (err) {
		pr_err("do_boot_cpu failed(%d) to wakeup CPU#%u\n", err, cpu);
		return -EIO;
	}

	{
		IrqSaveGuard irqs_off;
		check_tsc_sync_source(static_cast<int>(cpu));
	}
	while (!cpu_online(static_cast<int>(cpu))) {
		cpu_relax();
		touch_nmi_watchdog();
	}
	return 0;
}

extern "C" int __cpu_up(unsigned int cpu, struct task_struct *tidle)
{
	return smp_ops.cpu_up(cpu, tidle);
}

// ---------------------------------------------------------------- after start-up

static void impress_friends()
{
	unsigned long bogosum = 0;
	pr_debug("Before bogomips\n");
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (cpumask_test_cpu(cpu, &cpu_callout_mask))
			bogosum += cpu_data(static_cast<int>(cpu)).loops_per_jiffy;
	}
	pr_info("Total of %d processors activated (%lu.%02lu BogoMIPS)\n", num_online_cpus(),
		bogosum / (500000 / HZ), (bogosum / (5000 / HZ)) % 100);
	pr_debug("Before bogocount - setting activated=1\n");
}

extern "C" void native_smp_cpus_done(unsigned int)
{
	pr_debug("Boot done\n");
	impress_friends();
	setup_ioapic_dest();
	mtrr_aps_init();
}

extern "C" void smp_announce(void)
{
	int nodes = num_online_nodes();
	printk(KERN_INFO "x86: Booted up %d node%s, %d CPUs\n", nodes, nodes > 1 ? "s" : "",
	       num_online_cpus());
}

extern "C" void arch_disable_smp_support(void)
{
	disable_ioapic_support();
}

// ---------------------------------------------------------------- taking down

// The dying processor leaves the sibling maps of the others.
static void remove_siblinginfo(int cpu)
{
	unsigned int sibling;
	for_each_cpu(sibling, core_mask(cpu)) {
		cpumask_clear_cpu(cpu, core_mask(static_cast<int>(sibling)));
		// The last thread of a core takes the core with it.
		if (cpumask_weight(sibling_mask(cpu)) == 1 && cpu_data(static_cast<int>(sibling)).booted_cores)
			cpu_data(static_cast<int>(sibling)).booted_cores--;
	}
	for_each_cpu(sibling, sibling_mask(cpu))
		cpumask_clear_cpu(cpu, sibling_mask(static_cast<int>(sibling)));
	for_each_cpu(sibling, llc_mask(cpu))
		cpumask_clear_cpu(cpu, llc_mask(static_cast<int>(sibling)));
	cpumask_clear(llc_mask(cpu));
	cpumask_clear(sibling_mask(cpu));
	cpumask_clear(core_mask(cpu));
	cpu_data(cpu).booted_cores = 0;
	cpu_data(cpu).phys_proc_id = 0;
	cpu_data(cpu).cpu_core_id = 0;
	cpumask_clear_cpu(cpu, &cpu_sibling_setup_mask);
}

// The processor is no longer online, started or set up, nor on its node.
extern "C" void remove_cpu_from_maps(int cpu)
{
	set_cpu_online(static_cast<unsigned>(cpu), false);
	cpumask_clear_cpu(cpu, &cpu_callout_mask);
	cpumask_clear_cpu(cpu, &cpu_callin_mask);
	cpumask_clear_cpu(cpu, &cpu_initialized_mask);
	numa_remove_cpu(cpu);
}

// What every way of taking a processor down does on it, the native one
// and a hypervisor's alike.
extern "C" void cpu_disable_common(void)
{
	const int cpu = smp_processor_id();
	remove_siblinginfo(cpu);
	amd_e400_remove_cpu(cpu);
	{
		// The vector assignment sees this processor offline or online,
		// never half removed.
		VectorLockGuard vectors;
		remove_cpu_from_maps(cpu);
	}
	fixup_irqs();
}

// On the dying processor, in stop_machine with interrupts off: it leaves
// the maps, and its interrupts move to the processors that remain, which
// must have room for their vectors.
extern "C" int native_cpu_disable(void)
{
	if (int ret = check_irq_vectors_for_cpu_disable())
		return ret;
	clear_local_APIC();
	cpu_disable_common();
	return 0;
}

// Waits for the processor to say it is dead, from its idle task.
extern "C" void native_cpu_die(unsigned int cpu)
{
	for (int i = 0; i < 10; i++) {
		if (__atomic_load_n(&per_cpu(cpu_state, cpu), __ATOMIC_ACQUIRE) == CPU_STATE_DEAD) {
			if (system_state == SYSTEM_RUNNING)
				pr_info("CPU %u is now offline\n", cpu);
			return;
		}
		msleep(100);
	}
	pr_err("CPU %u didn't die...\n", cpu);
}

// What every dead loop starts with, the native one and a hypervisor's
// alike: the processor gives up the address space it borrowed, and says
// it is dead with interrupts off for good.
extern "C" void play_dead_common(void)
{
	idle_task_exit();
	// The kernel's tables alone remain, and no flush needs to reach it.
	this_cpu_write(cpu_tlbstate.state, TLBSTATE_OK);
	this_cpu_write(cpu_tlbstate.active_mm, &init_mm);
	// Off for good, by hand (no guard: the dead loop never gives them
	// back), before the waker can see the state.
	local_irq_disable();
	__sync_synchronize();
	__atomic_store_n(this_cpu_ptr(&cpu_state), CPU_STATE_DEAD, __ATOMIC_RELEASE);
}

// Halts until an INIT restarts the processor through the trampoline or,
// for processor 0, an NMI wakes it to restart through start_cpu0.
[[noreturn]] static void hlt_play_dead()
{
	// Nothing this processor holds in its caches may be lost with it.
	if (boot_cpu_data.x86 >= 4)
		wbinvd();
	// Processor 0 looks before each halt too: the wake-up NMI may come as
	// soon as the state above is seen, before the first HLT. One that
	// still slips in between the look and the HLT is sent again by the
	// waking side.
	for (;;) {
		if (smp_processor_id() == 0 && __atomic_load_n(&enable_start_cpu0, __ATOMIC_ACQUIRE))
			start_cpu0();
		native_halt();
	}
}

// The deepest sleep the processor lists (CPUID leaf 5) as an MWAIT hint:
// the C-state field holds the state less one (C0 is not listed), the
// sub-state field the number of sub-states less one. Without the
// extensions, or with no state listed, the hint is 0 (C1).
constexpr u32 mwait_play_dead_hint(u32 ecx, u32 edx)
{
	constexpr u32 extensions_supported = 1u << 0;
	if (!(ecx & extensions_supported))
		return 0;
	u32 highest_cstate = 0, highest_subcstate = 0;
	edx >>= 4; // C0
	for (u32 i = 0; i < 7 && edx; i++, edx >>= 4) {
		if (edx & 0xf) {
			highest_cstate = i;
			highest_subcstate = edx & 0xf;
		}
	}
	if (!highest_subcstate)
		return 0;
	return (highest_cstate << 4) | (highest_subcstate - 1);
}
static_assert(mwait_play_dead_hint(0, 0x1120) == 0);
static_assert(mwait_play_dead_hint(1, 0) == 0);
static_assert(mwait_play_dead_hint(1, 0x20) == 0x01);
static_assert(mwait_play_dead_hint(1, 0x1120) == 0x20);
static_assert(mwait_play_dead_hint(1, 0x30001120) == 0x62);

static bool mwait_play_dead_usable()
{
	const struct cpuinfo_x86 *c = &cpu_data(smp_processor_id());
	return cpu_has(c, X86_FEATURE_MWAIT) && cpu_has(c, X86_FEATURE_CLFLUSH) && c->cpuid_level >= 5;
}

// Sleeps in the deepest state the processor offers, watching its own
// thread flags, until an INIT restarts it or, for processor 0, the wake-up
// NMI sends it on to start_cpu0 (looked at before each sleep, as in the
// HLT loop).
[[noreturn]] static void mwait_play_dead()
{
	u32 eax, ebx, ecx, edx;
	cpuid(5, &eax, &ebx, &ecx, &edx);
	const u32 hint = mwait_play_dead_hint(ecx, edx);
	wbinvd();
	void *mwait_ptr = &current_thread_info()->flags;
	for (;;) {
		if (smp_processor_id() == 0 && __atomic_load_n(&enable_start_cpu0, __ATOMIC_ACQUIRE))
			start_cpu0();
		// Some processors miss a write to a monitored line that is still
		// in their own cache: it is flushed before each arming.
		clflush_fence();
		clflush_line(mwait_ptr);
		clflush_fence();
		monitor_line(mwait_ptr);
		__sync_synchronize();
		mwait_with(hint, 0);
	}
}

extern "C" void native_play_dead(void)
{
	play_dead_common();
	if (mwait_play_dead_usable())
		mwait_play_dead();
	// The idle driver's own dead state, where its table has one; it
	// returns only when none can take the processor.
	cpuidle_play_dead();
	hlt_play_dead();
}

extern "C" int __cpu_disable(void)
{
	return smp_ops.cpu_disable();
}

extern "C" void __cpu_die(unsigned int cpu)
{
	smp_ops.cpu_die(cpu);
}

// Around bringing processors back after system sleep.
extern "C" void arch_enable_nonboot_cpus_begin(void)
{
	set_mtrr_aps_delayed_init();
}

extern "C" void arch_enable_nonboot_cpus_end(void)
{
	mtrr_aps_init();
}

constinit struct smp_ops smp_ops = {
	native_smp_prepare_boot_cpu,
	native_smp_prepare_cpus,
	native_smp_cpus_done,
	native_stop_other_cpus,
	native_smp_send_reschedule,
	native_cpu_up,
	native_cpu_disable,
	native_cpu_die,
	native_play_dead,
	native_send_call_func_ipi,
	native_send_call_func_single_ipi,
};
