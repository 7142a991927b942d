// The interrupt-remapping core against a stand-in driver table: which
// calls reach the driver and which the switches stop, the hooks put in
// the platform's IO-APIC and MSI tables once the driver turned remapping
// on, the chip defaults of remapped interrupts, and the multi-message MSI
// set-up on a stand-in PCI function. The boot options' cases are manual:
// their boot rows give the command line they check.
#include "../pci/standin_ktest.h"

#include <asm/io_apic.h>
#include <asm/irq_remapping.h>
#include <asm/x86_init.h>
#include <varno/errno.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/ktest.h>
#include <varno/msi.h>
#include <varno/pci.h>
#include <varno/scope_exit.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/stop_machine.h>
#include <varno/string.h>

namespace {

// What the stand-in driver was asked.
struct StandinCalls {
	int supported, prepare, enable, disable, reenable, faulting, free_irq, compose;
	int reenable_mode;
	int alloc_irq, alloc_nvec;
	int setup_irq[8], setup_index[8], setup_sub[8], nsetup;
	int fail_setup_sub; // msi_setup_irq fails for this sub-handle; 0: never
	int enable_result;
	bool enable_turns_on;
};
StandinCalls calls;

void reset_calls()
{
	memset(&calls, 0, sizeof(calls));
}

int standin_supported() { return ++calls.supported, 1; }
int standin_prepare() { return ++calls.prepare, 0; }
int standin_enable()
{
	calls.enable++;
	if (calls.enable_turns_on)
		irq_remapping_enabled = 1;
	return calls.enable_result;
}
void standin_disable() { calls.disable++; }
int standin_reenable(int mode)
{
	calls.reenable++;
	calls.reenable_mode = mode;
	return -5;
}
int standin_enable_faulting() { return ++calls.faulting, 3; }
int standin_free_irq(int) { return ++calls.free_irq, 0; }
void standin_compose(struct pci_dev *, unsigned int, unsigned int, struct msi_msg *msg, u8)
{
	calls.compose++;
	msg->address_lo = 0xfee00010; // remapped format
	msg->address_hi = 0;
	msg->data = 0;
}
int standin_msi_alloc(struct pci_dev *, int irq, int nvec)
{
	calls.alloc_irq = irq;
	calls.alloc_nvec = nvec;
	return 40; // the block's first table index
}
int standin_msi_setup(struct pci_dev *, unsigned int irq, int index, int sub_handle)
{
	if (sub_handle == calls.fail_setup_sub)
		return -ENOSPC;
	if (calls.nsetup < 8) {
		calls.setup_irq[calls.nsetup] = static_cast<int>(irq);
		calls.setup_index[calls.nsetup] = index;
		calls.setup_sub[calls.nsetup] = sub_handle;
	}
	calls.nsetup++;
	return 0;
}
int standin_ioapic_entry(int, struct IO_APIC_route_entry *, unsigned int, int, struct io_apic_irq_attr *)
{
	return 0;
}
int standin_affinity(struct irq_data *, const struct cpumask *, bool) { return 0; }
int standin_hpet(unsigned int, unsigned int) { return 0; }

struct irq_remap_ops standin_ops = {
	.supported = standin_supported,
	.prepare = standin_prepare,
	.enable = standin_enable,
	.disable = standin_disable,
	.reenable = standin_reenable,
	.enable_faulting = standin_enable_faulting,
	.setup_ioapic_entry = standin_ioapic_entry,
	.set_affinity = standin_affinity,
	.free_irq = standin_free_irq,
	.compose_msi_msg = standin_compose,
	.msi_alloc_irq = standin_msi_alloc,
	.msi_setup_irq = standin_msi_setup,
	.setup_hpet_msi = standin_hpet,
};

struct irq_remap_ops empty_ops = {};

// The core's state, put back when a case ends.
struct SavedRemapState {
	RestoreOnExit<struct irq_remap_ops *> ops{remap_ops};
	RestoreOnExit<int> disabled{disable_irq_remap};
	RestoreOnExit<int> enabled{irq_remapping_enabled};
};

// One interrupt with a vector configuration of its own, freed at the end.
struct TestIrq {
	unsigned int irq = irq_alloc_hwirqs(1, -1);
	~TestIrq()
	{
		if (irq)
			irq_free_hwirqs(irq, 1);
	}
	struct irq_cfg *cfg() const { return static_cast<struct irq_cfg *>(irq_get_chip_data(irq)); }
};

} // namespace

KTEST(irq_remapping, without_remapping_hardware_the_native_tables_stay)
{
	if (irq_remapping_enabled)
		KT_SKIP("a remapping driver turned remapping on");
	KT_EXPECT(x86_msi.setup_msi_irqs == native_setup_msi_irqs);
	KT_EXPECT(x86_msi.compose_msi_msg == native_compose_msi_msg);
	KT_EXPECT(x86_io_apic_ops.setup_entry == native_setup_ioapic_entry);
	KT_EXPECT(x86_io_apic_ops.eoi_ioapic_pin == native_eoi_ioapic_pin);
	KT_EXPECT(x86_io_apic_ops.set_affinity == native_ioapic_set_affinity);
	// Fault handling with remapping off is no error, driver or none.
	SavedRemapState saved;
	remap_ops = nullptr;
	KT_EXPECT_EQ(irq_remap_enable_fault_handling(), 0);
	KT_EXPECT_EQ(irq_remapping_reenable(IRQ_REMAP_XAPIC_MODE), 0);
	panic_if_irq_remap("not reached: remapping is off");
}

KTEST(irq_remapping, the_switch_gates_support_but_not_preparation)
{
	SavedRemapState saved;
	reset_calls();
	remap_ops = &standin_ops;
	disable_irq_remap = 1;
	KT_EXPECT_EQ(irq_remapping_supported(), 0);
	KT_EXPECT_EQ(calls.supported, 0);
	KT_EXPECT_EQ(irq_remapping_prepare(), 0);
	KT_EXPECT_EQ(calls.prepare, 1);
	disable_irq_remap = 0;
	KT_EXPECT_EQ(irq_remapping_supported(), 1);
	KT_EXPECT_EQ(calls.supported, 1);

	remap_ops = &empty_ops;
	KT_EXPECT_EQ(irq_remapping_supported(), 0);
	KT_EXPECT_EQ(irq_remapping_prepare(), -ENODEV);
	KT_EXPECT_EQ(irq_remapping_enable(), -ENODEV);
	remap_ops = nullptr;
	KT_EXPECT_EQ(irq_remapping_prepare(), -ENODEV);
	KT_EXPECT_EQ(irq_remapping_supported(), 0);
}

KTEST(irq_remapping, later_calls_reach_the_driver_only_while_remapping_is_on)
{
	SavedRemapState saved;
	reset_calls();
	remap_ops = &standin_ops;
	irq_remapping_enabled = 0;
	irq_remapping_disable();
	KT_EXPECT_EQ(irq_remapping_reenable(IRQ_REMAP_X2APIC_MODE), 0);
	KT_EXPECT_EQ(irq_remap_enable_fault_handling(), 0);
	KT_EXPECT_EQ(calls.disable + calls.reenable + calls.faulting, 0);

	irq_remapping_enabled = 1;
	irq_remapping_disable();
	KT_EXPECT_EQ(calls.disable, 1);
	KT_EXPECT_EQ(irq_remapping_reenable(IRQ_REMAP_X2APIC_MODE), -5);
	KT_EXPECT_EQ(calls.reenable_mode, IRQ_REMAP_X2APIC_MODE);
	KT_EXPECT_EQ(irq_remap_enable_fault_handling(), 3);
	remap_ops = &empty_ops;
	KT_EXPECT_EQ(irq_remap_enable_fault_handling(), -ENODEV);
	KT_EXPECT_EQ(irq_remapping_reenable(IRQ_REMAP_XAPIC_MODE), 0);
	irq_remapping_disable();
}

namespace {

// What irq_remapping_enable left in the platform's tables, read and put
// back while every other processor spins with interrupts off: no
// interrupt may meet a hook that is not really in force.
struct EnableRun {
	int result;
	struct x86_io_apic_ops ioapic;
	struct x86_msi_ops msi;
	int enabled;
};

int enable_and_restore(void *arg)
{
	auto *run = static_cast<EnableRun *>(arg);
	const struct x86_io_apic_ops ioapic = x86_io_apic_ops;
	const struct x86_msi_ops msi = x86_msi;
	const int enabled = irq_remapping_enabled;
	run->result = irq_remapping_enable();
	run->ioapic = x86_io_apic_ops;
	run->msi = x86_msi;
	run->enabled = irq_remapping_enabled;
	x86_io_apic_ops = ioapic;
	x86_msi = msi;
	irq_remapping_enabled = enabled;
	return 0;
}

} // namespace

KTEST(irq_remapping, enabling_installs_the_forwarding_hooks)
{
	if (irq_remapping_enabled)
		KT_SKIP("remapping is really on: the hooks are the system's");
	SavedRemapState saved;
	reset_calls();
	remap_ops = &standin_ops;
	calls.enable_turns_on = true;
	calls.enable_result = IRQ_REMAP_XAPIC_MODE;
	EnableRun run = {};
	KT_ASSERT_EQ(stop_machine(enable_and_restore, &run, nullptr), 0);
	KT_EXPECT_EQ(run.result, IRQ_REMAP_XAPIC_MODE);
	KT_EXPECT_EQ(run.enabled, 1);
	KT_EXPECT(run.ioapic.disable == irq_remapping_disable_io_apic);
	KT_EXPECT(run.ioapic.set_affinity == set_remapped_irq_affinity);
	KT_EXPECT(run.ioapic.setup_entry == setup_ioapic_remapped_entry);
	KT_EXPECT(run.ioapic.eoi_ioapic_pin == eoi_ioapic_pin_remapped);
	KT_EXPECT(run.ioapic.read == native_io_apic_read);
	KT_EXPECT(run.msi.setup_msi_irqs == irq_remapping_setup_msi_irqs);
	KT_EXPECT(run.msi.setup_hpet_msi == setup_hpet_msi_remapped);
	KT_EXPECT(run.msi.compose_msi_msg == compose_remapped_msi_msg);
	KT_EXPECT(run.msi.teardown_msi_irq == native_teardown_msi_irq);

	// A driver that fails leaves the native tables in place.
	calls.enable_turns_on = false;
	calls.enable_result = -EIO;
	run = {};
	KT_ASSERT_EQ(stop_machine(enable_and_restore, &run, nullptr), 0);
	KT_EXPECT_EQ(run.result, -EIO);
	KT_EXPECT_EQ(run.enabled, 0);
	KT_EXPECT(run.msi.setup_msi_irqs == native_setup_msi_irqs);
	KT_EXPECT(run.ioapic.eoi_ioapic_pin == native_eoi_ioapic_pin);
	KT_EXPECT(x86_msi.setup_msi_irqs == native_setup_msi_irqs);
}

KTEST(irq_remapping, a_remapped_irq_gets_the_chip_defaults_and_is_movable_in_process_context)
{
	SavedRemapState saved;
	TestIrq t;
	KT_ASSERT(t.irq && t.cfg());
	struct irq_chip chip = {};
	chip.name = "KT-MSI";
	KT_EXPECT(!setup_remapped_irq(static_cast<int>(t.irq), t.cfg(), &chip));
	KT_EXPECT(chip.irq_ack == nullptr);
	KT_EXPECT(!(irq_to_desc(t.irq)->status_use_accessors & IRQ_MOVE_PCNTXT));
	KT_EXPECT(!setup_remapped_irq(static_cast<int>(t.irq), nullptr, &chip));

	t.cfg()->remapped = 1;
	ScopeExit unmark([&t] { t.cfg()->remapped = 0; });
	KT_EXPECT(setup_remapped_irq(static_cast<int>(t.irq), t.cfg(), &chip));
	KT_EXPECT(irq_to_desc(t.irq)->status_use_accessors & IRQ_MOVE_PCNTXT);
	KT_EXPECT(chip.irq_ack != nullptr);
	KT_EXPECT(chip.irq_eoi != nullptr);
	KT_EXPECT(chip.irq_set_affinity == x86_io_apic_ops.set_affinity);
	KT_ASSERT(chip.irq_print_chip != nullptr);
	char text[32] = {};
	struct seq_file m = {};
	m.buf = text;
	m.size = sizeof(text) - 1;
	struct irq_data data = *irq_get_irq_data(t.irq);
	data.chip = &chip;
	chip.irq_print_chip(&data, &m);
	KT_EXPECT_STREQ(text, " IR-KT-MSI");

	// Teardown asks the driver to free only a remapped irq's entries.
	reset_calls();
	remap_ops = &standin_ops;
	free_remapped_irq(static_cast<int>(t.irq));
	KT_EXPECT_EQ(calls.free_irq, 1);
	t.cfg()->remapped = 0;
	free_remapped_irq(static_cast<int>(t.irq));
	KT_EXPECT_EQ(calls.free_irq, 1);
	remap_ops = &empty_ops;
	t.cfg()->remapped = 1;
	free_remapped_irq(static_cast<int>(t.irq));
}

KTEST(irq_remapping, composing_a_message_of_an_irq_not_remapped_is_native)
{
	SavedRemapState saved;
	TestIrq t;
	KT_ASSERT(t.irq && t.cfg());
	reset_calls();
	remap_ops = &standin_ops;
	struct msi_msg native = {}, got = {};
	native_compose_msi_msg(nullptr, t.irq, 1, &native, 0);
	compose_remapped_msi_msg(nullptr, t.irq, 1, &got, 0);
	KT_EXPECT_EQ(calls.compose, 0);
	KT_EXPECT_EQ(got.address_lo, native.address_lo);
	KT_EXPECT_EQ(got.data, native.data);

	t.cfg()->remapped = 1;
	ScopeExit unmark([&t] { t.cfg()->remapped = 0; });
	compose_remapped_msi_msg(nullptr, t.irq, 1, &got, 0);
	KT_EXPECT_EQ(calls.compose, 1);
	KT_EXPECT_EQ(got.address_lo, 0xfee00010u);

	// Forwarding with the slots missing.
	remap_ops = &empty_ops;
	struct msi_msg untouched = {1, 2, 3};
	compose_remapped_msi_msg(nullptr, t.irq, 1, &untouched, 0);
	KT_EXPECT_EQ(untouched.data, 3u);
	struct IO_APIC_route_entry entry = {};
	struct io_apic_irq_attr attr = {};
	KT_EXPECT_EQ(setup_ioapic_remapped_entry(static_cast<int>(t.irq), &entry, 0, 0x30, &attr), -ENODEV);
	KT_EXPECT_EQ(set_remapped_irq_affinity(irq_get_irq_data(t.irq), cpu_online_mask, false), 0);
	KT_EXPECT_EQ(setup_hpet_msi_remapped(t.irq, 0), -ENODEV);
	remap_ops = &standin_ops;
	KT_EXPECT_EQ(setup_ioapic_remapped_entry(static_cast<int>(t.irq), &entry, 0, 0x30, &attr), 0);
	KT_EXPECT_EQ(setup_hpet_msi_remapped(t.irq, 0), 0);
}

namespace {

constexpr int MSI_CAP = 0x50;

// A stand-in function with a 64-bit MSI capability and one descriptor, as
// the PCI MSI code hands them to the platform.
struct MsiFunction {
	pci_standin::Function fn{0};
	struct msi_desc *desc = nullptr;

	MsiFunction()
	{
		if (!fn.dev())
			return;
		pci_standin::add_capability(0, MSI_CAP, PCI_CAP_ID_MSI);
		pci_standin::put(0, MSI_CAP + PCI_MSI_FLAGS, 2, PCI_MSI_FLAGS_64BIT | (5 << 1));
		fn.dev()->msi_cap = MSI_CAP;
		desc = static_cast<struct msi_desc *>(kzalloc(sizeof(struct msi_desc), GFP_KERNEL));
		if (!desc)
			return;
		desc->msi_attrib.is_64 = 1;
		desc->msi_attrib.pos = MSI_CAP;
		desc->dev = fn.dev();
		INIT_LIST_HEAD(&desc->list);
		list_add_tail(&desc->list, &fn.dev()->msi_list);
	}
	~MsiFunction()
	{
		if (!desc)
			return;
		if (desc->irq)
			irq_free_hwirqs(desc->irq, static_cast<int>(desc->nvec_used));
		list_del(&desc->list);
		kfree(desc);
	}
	bool ok() const { return fn.dev() && desc; }
};

} // namespace

KTEST(irq_remapping, a_three_vector_msi_takes_a_block_of_four_entries)
{
	SavedRemapState saved;
	MsiFunction f;
	KT_ASSERT(f.ok());
	reset_calls();
	remap_ops = &standin_ops;
	KT_ASSERT_EQ(irq_remapping_setup_msi_irqs(f.fn.dev(), 3, PCI_CAP_ID_MSI), 0);
	KT_ASSERT(f.desc->irq != 0);
	KT_EXPECT_EQ(f.desc->nvec_used, 3u);
	KT_EXPECT_EQ(f.desc->msi_attrib.multiple, 2);
	KT_EXPECT_EQ(calls.alloc_irq, static_cast<int>(f.desc->irq));
	KT_EXPECT_EQ(calls.alloc_nvec, 4);
	KT_ASSERT_EQ(calls.nsetup, 2);
	for (int i = 0; i < 2; i++) {
		KT_EXPECT_EQ(calls.setup_irq[i], static_cast<int>(f.desc->irq) + i + 1);
		KT_EXPECT_EQ(calls.setup_index[i], 40);
		KT_EXPECT_EQ(calls.setup_sub[i], i + 1);
	}
	// The block's size reached the function's multiple-message field.
	KT_EXPECT_EQ(pci_standin::get(0, MSI_CAP + PCI_MSI_FLAGS, 2) & PCI_MSI_FLAGS_QSIZE, 2u << 4);
	for (unsigned int i = 0; i < 3; i++)
		KT_EXPECT(irq_get_chip(f.desc->irq + i) == &msi_chip);
}

KTEST(irq_remapping, a_refused_second_vector_frees_the_whole_block)
{
	SavedRemapState saved;
	MsiFunction f;
	KT_ASSERT(f.ok());
	reset_calls();
	remap_ops = &standin_ops;
	calls.fail_setup_sub = 1;
	KT_EXPECT_EQ(irq_remapping_setup_msi_irqs(f.fn.dev(), 3, PCI_CAP_ID_MSI), -ENOSPC);
	KT_EXPECT_EQ(f.desc->irq, 0u);
	KT_EXPECT_EQ(f.desc->nvec_used, 0u);
	KT_EXPECT_EQ(f.desc->msi_attrib.multiple, 0);
	// The first of the three interrupts is free again.
	KT_EXPECT(irq_get_chip_data(static_cast<unsigned int>(calls.alloc_irq)) == nullptr);

	// Without a driver table there is nothing to allocate from.
	remap_ops = nullptr;
	KT_EXPECT_EQ(irq_remapping_setup_msi_irqs(f.fn.dev(), 2, PCI_CAP_ID_MSI), -ENODEV);
	KT_EXPECT_EQ(f.desc->irq, 0u);
}

// "intremap=off,nosid": remapping and source checking off.
KTEST_MANUAL(irq_remapping_options, off_and_nosid)
{
	KT_EXPECT_EQ(disable_irq_remap, 1);
	KT_EXPECT_EQ(disable_sourceid_checking, 1);
	KT_EXPECT_EQ(no_x2apic_optout, 0);
	KT_EXPECT_EQ(irq_remapping_supported(), 0);
}

// "nointremap intremap=on": the later option wins.
KTEST_MANUAL(irq_remapping_options, on_after_nointremap)
{
	KT_EXPECT_EQ(disable_irq_remap, 0);
	KT_EXPECT_EQ(disable_sourceid_checking, 0);
}

// "intremap=,,nosid": only source checking off.
KTEST_MANUAL(irq_remapping_options, commas_then_nosid)
{
	KT_EXPECT_EQ(disable_irq_remap, 0);
	KT_EXPECT_EQ(disable_sourceid_checking, 1);
	KT_EXPECT_EQ(no_x2apic_optout, 0);
}
