// The local APIC: mapping its register page, registering the processors
// the firmware reports, per-processor set-up, the spurious and error
// interrupts, and tear-down. Register access goes through the driver
// table (apic); this machine runs the APIC in xAPIC mode.
#include <asm/trace/irq_vectors.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/fixmap.h>
#include <asm/hypervisor.h>
#include <asm/perf_event.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/irqflags.h>
#include <asm/irq.h>
#include <asm/irq_remapping.h>
#include <asm/hardirq.h>
#include <asm/mpspec.h>
#include <asm/pmu_sim.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/tsc.h>
#include <asm/x86_init.h>
#include <varno/ftrace.h>
#include <varno/acpi.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/dmi.h>
#include <varno/errno.h>
#include <varno/hardirq.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/percpu.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscore_ops.h>

DEFINE_EARLY_PER_CPU_READ_MOSTLY(u16, x86_cpu_to_apicid, BAD_APICID);
DEFINE_EARLY_PER_CPU_READ_MOSTLY(u16, x86_bios_cpu_apicid, BAD_APICID);

// Set by the "nox2apic" option.
static bool nox2apic;

extern "C" {
unsigned long mp_lapic_addr = APIC_DEFAULT_PHYS_BASE;
unsigned long apic_phys;
unsigned int boot_cpu_physical_apicid = -1U;
int apic_version[MAX_LOCAL_APIC];
unsigned long phys_cpu_present_map[MAX_LOCAL_APIC / 64];
unsigned int max_physical_apicid;
unsigned int num_processors;
unsigned int disabled_cpus;
unsigned int disabled_cpu_apicid = BAD_APICID;
int x2apic_mode;
int x2apic_preenabled;
// Physical x2APIC routing forced: set when x2APIC would run without
// interrupt remapping.
int x2apic_phys;
int x2apic_disabled;
int disable_apic;
int pic_mode;
unsigned int apic_verbosity;
int local_apic_timer_c2_ok;
atomic_t irq_err_count;
}

extern "C" {
// How many processors print_ICs dumps the local APIC of ("show_lapic=").
int show_lapic = 1;
}

// The registers a sleep loses, saved by lapic_suspend for lapic_resume.
// Only the processor that suspends touches them, with interrupts off.
static struct {
	int active; // set at the end of the first set-up and never cleared
	u32 apic_id;
	u32 apic_taskpri;
	u32 apic_ldr;
	u32 apic_dfr;
	u32 apic_spiv;
	u32 apic_lvtt;
	u32 apic_lvtpc;
	u32 apic_lvt0;
	u32 apic_lvt1;
	u32 apic_lvterr;
	u32 apic_tmict;
	u32 apic_tdcr;
	u32 apic_thmr;
} apic_pm_state;

static const char *const error_interrupt_reason[8] = {
	"Send CS error",	"Receive CS error",    "Send accept error",	  "Receive accept error",
	"Redirectable IPI", "Send illegal vector", "Received illegal vector", "Illegal register address",
};

static struct resource lapic_resource = {0, 0, "Local APIC", RESF_MEM | RESF_BUSY, nullptr, nullptr, nullptr};

// ---------------------------------------------------------------- registers

static volatile u32 *apic_register(u32 reg)
{
	return reinterpret_cast<volatile u32 *>(fix_to_virt(FIX_APIC_BASE) + reg);
}

extern "C" {

u32 native_apic_mem_read(u32 reg)
{
	return *apic_register(reg);
}

void native_apic_mem_write(u32 reg, u32 v)
{
	*apic_register(reg) = v;
}

int lapic_get_maxlvt(void)
{
	return static_cast<int>(GET_APIC_MAXLVT(apic_read(APIC_LVR)));
}

unsigned int read_apic_id(void)
{
	return apic->get_apic_id(apic_read(APIC_ID));
}

int hard_smp_processor_id(void)
{
	return static_cast<int>(read_apic_id());
}

} // extern "C"

// ---------------------------------------------------------------- x2APIC

static void __disable_x2apic(u64 msr)
{
	wrmsrl(MSR_IA32_APICBASE, msr & ~(X2APIC_ENABLE | MSR_IA32_APICBASE_ENABLE));
	wrmsrl(MSR_IA32_APICBASE, msr & ~X2APIC_ENABLE);
}

// Switches the APIC whose base MSR reads msr from x2APIC back to xAPIC
// mode for good, which only identifiers below 255 allow; says why first.
static void leave_x2apic_mode(u64 msr, const char *why)
{
	u64 id;
	rdmsrl(APIC_BASE_MSR + (APIC_ID >> 4), id);
	if (id >= 255)
		panic("Cannot disable x2apic, id: %08x\n", static_cast<u32>(id));
	printk(KERN_INFO "%s", why);
	__disable_x2apic(msr);
	if (nox2apic)
		setup_clear_cpu_cap(X86_FEATURE_X2APIC);
	x2apic_disabled = 1;
	x2apic_mode = 0;
}

// This kernel drives the local APIC in xAPIC mode only. Firmware that
// left x2APIC mode on is switched back, which is possible while every
// identifier fits in eight bits.
extern "C" void __init check_x2apic(void)
{
	if (!boot_cpu_has(X86_FEATURE_X2APIC))
		return;
	u64 msr;
	rdmsrl(MSR_IA32_APICBASE, msr);
	if (!(msr & X2APIC_ENABLE))
		return;
	x2apic_preenabled = 1;
	leave_x2apic_mode(msr, "x2apic enabled by BIOS, switching back to xapic\n");
}

// Switches a processor that still runs in x2APIC mode back to xAPIC
// mode, which only identifiers below 255 allow.
static void __init disable_x2apic(void)
{
	if (!boot_cpu_has(X86_FEATURE_X2APIC))
		return;
	u64 msr;
	rdmsrl(MSR_IA32_APICBASE, msr);
	if (!(msr & X2APIC_ENABLE))
		return;
	leave_x2apic_mode(msr, "Disabling x2apic\n");
	register_lapic_address(mp_lapic_addr);
}

static int __init enable_IR(void)
{
	if (!irq_remapping_supported()) {
		pr_debug("intr-remapping not supported\n");
		return -1;
	}
	if (!x2apic_preenabled && skip_ioapic_setup) {
		printk(KERN_INFO "Skipped enabling intr-remap because of skipping io-apic setup\n");
		return -1;
	}
	return irq_remapping_enable();
}

// Interrupt remapping is chosen and turned on here, with every interrupt
// source masked, before any IO-APIC pin or MSI is set up; the remapping
// driver's answer decides the APIC mode.
extern "C" void __init enable_IR_x2apic(void)
{
	setup_irq_remapping_ops();
	const int hardware_init_ret = irq_remapping_prepare();
	if (hardware_init_ret && !boot_cpu_has(X86_FEATURE_X2APIC))
		return;

	if (const int err = save_ioapic_entries()) {
		printk(KERN_INFO "Saving IO-APIC state failed: %d\n", err);
		return;
	}

	IrqSaveGuard irqs_off;
	legacy_pic->mask_all();
	mask_ioapic_entries();
	if (x2apic_preenabled && nox2apic)
		disable_x2apic();

	const int ret = hardware_init_ret ? -1 : enable_IR();

	if (boot_cpu_has(X86_FEATURE_X2APIC)) {
		bool x2apic_wanted = true;
		if (ret < 0) {
			// Without remapping the IO-APIC and MSIs reach only the
			// first 256 identifiers, and only a hypervisor that says
			// so takes x2APIC without remapping.
			if (max_physical_apicid > 255 || !hypervisor_x2apic_available()) {
				if (x2apic_preenabled)
					disable_x2apic();
				x2apic_wanted = false;
			} else {
				x2apic_phys = 1;
			}
		} else if (ret == IRQ_REMAP_XAPIC_MODE) {
			printk(KERN_INFO "x2apic not enabled, IRQ remapping is in xapic mode\n");
			x2apic_wanted = false;
		}
		// The APIC drivers of this kernel are xAPIC drivers only (see
		// probe_64.cpp): the processors stay in xAPIC mode.
		if (x2apic_wanted && !x2apic_mode)
			printk(KERN_WARNING "x2apic not enabled: no x2apic APIC driver\n");
	}

	if (ret < 0)
		restore_ioapic_entries();
	legacy_pic->restore_mask();
}

// ---------------------------------------------------------------- mapping

extern "C" void register_lapic_address(unsigned long address)
{
	mp_lapic_addr = address;
	if (!x2apic_mode) {
		set_fixmap_nocache(FIX_APIC_BASE, address);
		apic_printk(APIC_VERBOSE, "mapped APIC to %16lx (%16lx)\n", fix_to_virt(FIX_APIC_BASE),
			    address);
	}
	if (boot_cpu_physical_apicid == -1U) {
		boot_cpu_physical_apicid = read_apic_id();
		if (boot_cpu_physical_apicid < MAX_LOCAL_APIC)
			apic_version[boot_cpu_physical_apicid] =
				static_cast<int>(GET_APIC_VERSION(apic_read(APIC_LVR)));
	}
}

static int __init detect_init_APIC(void)
{
	if (!boot_cpu_has(X86_FEATURE_APIC)) {
		printk(KERN_INFO "No local APIC present\n");
		return -1;
	}
	mp_lapic_addr = APIC_DEFAULT_PHYS_BASE;
	return 0;
}

extern "C" void __init init_apic_mappings(void)
{
	if (x2apic_mode) {
		boot_cpu_physical_apicid = read_apic_id();
		return;
	}
	if (!smp_found_config && detect_init_APIC()) {
		printk(KERN_INFO "APIC: disable apic facility\n");
		disable_apic = 1;
		apic = &apic_noop;
		printk(KERN_INFO "APIC: switched to apic NOOP\n");
		return;
	}
	apic_phys = mp_lapic_addr;
	// Without firmware tables nothing has mapped the page yet.
	if (!acpi_lapic && !smp_found_config)
		register_lapic_address(apic_phys);

	unsigned int new_apicid = read_apic_id();
	if (boot_cpu_physical_apicid != new_apicid) {
		boot_cpu_physical_apicid = new_apicid;
		if (new_apicid < MAX_LOCAL_APIC)
			apic_version[new_apicid] = static_cast<int>(GET_APIC_VERSION(apic_read(APIC_LVR)));
	}
}

static int __init lapic_insert_resource(void)
{
	if (!apic_phys)
		return -1;
	lapic_resource.start = apic_phys;
	lapic_resource.end = apic_phys + 4096 - 1;
	insert_resource(&iomem_resource, &lapic_resource);
	return 0;
}
late_initcall(lapic_insert_resource);

// ---------------------------------------------------------------- processors

extern "C" int generic_processor_info(int apicid, int version)
{
	bool boot_cpu_detected = test_bit(boot_cpu_physical_apicid, phys_cpu_present_map);
	unsigned int nr = static_cast<unsigned int>(nr_cpu_ids);

	if (apicid < 0 || apicid >= MAX_LOCAL_APIC) {
		++disabled_cpus;
		return -EINVAL;
	}
	if (disabled_cpu_apicid != BAD_APICID && disabled_cpu_apicid != read_apic_id() &&
	    disabled_cpu_apicid == static_cast<unsigned int>(apicid)) {
		printk(KERN_WARNING "APIC: Disabling requested cpu. Processor %d/0x%x ignored.\n",
		       num_processors + disabled_cpus, apicid);
		++disabled_cpus;
		return -ENODEV;
	}
	if (!boot_cpu_detected && num_processors >= nr - 1 &&
	    static_cast<unsigned int>(apicid) != boot_cpu_physical_apicid) {
		printk(KERN_WARNING "ACPI: NR_CPUS/possible_cpus limit of %i almost reached. Keeping one slot "
				    "for boot cpu.  Processor %d/0x%x ignored.\n",
		       nr, nr + disabled_cpus - 1, apicid);
		++disabled_cpus;
		return -ENODEV;
	}
	if (num_processors >= nr) {
		printk(KERN_WARNING "ACPI: NR_CPUS/possible_cpus limit of %i reached.  Processor %d/0x%x "
				    "ignored.\n",
		       nr, nr + disabled_cpus, apicid);
		++disabled_cpus;
		return -EINVAL;
	}

	num_processors++;
	int cpu;
	if (static_cast<unsigned int>(apicid) == boot_cpu_physical_apicid) {
		cpu = 0;
	} else {
		// The lowest number not yet present; 0 stays the boot processor's.
		struct cpumask taken;
		cpumask_copy(&taken, cpu_present_mask);
		cpumask_set_cpu(0, &taken);
		cpu = static_cast<int>(cpumask_next_zero(-1, &taken));
	}

	if (version == 0x0) {
		printk(KERN_WARNING "BIOS bug: APIC version is 0 for CPU %d/0x%x, fixing up to 0x10\n",
		       cpu, apicid);
		version = 0x10;
	}
	apic_version[apicid] = version;
	if (boot_cpu_physical_apicid < MAX_LOCAL_APIC && version != apic_version[boot_cpu_physical_apicid])
		printk(KERN_WARNING "BIOS bug: APIC version mismatch, boot CPU: %x, CPU %d: version %x\n",
		       apic_version[boot_cpu_physical_apicid], cpu, version);

	__set_bit(apicid, phys_cpu_present_map);
	if (static_cast<unsigned int>(apicid) > max_physical_apicid)
		max_physical_apicid = static_cast<unsigned int>(apicid);
	early_per_cpu(x86_cpu_to_apicid, cpu) = static_cast<u16>(apicid);
	early_per_cpu(x86_bios_cpu_apicid, cpu) = static_cast<u16>(apicid);
	set_cpu_possible(static_cast<unsigned int>(cpu), true);
	set_cpu_present(static_cast<unsigned int>(cpu), true);
	return cpu;
}

// ---------------------------------------------------------------- set-up

extern "C" int verify_local_APIC(void)
{
	unsigned int reg0 = apic_read(APIC_LVR);
	apic_printk(APIC_DEBUG, "Getting VERSION: %x\n", reg0);
	apic_write(APIC_LVR, reg0 ^ APIC_LVR_MASK);
	unsigned int reg1 = apic_read(APIC_LVR);
	apic_printk(APIC_DEBUG, "Getting VERSION: %x\n", reg1);
	if (reg1 != reg0)
		return 0;
	reg1 = GET_APIC_VERSION(reg0);
	if (reg1 == 0x00 || reg1 == 0xff)
		return 0;
	reg1 = GET_APIC_MAXLVT(reg0);
	if (reg1 < 0x02 || reg1 == 0xff)
		return 0;

	reg0 = apic_read(APIC_ID);
	apic_printk(APIC_DEBUG, "Getting ID: %x\n", reg0);
	apic_write(APIC_ID, static_cast<u32>(reg0 ^ apic->apic_id_mask));
	reg1 = apic_read(APIC_ID);
	apic_printk(APIC_DEBUG, "Getting ID: %x\n", reg1);
	apic_write(APIC_ID, reg0);
	if (reg1 != (reg0 ^ apic->apic_id_mask))
		return 0;

	apic_printk(APIC_DEBUG, "Getting LVT0: %x\n", apic_read(APIC_LVT0));
	apic_printk(APIC_DEBUG, "Getting LVT1: %x\n", apic_read(APIC_LVT1));
	return 1;
}

extern "C" void clear_local_APIC(void)
{
	if (!x2apic_mode && !apic_phys)
		return;
	int maxlvt = lapic_get_maxlvt();
	if (maxlvt >= 3)
		apic_write(APIC_LVTERR, ERROR_APIC_VECTOR | APIC_LVT_MASKED);
	apic_write(APIC_LVTT, apic_read(APIC_LVTT) | APIC_LVT_MASKED);
	apic_write(APIC_LVT0, apic_read(APIC_LVT0) | APIC_LVT_MASKED);
	apic_write(APIC_LVT1, apic_read(APIC_LVT1) | APIC_LVT_MASKED);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, apic_read(APIC_LVTPC) | APIC_LVT_MASKED);
	if (maxlvt >= 5)
		apic_write(APIC_LVTTHMR, apic_read(APIC_LVTTHMR) | APIC_LVT_MASKED);
	if (maxlvt >= 6) {
		u32 v = apic_read(APIC_LVTCMCI);
		if (!(v & APIC_LVT_MASKED))
			apic_write(APIC_LVTCMCI, v | APIC_LVT_MASKED);
	}
	apic_write(APIC_LVTT, APIC_LVT_MASKED);
	apic_write(APIC_LVT0, APIC_LVT_MASKED);
	apic_write(APIC_LVT1, APIC_LVT_MASKED);
	if (maxlvt >= 3)
		apic_write(APIC_LVTERR, APIC_LVT_MASKED);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, APIC_LVT_MASKED);
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	apic_read(APIC_ESR);
}

extern "C" void disable_local_APIC(void)
{
	if (!x2apic_mode && !apic_phys)
		return;
	clear_local_APIC();
	apic_write(APIC_SPIV, apic_read(APIC_SPIV) & ~APIC_SPIV_APIC_ENABLED);
}

extern "C" void lapic_shutdown(void)
{
	// An APIC announced only by the MP table still needs quietening.
	const bool from_smp_config = smp_found_config && !disable_apic;
	if (!boot_cpu_has(X86_FEATURE_APIC) && !from_smp_config)
		return;
	IrqSaveGuard irqs_off;
	disable_local_APIC();
}

extern "C" void __init sync_Arb_IDs(void)
{
	// Not needed on integrated APICs of version 0x14 and later, nor on AMD.
	if (GET_APIC_VERSION(apic_read(APIC_LVR)) >= 0x14 ||
	    boot_cpu_data.x86_vendor == X86_VENDOR_AMD)
		return;
	apic_wait_icr_idle();
	apic_printk(APIC_DEBUG, "Synchronizing Arb IDs.\n");
	apic_write(APIC_ICR, APIC_DEST_ALLINC | APIC_INT_LEVELTRIG | APIC_DM_INIT);
}

extern "C" void __init init_bsp_APIC(void)
{
	if (smp_found_config || !boot_cpu_has(X86_FEATURE_APIC) || disable_apic)
		return;
	clear_local_APIC();
	u32 value = apic_read(APIC_SPIV);
	value &= ~APIC_VECTOR_MASK;
	value |= APIC_SPIV_APIC_ENABLED | APIC_SPIV_FOCUS_DISABLED | SPURIOUS_APIC_VECTOR;
	apic_write(APIC_SPIV, value);
	apic_write(APIC_LVT0, APIC_DM_EXTINT);
	apic_write(APIC_LVT1, APIC_DM_NMI);
}

extern "C" void setup_local_APIC(void)
{
	int cpu = smp_processor_id();
	// The wait for stale requests below is bounded in time where the
	// time-stamp counter's rate is known, else in rounds.
	const bool timed = boot_cpu_has(X86_FEATURE_TSC) && cpu_khz;
	long long max_loops = cpu_khz ? cpu_khz : 1000000;
	const u64 tsc_start = boot_cpu_has(X86_FEATURE_TSC) ? native_read_tsc() : 0;
	if (disable_apic) {
		disable_ioapic_support();
		return;
	}
	// The counter-overflow entry: NMI delivery once a counter driver is
	// loaded, masked (as cleared) otherwise.
	perf_events_lapic_init();
	BUG_ON(!apic->apic_id_registered());

	apic->init_apic_ldr();
	apic_write(APIC_TASKPRI, apic_read(APIC_TASKPRI) & ~APIC_TPRI_MASK);

	// Acknowledge what the firmware left in service. A request still
	// waiting in IRR cannot be taken here, interrupts being off, and
	// processor 0 restarted from its dead loop (no INIT resets its APIC)
	// may hold one that reached it there: give up after about a second,
	// well inside the time its waker waits for it. A count of rounds of
	// slow APIC reads took an emulated processor past that wait.
	unsigned int queued;
	int acked = 0;
	do {
		queued = 0;
		for (int i = 7; i >= 0; i--)
			queued |= apic_read(APIC_IRR + i * 0x10);
		for (int i = 7; i >= 0; i--) {
			u32 value = apic_read(APIC_ISR + i * 0x10);
			for (int j = 31; j >= 0; j--) {
				if (value & (1u << j)) {
					apic_eoi();
					acked++;
				}
			}
		}
		if (acked > 256) {
			printk(KERN_ERR "LAPIC pending interrupts after %d EOI\n", acked);
			break;
		}
		if (queued) {
			if (timed)
				max_loops = (static_cast<long long>(cpu_khz) << 10) -
					    static_cast<long long>(native_read_tsc() - tsc_start);
			else
				max_loops--;
		}
	} while (queued && max_loops > 0);
	WARN_ON(max_loops <= 0);

	u32 value = apic_read(APIC_SPIV);
	value &= ~APIC_VECTOR_MASK;
	value |= APIC_SPIV_APIC_ENABLED | SPURIOUS_APIC_VECTOR;
	apic_write(APIC_SPIV, value);

	value = apic_read(APIC_LVT0) & APIC_LVT_MASKED;
	if (!cpu && (pic_mode || !value)) {
		value = APIC_DM_EXTINT;
		apic_printk(APIC_VERBOSE, "enabled ExtINT on CPU#%d\n", cpu);
	} else {
		value = APIC_DM_EXTINT | APIC_LVT_MASKED;
		apic_printk(APIC_VERBOSE, "masked ExtINT on CPU#%d\n", cpu);
	}
	apic_write(APIC_LVT0, value);
	apic_write(APIC_LVT1, cpu ? (APIC_DM_NMI | APIC_LVT_MASKED) : APIC_DM_NMI);
}

static void lapic_setup_esr()
{
	if (apic->disable_esr) {
		printk(KERN_INFO "Leaving ESR disabled.\n");
	} else {
		int maxlvt = lapic_get_maxlvt();
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		u32 oldvalue = apic_read(APIC_ESR);
		apic_write(APIC_LVTERR, ERROR_APIC_VECTOR);
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		u32 value = apic_read(APIC_ESR);
		if (value != oldvalue)
			apic_printk(APIC_VERBOSE, "ESR value before enabling vector: 0x%08x  after: 0x%08x\n",
				    oldvalue, value);
	}
}

// ---------------------------------------------------------------- sleep

static int lapic_suspend(void)
{
	if (!apic_pm_state.active)
		return 0;
	int maxlvt = lapic_get_maxlvt();
	apic_pm_state.apic_id = apic_read(APIC_ID);
	apic_pm_state.apic_taskpri = apic_read(APIC_TASKPRI);
	apic_pm_state.apic_ldr = apic_read(APIC_LDR);
	apic_pm_state.apic_dfr = apic_read(APIC_DFR);
	apic_pm_state.apic_spiv = apic_read(APIC_SPIV);
	apic_pm_state.apic_lvtt = apic_read(APIC_LVTT);
	if (maxlvt >= 4)
		apic_pm_state.apic_lvtpc = apic_read(APIC_LVTPC);
	apic_pm_state.apic_lvt0 = apic_read(APIC_LVT0);
	apic_pm_state.apic_lvt1 = apic_read(APIC_LVT1);
	apic_pm_state.apic_lvterr = apic_read(APIC_LVTERR);
	apic_pm_state.apic_tmict = apic_read(APIC_TMICT);
	apic_pm_state.apic_tdcr = apic_read(APIC_TDCR);
	if (maxlvt >= 5)
		apic_pm_state.apic_thmr = apic_read(APIC_LVTTHMR);

	IrqSaveGuard irqs_off;
	disable_local_APIC();
	irq_remapping_disable();
	return 0;
}

static void lapic_resume(void)
{
	if (!apic_pm_state.active)
		return;
	IrqSaveGuard irqs_off;

	// Nothing may reach the APIC while it is rebuilt; the IO-APIC's own
	// resume, which runs after this one, writes its saved entries back.
	mask_ioapic_entries();
	legacy_pic->mask_all();

	// x2APIC mode is never entered here, so the APIC is put back in xAPIC
	// mode at the address the firmware reported.
	if (boot_cpu_data.x86 >= 6) {
		// The low twelve bits (the boot-processor flag among them) stay.
		constexpr u64 apic_base_flags = 0xfff;
		u64 base;
		rdmsrl(MSR_IA32_APICBASE, base);
		base = (base & apic_base_flags) | MSR_IA32_APICBASE_ENABLE | mp_lapic_addr;
		wrmsrl(MSR_IA32_APICBASE, base);
	}

	int maxlvt = lapic_get_maxlvt();
	apic_write(APIC_LVTERR, ERROR_APIC_VECTOR | APIC_LVT_MASKED);
	apic_write(APIC_ID, apic_pm_state.apic_id);
	apic_write(APIC_DFR, apic_pm_state.apic_dfr);
	apic_write(APIC_LDR, apic_pm_state.apic_ldr);
	apic_write(APIC_TASKPRI, apic_pm_state.apic_taskpri);
	apic_write(APIC_SPIV, apic_pm_state.apic_spiv);
	apic_write(APIC_LVT0, apic_pm_state.apic_lvt0);
	apic_write(APIC_LVT1, apic_pm_state.apic_lvt1);
	if (maxlvt >= 5)
		apic_write(APIC_LVTTHMR, apic_pm_state.apic_thmr);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, apic_pm_state.apic_lvtpc);
	apic_write(APIC_LVTT, apic_pm_state.apic_lvtt);
	apic_write(APIC_TDCR, apic_pm_state.apic_tdcr);
	apic_write(APIC_TMICT, apic_pm_state.apic_tmict);
	apic_write(APIC_ESR, 0);
	apic_read(APIC_ESR);
	apic_write(APIC_LVTERR, apic_pm_state.apic_lvterr);
	apic_write(APIC_ESR, 0);
	apic_read(APIC_ESR);
	irq_remapping_reenable(x2apic_mode ? IRQ_REMAP_X2APIC_MODE : IRQ_REMAP_XAPIC_MODE);
}

// Registered before the IO-APIC's and the 8259's operations, so it
// suspends after them and resumes before them.
static struct syscore_ops lapic_syscore_ops = {{}, lapic_suspend, lapic_resume, nullptr};

static int __init init_lapic_syscore_ops(void)
{
	if (boot_cpu_has(X86_FEATURE_APIC))
		register_syscore_ops(&lapic_syscore_ops);
	return 0;
}
core_initcall(init_lapic_syscore_ops);

static void apic_pm_activate()
{
	apic_pm_state.active = 1;
}

extern "C" void end_local_APIC_setup(void)
{
	lapic_setup_esr();
	apic_pm_activate();
}

extern "C" void __init bsp_end_local_APIC_setup(void)
{
	end_local_APIC_setup();
	// The remapping units' fault interrupts, once remapping is on.
	irq_remap_enable_fault_handling();
}

extern "C" void __init connect_bsp_APIC(void)
{
	if (apic->enable_apic_mode)
		apic->enable_apic_mode();
}

extern "C" void disconnect_bsp_APIC(int virt_wire_setup)
{
	u32 value = apic_read(APIC_SPIV);
	value &= ~APIC_VECTOR_MASK;
	value |= APIC_SPIV_APIC_ENABLED | 0xf;
	apic_write(APIC_SPIV, value);
	// The delivery mode, status, polarity, remote IRR, trigger and mask
	// bits are rewritten; the vector and the rest are kept as found.
	constexpr u32 wire_bits = APIC_DM_EXTINT | APIC_SEND_PENDING | APIC_INPUT_POLARITY |
				  APIC_LVT_REMOTE_IRR | APIC_LVT_LEVEL_TRIGGER | APIC_LVT_MASKED;
	static_assert(~wire_bits == 0xFFFE08FFu);
	constexpr u32 wire_fixed = APIC_LVT_REMOTE_IRR | APIC_SEND_PENDING;
	if (!virt_wire_setup)
		apic_write(APIC_LVT0, (apic_read(APIC_LVT0) & ~wire_bits) | wire_fixed | APIC_DM_EXTINT);
	else
		apic_write(APIC_LVT0, APIC_LVT_MASKED);
	apic_write(APIC_LVT1, (apic_read(APIC_LVT1) & ~wire_bits) | wire_fixed | APIC_DM_NMI);
}

extern "C" int __init APIC_init_uniprocessor(void)
{
	if (disable_apic) {
		printk(KERN_INFO "Apic disabled\n");
		return -1;
	}
	if (!boot_cpu_has(X86_FEATURE_APIC)) {
		disable_apic = 1;
		printk(KERN_INFO "Apic disabled by BIOS\n");
		return -1;
	}
	default_setup_apic_routing();
	verify_local_APIC();
	connect_bsp_APIC();

	apic_write(APIC_ID, static_cast<u32>(apic->set_apic_id(boot_cpu_physical_apicid)));
	memset(phys_cpu_present_map, 0, sizeof(phys_cpu_present_map));
	__set_bit(boot_cpu_physical_apicid, phys_cpu_present_map);

	setup_local_APIC();
	if (nr_ioapics && !skip_ioapic_setup)
		enable_IO_APIC();
	bsp_end_local_APIC_setup();
	if (smp_found_config && !skip_ioapic_setup && nr_ioapics)
		setup_IO_APIC();
	else
		nr_ioapics = 0;
	if (x86_init.timers.setup_percpu_clockev)
		x86_init.timers.setup_percpu_clockev();
	return 0;
}

extern "C" int setup_profiling_timer(unsigned int)
{
	return -EINVAL;
}

// ---------------------------------------------------------------- vectors

// The tracing forms (on the trace table's gates) emit the vector's entry
// and exit events inside the interrupt context.
template <bool Traced>
static void spurious_interrupt(struct pt_regs *)
{
	irq_enter();
	if constexpr (Traced)
		trace_spurious_apic_entry(SPURIOUS_APIC_VECTOR);
	// The spurious vector is not normally in service; acknowledge it only
	// if it is.
	u32 v = apic_read(APIC_ISR + ((SPURIOUS_APIC_VECTOR & ~0x1f) >> 1));
	if (v & (1u << (SPURIOUS_APIC_VECTOR & 0x1f)))
		apic_eoi();
	inc_irq_stat(irq_spurious_count);
	printk(KERN_INFO "spurious APIC interrupt on CPU#%d, should never happen.\n", smp_processor_id());
	if constexpr (Traced)
		trace_spurious_apic_exit(SPURIOUS_APIC_VECTOR);
	irq_exit();
}

extern "C" __irq_entry void smp_spurious_interrupt(struct pt_regs *regs)
{
	spurious_interrupt<false>(regs);
}

extern "C" __irq_entry void smp_trace_spurious_interrupt(struct pt_regs *regs)
{
	spurious_interrupt<true>(regs);
}

template <bool Traced>
static void error_interrupt(struct pt_regs *)
{
	irq_enter();
	if constexpr (Traced)
		trace_error_apic_entry(ERROR_APIC_VECTOR);
	if (lapic_get_maxlvt() > 3)
		apic_write(APIC_ESR, 0);
	u32 v = apic_read(APIC_ESR);
	apic_eoi();
	atomic_inc(&irq_err_count);
	apic_printk(APIC_DEBUG, KERN_DEBUG "APIC error on CPU%d: %02x", smp_processor_id(), v);
	v &= 0xff;
	for (unsigned int i = 0; v; i++, v >>= 1)
		if (v & 1)
			apic_printk(APIC_DEBUG, " : %s", error_interrupt_reason[i]);
	apic_printk(APIC_DEBUG, "\n");
	if constexpr (Traced)
		trace_error_apic_exit(ERROR_APIC_VECTOR);
	irq_exit();
}

extern "C" __irq_entry void smp_error_interrupt(struct pt_regs *regs)
{
	error_interrupt<false>(regs);
}

extern "C" __irq_entry void smp_trace_error_interrupt(struct pt_regs *regs)
{
	error_interrupt<true>(regs);
}

// ---------------------------------------------------------------- extended LVT

// The value reserved for each of the four extended entries; 0 when free.
// Claimed with compare-and-exchange: processors set up the same offset at
// the same time.
static atomic_t eilvt_offsets[4];

static bool eilvt_entry_is_changeable(unsigned int old, unsigned int nw)
{
	return (old & APIC_LVT_MASKED) || nw == APIC_LVT_MASKED || (nw & ~APIC_LVT_MASKED) == old;
}

static unsigned int reserve_eilvt_offset(int offset, unsigned int nw)
{
	if (offset >= 4)
		return ~0u;
	atomic_t *slot = &eilvt_offsets[offset];
	unsigned int rsvd = static_cast<unsigned int>(atomic_read(slot));
	unsigned int before = rsvd;
	for (;;) {
		unsigned int vector = rsvd & ~APIC_LVT_MASKED;
		if (vector && !eilvt_entry_is_changeable(vector, nw))
			return rsvd;
		unsigned int seen = static_cast<unsigned int>(
			atomic_cmpxchg(slot, static_cast<int>(rsvd), static_cast<int>(nw)));
		if (seen == rsvd)
			break;
		rsvd = seen;
		before = seen;
	}
	if ((before & APIC_VECTOR_MASK) != (nw & APIC_VECTOR_MASK))
		printk(KERN_INFO "LVT offset %d assigned for vector 0x%02x\n", offset, nw & APIC_VECTOR_MASK);
	return nw;
}

extern "C" int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask)
{
	u32 reg = APIC_EILVTn(offset);
	unsigned int nw = (static_cast<unsigned int>(mask) << 16) | (static_cast<unsigned int>(msg_type) << 8) | vector;
	// Only four extended entries exist; a larger offset names a register
	// past them, up to beyond the mapped page, so it is refused before
	// anything is read.
	u32 old = ~0u;
	if (offset < 4 && !pmu_sim_eilvt_read(offset, &old)) {
		// QEMU's local APIC has no extended entries: the simulated PMU
		// models them when its AMD profile samples instructions.
		old = apic_read(reg);
	}
	unsigned int reserved = reserve_eilvt_offset(offset, nw);
	if (reserved != nw) {
		printk(KERN_ERR "[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for vector 0x%x, "
				"but the register is already in use for vector 0x%x on another cpu\n",
		       smp_processor_id(), static_cast<unsigned long>(reg), offset, nw, reserved);
		return -EINVAL;
	}
	if (!eilvt_entry_is_changeable(old, nw)) {
		printk(KERN_ERR "[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for vector 0x%x, "
				"but the register is already in use for vector 0x%x on this cpu\n",
		       smp_processor_id(), static_cast<unsigned long>(reg), offset, nw, old);
		return -EBUSY;
	}
	if (!pmu_sim_eilvt_write(offset, nw))
		apic_write(reg, nw);
	return 0;
}

// ---------------------------------------------------------------- clusters

// Multi-chassis machines, whose processors' time-stamp counters may not
// agree, are recognised by their DMI names; aggregated vSMP systems are
// the other kind, when their processors span more than one APIC cluster.
static int multi_checked;
static int multi;

static int set_multi(const struct dmi_system_id *d)
{
	if (multi)
		return 0;
	printk(KERN_INFO "APIC: %s detected, Multi Chassis\n", d->ident);
	multi = 1;
	return 0;
}

extern "C" const struct dmi_system_id multi_dmi_table[] = {
	{set_multi, "IBM System Summit2", {dmi_match_entry(DMI_SYS_VENDOR, "IBM"), dmi_match_entry(DMI_PRODUCT_NAME, "Summit2")}, nullptr},
	{},
};

// The APIC clusters (bits 4-7 of an APIC id) of the possible processors'
// firmware APIC ids, counted up to the highest populated one: the gaps
// before and between populated clusters count, trailing ones do not.
extern "C" int apic_cluster_num(void)
{
	constexpr unsigned int NUM_APIC_CLUSTERS = 4096;
	DECLARE_BITMAP(clustermap, NUM_APIC_CLUSTERS);
	bitmap_zero(clustermap, NUM_APIC_CLUSTERS);
	const u16 *early = early_per_cpu_ptr(x86_bios_cpu_apicid);
	for (int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		u16 id = BAD_APICID;
		if (early)
			id = early[cpu];
		else if (cpu_present(cpu))
			id = per_cpu(x86_bios_cpu_apicid, cpu);
		if (id == BAD_APICID)
			continue;
		__set_bit((id >> 4) & 0xf, clustermap);
	}
	int clusters = 0, zeros = 0;
	for (unsigned int i = 0; i < NUM_APIC_CLUSTERS; i++) {
		if (test_bit(i, clustermap)) {
			clusters += 1 + zeros;
			zeros = 0;
		} else {
			zeros++;
		}
	}
	return clusters;
}

// Asked first while the TSC is set up, after the DMI tables are read and
// the vSMP probe; the DMI answer is kept.
extern "C" int apic_is_clustered_box(void)
{
	if (!multi_checked) {
		dmi_check_system(multi_dmi_table);
		multi_checked = 1;
	}
	return multi || (is_vsmp_box() && apic_cluster_num() > 1);
}

// ---------------------------------------------------------------- dump

extern "C" void print_local_APIC(void *)
{
	printk(KERN_DEBUG "printing local APIC contents on CPU#%d/%d:\n", smp_processor_id(),
	       hard_smp_processor_id());
	u32 v = apic_read(APIC_ID);
	printk(KERN_INFO "... APIC ID:      %08x (%01x)\n", v, read_apic_id());
	v = apic_read(APIC_LVR);
	printk(KERN_INFO "... APIC VERSION: %08x\n", v);
	unsigned int ver = GET_APIC_VERSION(v);
	int maxlvt = lapic_get_maxlvt();
	v = apic_read(APIC_TASKPRI);
	printk(KERN_DEBUG "... APIC TASKPRI: %08x (%02x)\n", v, v & APIC_TPRI_MASK);
	if (ver < 0x14) {
		v = apic_read(APIC_ARBPRI);
		printk(KERN_DEBUG "... APIC ARBPRI: %08x (%02x)\n", v, v & 0xff);
	}
	printk(KERN_DEBUG "... APIC PROCPRI: %08x\n", apic_read(APIC_PROCPRI));
	if (maxlvt == 3)
		printk(KERN_DEBUG "... APIC RRR: %08x\n", apic_read(APIC_RRR));
	printk(KERN_DEBUG "... APIC LDR: %08x\n", apic_read(APIC_LDR));
	if (!x2apic_mode)
		printk(KERN_DEBUG "... APIC DFR: %08x\n", apic_read(APIC_DFR));
	printk(KERN_DEBUG "... APIC SPIV: %08x\n", apic_read(APIC_SPIV));
	static const struct {
		const char *name;
		u32 base;
	} fields[] = {{"ISR", APIC_ISR}, {"TMR", APIC_TMR}, {"IRR", APIC_IRR}};
	for (const auto &f : fields) {
		printk(KERN_DEBUG "... APIC %s field:\n", f.name);
		char line[8 * 8 + 1];
		for (int i = 0; i < 8; i++)
			snprintf(line + i * 8, sizeof(line) - i * 8, "%08x", apic_read(f.base + i * 0x10));
		printk(KERN_DEBUG "%s\n", line);
	}
	if (maxlvt >= 4)
		apic_write(APIC_ESR, 0);
	printk(KERN_DEBUG "... APIC ESR: %08x\n", apic_read(APIC_ESR));
	printk(KERN_DEBUG "... APIC ICR: %08x\n", apic_read(APIC_ICR));
	printk(KERN_DEBUG "... APIC ICR2: %08x\n", apic_read(APIC_ICR2));
	printk(KERN_DEBUG "... APIC LVTT: %08x\n", apic_read(APIC_LVTT));
	if (maxlvt >= 4)
		printk(KERN_DEBUG "... APIC LVTPC: %08x\n", apic_read(APIC_LVTPC));
	printk(KERN_DEBUG "... APIC LVT0: %08x\n", apic_read(APIC_LVT0));
	printk(KERN_DEBUG "... APIC LVT1: %08x\n", apic_read(APIC_LVT1));
	if (maxlvt >= 3)
		printk(KERN_DEBUG "... APIC LVTERR: %08x\n", apic_read(APIC_LVTERR));
	printk(KERN_DEBUG "... APIC TMICT: %08x\n", apic_read(APIC_TMICT));
	printk(KERN_DEBUG "... APIC TMCCT: %08x\n", apic_read(APIC_TMCCT));
	printk(KERN_DEBUG "... APIC TDCR: %08x\n", apic_read(APIC_TDCR));
	if (boot_cpu_has(X86_FEATURE_EXTAPIC)) {
		v = apic_read(APIC_EFEAT);
		// A count past what the register page holds is not believed.
		constexpr unsigned int page_entries = (PAGE_SIZE - APIC_EILVTn(0)) / 0x10;
		unsigned int entries = min((v >> 16) & 0xff, page_entries);
		printk(KERN_DEBUG "... APIC EFEAT: %08x\n", v);
		printk(KERN_DEBUG "... APIC ECTRL: %08x\n", apic_read(APIC_ECTRL));
		for (unsigned int i = 0; i < entries; i++)
			printk(KERN_DEBUG "... APIC EILVT%d: %08x\n", i, apic_read(APIC_EILVTn(i)));
	}
	printk(KERN_DEBUG "\n");
}

// ---------------------------------------------------------------- options

static int __init parse_nolapic(char *)
{
	disable_apic = 1;
	setup_clear_cpu_cap(X86_FEATURE_APIC);
	return 0;
}
early_param("nolapic", parse_nolapic);
__setup_param("disableapic", disableapic, parse_nolapic, 1);

static int __init parse_lapic(char *arg)
{
	if (arg && strncmp(arg, "notscdeadline", 13) == 0)
		setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
	return 0;
}
early_param("lapic", parse_lapic);

static int __init setup_nox2apic(char *)
{
	// x2APIC mode is never entered here; check_x2apic leaves it if the
	// firmware had it on, and sees that only while the feature bit is
	// set. An APIC still in x2APIC mode therefore keeps the bit.
	if (boot_cpu_has(X86_FEATURE_X2APIC)) {
		u64 msr;
		rdmsrl(MSR_IA32_APICBASE, msr);
		if (msr & X2APIC_ENABLE) {
			u64 apicid;
			rdmsrl(APIC_BASE_MSR + (APIC_ID >> 4), apicid);
			if (apicid >= 255) {
				printk(KERN_WARNING "Apicid: %08x, cannot enforce nox2apic\n",
				       static_cast<u32>(apicid));
				return 0;
			}
			printk(KERN_WARNING "x2apic already enabled. will disable it\n");
			nox2apic = true;
			return 0;
		}
	}
	setup_clear_cpu_cap(X86_FEATURE_X2APIC);
	nox2apic = true;
	return 0;
}
early_param("nox2apic", setup_nox2apic);

static int __init apic_set_verbosity(char *arg)
{
	if (!arg) {
		skip_ioapic_setup = 0;
		return 0;
	}
	if (strcmp("debug", arg) == 0) {
		apic_verbosity = APIC_DEBUG;
	} else if (strcmp("verbose", arg) == 0) {
		apic_verbosity = APIC_VERBOSE;
	} else {
		printk(KERN_WARNING "APIC Verbosity level %s not recognised use apic=verbose or apic=debug\n",
		       arg);
		return -EINVAL;
	}
	return 0;
}
early_param("apic", apic_set_verbosity);

static int __init apic_set_disabled_cpu_apicid(char *arg)
{
	if (!arg || !get_option(&arg, reinterpret_cast<int *>(&disabled_cpu_apicid)))
		return -EINVAL;
	return 0;
}
early_param("disable_cpu_apicid", apic_set_disabled_cpu_apicid);

static int __init setup_show_lapic(char *arg)
{
	if (arg && strcmp(arg, "all") == 0) {
		show_lapic = 512;
	} else {
		int num = -1;
		get_option(&arg, &num);
		if (num >= 0)
			show_lapic = num;
	}
	return 1;
}
__setup("show_lapic=", setup_show_lapic);
