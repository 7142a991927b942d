// Hypervisor detection and the VMware and Hyper-V drivers, run against a
// stand-in hypervisor put behind the access table. Every case restores
// what the drivers changed (platform hooks, processor features, timer
// settings), so the running kernel's clocks and APIC are never touched.
#include <asm/apic.h>
#include <asm/desc.h>
#include <asm/hardirq.h>
#include <asm/hypervisor.h>
#include <asm/hypervisor_rules.h>
#include <asm/io_apic.h>
#include <asm/irq.h>
#include <asm/irq_vectors.h>
#include <asm/kvm_para.h>
#include <asm/paravirt.h>
#include <asm/paravirt_callee_save.h>
#include <asm/pci-direct.h>
#include <asm/pci_x86.h>
#include <asm/processor.h>
#include <asm/x86_init.h>
#include <varno/bitops.h>
#include <varno/clocksource.h>
#include <varno/cpumask.h>
#include <varno/interrupt.h>
#include <varno/smp.h>
#include <varno/delay.h>
#include <varno/dmi.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/string.h>

#include "hypervisor_ktest.h"

extern "C" {
unsigned long vmware_get_tsc_khz(void);
u32 vmware_platform(void);
void vmware_set_cpu_features(struct cpuinfo_x86 *c);
void vmware_platform_setup(void);
bool vmware_legacy_x2apic_available(void);
u32 ms_hyperv_platform(void);
void ms_hyperv_init_platform(void);
}

using namespace hypervisor_rules;
using namespace hypervisor_ktest;

KTEST(hypervisor, qemu_answers_no_known_hypervisor)
{
	u32 eax, ebx, ecx, edx;
	cpuid(HYPERVISOR_CPUID_BASE, &eax, &ebx, &ecx, &edx);
	char sig[13];
	memcpy(sig, &ebx, 4);
	memcpy(sig + 4, &ecx, 4);
	memcpy(sig + 8, &edx, 4);
	sig[12] = '\0';
	for (char &ch : sig)
		if (ch && (ch < 0x20 || ch > 0x7e))
			ch = '.';
	backdoor_regs v{};
	hypervisor_access.vmware_backdoor(VMWARE_PORT_CMD_GETVERSION, &v.eax, &v.ebx, &v.ecx, &v.edx);
	pr_info("hypervisor: cpuid 0x40000000 = %08x %08x %08x %08x (\"%s\"), hypervisor bit %d, "
		"backdoor version %08x %08x\n",
		eax, ebx, ecx, edx, sig, boot_cpu_has(X86_FEATURE_HYPERVISOR) ? 1 : 0, v.eax, v.ebx);
	// Software emulation offers none of the known hypervisors: the boot
	// chose none, and x2APIC is not offered through one.
	KT_EXPECT(!signature_is(ebx, ecx, edx, VMWARE_SIGNATURE));
	KT_EXPECT(!signature_is(ebx, ecx, edx, HYPERV_SIGNATURE));
	KT_EXPECT(!kvm_para_available());
	KT_EXPECT(x86_hyper == nullptr);
	KT_EXPECT(!hypervisor_x2apic_available());
}

KTEST(hypervisor, detection_picks_the_signature_the_cpu_shows)
{
	static constexpr char kvm_sig[13] = "KVMKVMKVM\0\0\0";
	struct {
		const char *what;
		u32 leaf;
		u32 max;
		const char *sig;
		bool hypervisor_bit;
		const struct hypervisor_x86 *expect;
	} cases[] = {
		{"VMware", HYPERVISOR_CPUID_BASE, 0x40000010, VMWARE_SIGNATURE, true, &x86_hyper_vmware},
		{"Hyper-V", HYPERVISOR_CPUID_BASE, 0x40000005, HYPERV_SIGNATURE, true, &x86_hyper_ms_hyperv},
		{"Hyper-V, leaves missing", HYPERVISOR_CPUID_BASE, 0x40000004, HYPERV_SIGNATURE, true, nullptr},
		{"KVM at a later leaf", 0x40000100, 0x40000101, kvm_sig, true, &x86_hyper_kvm},
		{"VMware without the hypervisor bit", HYPERVISOR_CPUID_BASE, 0x40000010, VMWARE_SIGNATURE, false,
		 nullptr},
	};
	for (const auto &c : cases) {
		StandIn s;
		u32 r[3];
		memcpy(r, c.sig, 12);
		s.leaf(c.leaf, c.max, r[0], r[1], r[2]);
		StandInGuard guard(s, c.hypervisor_bit);
		init_hypervisor_platform();
		if (x86_hyper != c.expect)
			pr_err("hypervisor: case %s chose %s\n", c.what, x86_hyper ? x86_hyper->name : "none");
		KT_EXPECT(x86_hyper == c.expect);
	}
	// KVM reports its signature leaf as its priority.
	StandIn s;
	s.signature(0x40000100, 0x40000101, kvm_sig);
	StandInGuard guard(s, true);
	KT_EXPECT_EQ(kvm_detect(), 0x40000100u);
	KT_EXPECT(kvm_para_available());
	KT_EXPECT(hypervisor_x2apic_available() == false); // nothing chosen yet
}

KTEST(hypervisor, vmware_found_by_dmi_serial_and_backdoor)
{
	char serial[] = "VMware-56 4d 1a 2b";
	static constexpr bool answer_cases[] = {true, false};
	for (bool answers : answer_cases) {
		StandIn s;
		s.has_backdoor = answers;
		s.backdoor[0] = {6, VMWARE_HYPERVISOR_MAGIC, 0, 0};
		StandInGuard guard(s, false);
		dmi_available = 1;
		dmi_ident[DMI_PRODUCT_SERIAL] = serial;
		KT_EXPECT_EQ(vmware_platform(), answers ? 1u : 0u);
		// Without "VMware" in the serial the backdoor is not asked.
		dmi_ident[DMI_PRODUCT_SERIAL] = nullptr;
		KT_EXPECT_EQ(vmware_platform(), 0u);
	}
}

KTEST(hypervisor, vmware_tsc_frequency_features_and_x2apic)
{
	StandIn s;
	s.signature(HYPERVISOR_CPUID_BASE, 0x40000010, VMWARE_SIGNATURE);
	s.has_backdoor = true;
	s.backdoor[1] = {2500000000u, 0, 0, 0};
	s.backdoor[2] = {VCPU_LEGACY_X2APIC, 0, 0, 0};
	StandInGuard guard(s, true);

	init_hypervisor_platform();
	KT_ASSERT(x86_hyper == &x86_hyper_vmware);
	KT_EXPECT(x86_platform.calibrate_tsc == vmware_get_tsc_khz);
	KT_EXPECT(boot_cpu_has(X86_FEATURE_CONSTANT_TSC));
	KT_EXPECT(boot_cpu_has(X86_FEATURE_TSC_RELIABLE));
	KT_EXPECT(hypervisor_x2apic_available());

	// The frequency sets the delay-loop value only when none was preset.
	preset_lpj = 0;
	KT_EXPECT_EQ(vmware_get_tsc_khz(), 2500000ul);
	KT_EXPECT_EQ(preset_lpj, 2500000ul * 1000 / HZ);
	preset_lpj = 1234;
	KT_EXPECT_EQ(vmware_get_tsc_khz(), 2500000ul);
	KT_EXPECT_EQ(preset_lpj, 1234ul);

	// The reserved bit set, or bit 3 clear: no x2APIC.
	s.backdoor[2] = {VCPU_LEGACY_X2APIC | VCPU_RESERVED, 0, 0, 0};
	KT_EXPECT(!vmware_legacy_x2apic_available());
	s.backdoor[2] = {0, 0, 0, 0};
	KT_EXPECT(!hypervisor_x2apic_available());

	// Each processor's identification adds the features as well.
	struct cpuinfo_x86 c{};
	init_hypervisor(&c);
	KT_EXPECT(cpu_has(&c, X86_FEATURE_CONSTANT_TSC) && cpu_has(&c, X86_FEATURE_TSC_RELIABLE));
}

KTEST(hypervisor, vmware_without_tsc_frequency_keeps_calibration)
{
	// No frequency, and one too large for a 32-bit kHz value.
	static constexpr u32 high_cases[] = {VMWARE_ANSWER_NONE, 0xfffffffeu};
	for (u32 high : high_cases) {
		StandIn s;
		s.has_backdoor = true;
		s.backdoor[1] = {0, high, 0, 0};
		StandInGuard guard(s, true);
		const auto before = x86_platform.calibrate_tsc;
		vmware_platform_setup();
		KT_EXPECT(x86_platform.calibrate_tsc == before);
	}
}

KTEST(hypervisor, hyperv_features_set_timer_frequency_and_clock)
{
	StandIn s;
	s.signature(HYPERVISOR_CPUID_BASE, 0x40000006, HYPERV_SIGNATURE);
	s.leaf(HYPERV_CPUID_FEATURES, HV_X64_MSR_TIME_REF_COUNT_AVAILABLE | HV_X64_MSR_APIC_FREQUENCY_AVAILABLE, 0, 0, 0);
	s.leaf(HYPERV_CPUID_ENLIGHTMENT_INFO, 0x2c, 0, 0, 0);
	s.msr(HV_X64_MSR_APIC_FREQUENCY, 200000000);
	s.msr(HV_X64_MSR_TIME_REF_COUNT, 0x123456789ULL);
	StandInGuard guard(s, true);
	no_timer_check = 0;

	init_hypervisor_platform();
	KT_ASSERT(x86_hyper == &x86_hyper_ms_hyperv);
	KT_EXPECT_EQ(ms_hyperv.features, HV_X64_MSR_TIME_REF_COUNT_AVAILABLE | HV_X64_MSR_APIC_FREQUENCY_AVAILABLE);
	KT_EXPECT_EQ(ms_hyperv.hints, 0x2cu);
	KT_EXPECT_EQ(lapic_timer_frequency, 200000000u / HZ);
	KT_EXPECT_EQ(no_timer_check, 1);
	KT_ASSERT(s.registered != nullptr);
	KT_EXPECT_EQ(s.registered_hz, HV_CLOCK_HZ);
	KT_EXPECT_STREQ(s.registered->name, "hyperv_clocksource");
	KT_EXPECT_EQ(s.registered->rating, 400);
	KT_EXPECT_EQ(s.registered->read(s.registered), 0x123456789ULL);
	KT_EXPECT(!hypervisor_x2apic_available());
}

KTEST(hypervisor, hyperv_without_features_keeps_timer_and_clock)
{
	StandIn s;
	s.signature(HYPERVISOR_CPUID_BASE, 0x40000005, HYPERV_SIGNATURE);
	StandInGuard guard(s, true);
	const unsigned int lapic = lapic_timer_frequency;
	ms_hyperv_init_platform();
	KT_EXPECT_EQ(lapic_timer_frequency, lapic);
	KT_EXPECT(s.registered == nullptr);
	KT_EXPECT_EQ(no_timer_check, 1);
}

namespace {

int vmbus_calls;
void count_vmbus_call() { vmbus_calls++; }

unsigned int hv_callback_count()
{
	preempt_disable();
	const unsigned int n = this_cpu_ptr(&irq_stat)->irq_hv_callback_count;
	preempt_enable();
	return n;
}

} // namespace

KTEST(hypervisor, vmbus_vector_reaches_the_handler_while_one_is_set)
{
	// The vector stays allocated once set up; the case puts back the
	// gates and the allocation as it found them.
	const gate_desc regular = idt_table[HYPERVISOR_CALLBACK_VECTOR];
	const gate_desc traced = trace_idt_table[HYPERVISOR_CALLBACK_VECTOR];
	const gate_desc debug = debug_idt_table[HYPERVISOR_CALLBACK_VECTOR];
	const bool was_used = test_bit(HYPERVISOR_CALLBACK_VECTOR, used_vectors);
	const int first = first_system_vector;

	vmbus_calls = 0;
	hv_setup_vmbus_irq(count_vmbus_call);
	KT_EXPECT(test_bit(HYPERVISOR_CALLBACK_VECTOR, used_vectors));
	KT_EXPECT(first_system_vector <= HYPERVISOR_CALLBACK_VECTOR);
	KT_EXPECT_EQ(gate_offset(idt_table[HYPERVISOR_CALLBACK_VECTOR]),
		     reinterpret_cast<unsigned long>(hyperv_callback_vector));
	KT_EXPECT_EQ(gate_offset(trace_idt_table[HYPERVISOR_CALLBACK_VECTOR]),
		     reinterpret_cast<unsigned long>(hyperv_callback_vector));
	KT_EXPECT_EQ(idt_table[HYPERVISOR_CALLBACK_VECTOR].type_attr, 0x8e);
	KT_EXPECT_EQ(idt_table[HYPERVISOR_CALLBACK_VECTOR].ist, 0);

	{
		preempt_disable();
		const unsigned int before = hv_callback_count();
		asm volatile("int %0" : : "i"(HYPERVISOR_CALLBACK_VECTOR) : "memory");
		KT_EXPECT_EQ(vmbus_calls, 1);
		hv_remove_vmbus_irq();
		asm volatile("int %0" : : "i"(HYPERVISOR_CALLBACK_VECTOR) : "memory");
		KT_EXPECT_EQ(vmbus_calls, 1);
		KT_EXPECT_EQ(hv_callback_count() - before, 2u);
		preempt_enable();
	}

	// Nothing raises the vector while no hypervisor exists: the gates go
	// back one by one.
	idt_table[HYPERVISOR_CALLBACK_VECTOR] = regular;
	trace_idt_table[HYPERVISOR_CALLBACK_VECTOR] = traced;
	debug_idt_table[HYPERVISOR_CALLBACK_VECTOR] = debug;
	if (!was_used)
		__clear_bit(HYPERVISOR_CALLBACK_VECTOR, used_vectors);
	first_system_vector = first;
}

KTEST(hypervisor, vsmp_absent_on_this_machine)
{
	// The boot probed 00:1f.0 and found no controller.
	KT_EXPECT_EQ(is_vsmp_box(), 0);
	KT_EXPECT_EQ(is_vsmp, 0);
	KT_EXPECT_EQ(irq_routing_comply, 1);
}

KTEST(hypervisor, vsmp_controller_caps_cpus_and_takes_interrupt_routing)
{
	// The controller is the stand-in's, so early access is allowed for
	// the test: once MMCONFIG has taken over (q35) the probe word no
	// longer has the type 1 bit and the probe would not look at all.
	struct EarlyAccessScope {
		unsigned int saved = pci_probe;
		EarlyAccessScope() { pci_probe = (pci_probe | PCI_PROBE_CONF1) & ~PCI_PROBE_NOEARLY; }
		~EarlyAccessScope() { pci_probe = saved; }
	} early_access;
	struct {
		const char *what;
		unsigned int max_cpus;
		u32 cap, ctl;
		unsigned int expect_max;
		u32 expect_ctl;
		bool routing_off;
	} cases[] = {
		// Shift 2: the first board's processors are the low two bits + 1.
		{"routing on both sides", NR_CPUS, VSMP_IRQ_ROUTING, VSMP_IRQ_ROUTING | 0x1, 4, 0x1, true},
		{"routing offered, not enabled", NR_CPUS, VSMP_IRQ_ROUTING, 0x1, 4, 0x1, false},
		{"limit from the command line", 2, 0, VSMP_IRQ_ROUTING, 2, VSMP_IRQ_ROUTING, false},
	};
	for (const auto &c : cases) {
		StandIn s;
		s.pci_id = VSMP_PCI_ID;
		s.bar0 = 0xfe000000 | 0x8; // a prefetchable memory BAR
		s.registers[VSMP_CAPABILITIES / 4] = c.cap;
		s.registers[VSMP_CONTROL / 4] = c.ctl;
		s.registers[VSMP_TOPOLOGY / 4] = 0x00020003;
		StandInGuard guard(s, false);
		setup_max_cpus = c.max_cpus;
		irq_routing_comply = 1;
		no_irq_affinity = 0;
		x86_platform.apic_post_init = nullptr;

		vsmp_init();
		KT_EXPECT_EQ(is_vsmp_box(), 1);
		KT_EXPECT_EQ(setup_max_cpus, c.expect_max);
		KT_EXPECT_EQ(s.registers[VSMP_CONTROL / 4], c.expect_ctl);
		KT_EXPECT_EQ(irq_routing_comply, c.routing_off ? 0 : 1);
		KT_EXPECT_EQ(no_irq_affinity, c.routing_off ? 1 : 0);
		KT_EXPECT_EQ(s.mapped, 0);
		if (KT_CURRENT->failures)
			pr_err("hypervisor: vSMP case %s\n", c.what);

		// The APIC hook: package ids from the APIC id, and vectors on
		// every processor once routing is off.
		KT_ASSERT(x86_platform.apic_post_init != nullptr);
		const auto domain = apic->vector_allocation_domain;
		x86_platform.apic_post_init();
		preempt_disable();
		KT_EXPECT_EQ(apic->phys_pkg_id(12345, 1), static_cast<int>(read_apic_id() >> 1));
		preempt_enable();
		if (c.routing_off) {
			struct cpumask m;
			cpumask_clear(&m);
			apic->vector_allocation_domain(0, &m, cpu_online_mask);
			KT_EXPECT_EQ(cpumask_weight(&m), nr_cpumask_bits);
		} else {
			KT_EXPECT(apic->vector_allocation_domain == domain);
		}
	}
}

KTEST(hypervisor, vsmp_not_found_without_its_pci_id)
{
	StandIn s;
	s.pci_id = 0x12348086;
	StandInGuard guard(s, false);
	const auto hook = x86_platform.apic_post_init;
	vsmp_init();
	KT_EXPECT_EQ(is_vsmp_box(), 0);
	KT_EXPECT(x86_platform.apic_post_init == hook);
	KT_EXPECT_EQ(s.mapped, 0);
}

KTEST(hypervisor, vsmp_flag_operations_use_ac_as_the_mask)
{
	// Installed into copies of the tables: the live ones stay native.
	struct pv_irq_ops irq = pv_irq_ops;
	struct pv_init_ops init = pv_init_ops;
	vsmp_set_irq_ops(&irq, &init);
	KT_EXPECT(init.patch == vsmp_patch);
	KT_EXPECT(irq.save_fl != pv_irq_ops.save_fl && irq.irq_enable != pv_irq_ops.irq_enable);
	KT_EXPECT(irq.safe_halt == pv_irq_ops.safe_halt);

	const unsigned long saved = native_save_fl();
	asm volatile("cli" ::: "memory");
	// Through the thunks, as a patched site would reach them.
	irq.irq_disable();
	unsigned long f = native_save_fl();
	KT_EXPECT(!(f & X86_EFLAGS_IF) && (f & X86_EFLAGS_AC));
	KT_EXPECT(!(irq.save_fl() & X86_EFLAGS_IF));
	irq.restore_fl(X86_EFLAGS_IF | (f & ~X86_EFLAGS_AC));
	f = native_save_fl();
	KT_EXPECT((f & X86_EFLAGS_IF) && !(f & X86_EFLAGS_AC));
	KT_EXPECT(irq.save_fl() & X86_EFLAGS_IF);
	asm volatile("cli" ::: "memory");
	irq.irq_enable();
	asm volatile("cli" ::: "memory");
	f = native_save_fl();
	KT_EXPECT(!(f & X86_EFLAGS_AC));
	// Back to the flags the case started with, AC clear.
	asm volatile("pushq %0; popfq" : : "g"(saved & ~X86_EFLAGS_AC) : "memory", "cc");

	// The flag sites become direct calls; others get the native bytes.
	u8 buf[8];
	memset(buf, 0xcc, sizeof(buf));
	KT_EXPECT_EQ(vsmp_patch(PV_IRQ_PATCH_IRQ_DISABLE, CLBR_ANY, buf, 0xffffffff81000000UL, 5), 5u);
	KT_EXPECT_EQ(buf[0], 0xe8);
	memset(buf, 0xcc, sizeof(buf));
	KT_EXPECT_EQ(vsmp_patch(PARAVIRT_PATCH(pv_cpu_ops.clts), CLBR_ANY, buf, 0xffffffff81000000UL, 5), 2u);
	KT_EXPECT(buf[0] == 0x0f && buf[1] == 0x06);
}
