// vSMP: a machine built from several boards joined by a vSMP controller.
// The controller is found through its PCI function; it may route
// interrupts itself and may take the alignment-check flag as the
// interrupt mask, which changes the APIC and interrupt-flag operations.
// All of it runs once at set-up on the boot processor.
#include <asm/apic.h>
#include <asm/hypervisor.h>
#include <asm/hypervisor_rules.h>
#include <asm/irqflags.h>
#include <asm/paravirt.h>
#include <asm/paravirt_callee_save.h>
#include <asm/pci-direct.h>
#include <asm/x86_init.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/interrupt.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/smp.h>

using namespace hypervisor_rules;

namespace {

u32 read_register(const void *base, u32 offset)
{
	return *reinterpret_cast<const volatile u32 *>(static_cast<const u8 *>(base) + offset);
}

void write_register(void *base, u32 offset, u32 value)
{
	*reinterpret_cast<volatile u32 *>(static_cast<u8 *>(base) + offset) = value;
}

// The registers' physical address: BAR 0 without its flag bits.
u64 vsmp_registers()
{
	return hypervisor_access.read_pci_config(0, VSMP_SLOT, 0, VSMP_BAR0) & ~0xfULL;
}

void load_flags(unsigned long flags) { asm volatile("pushq %0; popfq" : : "g"(flags) : "memory", "cc"); }

void detect_vsmp_box()
{
	is_vsmp = 0;
	if (!early_pci_allowed())
		return;
	if (hypervisor_access.read_pci_config(0, VSMP_SLOT, 0, 0) == VSMP_PCI_ID)
		is_vsmp = 1;
}

int apicid_phys_pkg_id(int, int index_msb) { return static_cast<int>(read_apic_id() >> index_msb); }

void fill_vector_allocation_domain(int, struct cpumask *retmask, const struct cpumask *) { cpumask_setall(retmask); }

void vsmp_apic_post_init()
{
	apic->phys_pkg_id = apicid_phys_pkg_id;
	if (!irq_routing_comply)
		apic->vector_allocation_domain = fill_vector_allocation_domain;
}

// A boot limit given on the command line stays; otherwise the machine
// runs on the processors of its first board.
void vsmp_cap_cpus()
{
	if (setup_max_cpus != NR_CPUS)
		return;
	void *topology = hypervisor_access.map_registers(vsmp_registers() + VSMP_TOPOLOGY, 4);
	if (WARN_ON(!topology))
		return;
	const unsigned int cpus = vsmp_first_board_cpus(read_register(topology, 0));
	printk(KERN_INFO "vSMP CTL: Capping CPUs to %d (CONFIG_X86_VSMP is unset)\n", cpus);
	setup_max_cpus = cpus;
	hypervisor_access.unmap_registers(topology, 4);
}

void set_vsmp_pv_ops()
{
	void *regs = hypervisor_access.map_registers(vsmp_registers(), 8);
	if (WARN_ON(!regs))
		return;
	const u32 cap = read_register(regs, VSMP_CAPABILITIES);
	u32 ctl = read_register(regs, VSMP_CONTROL);
	printk(KERN_INFO "vSMP CTL: capabilities:0x%08x  control:0x%08x\n", cap, ctl);

	if (cap & ctl & VSMP_IRQ_ROUTING) {
		ctl &= ~VSMP_IRQ_ROUTING;
		irq_routing_comply = 0;
		no_irq_affinity = 1;
	}
	if (cap & ctl & VSMP_IRQ_FASTPATH) {
		vsmp_set_irq_ops(&pv_irq_ops, &pv_init_ops);
		ctl &= ~VSMP_IRQ_FASTPATH;
	}
	write_register(regs, VSMP_CONTROL, ctl);
	ctl = read_register(regs, VSMP_CONTROL);
	printk(KERN_INFO "vSMP CTL: control set to:0x%08x\n", ctl);
	hypervisor_access.unmap_registers(regs, 8);
}

} // namespace

extern "C" {

int is_vsmp = -1;
// Cleared when the controller's own interrupt routing is switched off:
// vectors are then allocated on every processor.
int irq_routing_comply = 1;

unsigned long vsmp_save_fl(void) { return vsmp_saved_flags(native_save_fl()); }

void vsmp_restore_fl(unsigned long flags) { load_flags(vsmp_restored_flags(flags)); }

void vsmp_irq_disable(void) { load_flags(vsmp_disabled_flags(native_save_fl())); }

void vsmp_irq_enable(void) { load_flags(vsmp_enabled_flags(native_save_fl())); }

// The four interrupt-flag sites become direct calls of the vSMP
// operations; everything else is patched as on bare hardware.
unsigned int vsmp_patch(u8 type, u16 clobbers, void *ibuf, unsigned long addr, unsigned int len)
{
	switch (type) {
	case PV_IRQ_PATCH_SAVE_FL:
	case PV_IRQ_PATCH_RESTORE_FL:
	case PV_IRQ_PATCH_IRQ_DISABLE:
	case PV_IRQ_PATCH_IRQ_ENABLE:
		return paravirt_patch_default(type, clobbers, ibuf, addr, len);
	default:
		return native_patch(type, clobbers, ibuf, addr, len);
	}
}

// The vSMP operations are ordinary functions: they fill the callee-save
// slots through thunks.
void vsmp_set_irq_ops(struct pv_irq_ops *irq, struct pv_init_ops *init)
{
	irq->save_fl = pv_callee_save<vsmp_save_fl>::thunk;
	irq->restore_fl = pv_callee_save<vsmp_restore_fl>::thunk;
	irq->irq_disable = pv_callee_save<vsmp_irq_disable>::thunk;
	irq->irq_enable = pv_callee_save<vsmp_irq_enable>::thunk;
	init->patch = vsmp_patch;
}

int is_vsmp_box(void)
{
	if (is_vsmp != -1)
		return is_vsmp;
	WARN_ONCE(1, "vSMP box queried before it was probed\n");
	return 0;
}

void vsmp_init(void)
{
	detect_vsmp_box();
	if (!is_vsmp_box())
		return;
	x86_platform.apic_post_init = vsmp_apic_post_init;
	vsmp_cap_cpus();
	set_vsmp_pv_ops();
}

} // extern "C"
