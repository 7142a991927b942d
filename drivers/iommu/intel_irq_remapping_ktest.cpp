// Interrupt remapping on QEMU's intel-iommu (intremap=on): the unit's
// table and mode, IO-APIC pins (the timer's and the serial port's) written
// as remapped entries, MSI of QEMU's edu devices arriving through their
// entries with the requester they may come from (their own identity on the
// root bus, the bus range behind a PCIe-to-PCI bridge), an MSI-X block,
// the handle-mask limit, blocks and their sub-handles, affinity changes,
// HPET blocks, the firmware checks of enabling and support, and the
// scopes following a device removed and found again. With "intremap=off"
// or "nointremap" remapping stays off.
#include "dmar_ktest.h"

#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/irq_remapping.h>
#include <asm/page.h>
#include <varno/atomic.h>
#include <varno/bitmap.h>
#include <varno/cpumask.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/init.h>
#include <varno/irqdesc.h>
#include <varno/irqflags.h>
#include <varno/ktest_printk.h>
#include <varno/ktest_wait.h>
#include <varno/msi.h>
#include <varno/panic.h>
#include <varno/sprintf.h>
#include <varno/smp.h>

using namespace dmar_ktest;

namespace {


struct intel_iommu *live_unit()
{
	if (!irq_remapping_enabled || list_empty(&dmar_drhd_units))
		return nullptr;
	return list_first_entry(&dmar_drhd_units, struct dmar_drhd_unit, list)->iommu;
}

struct irte entry_of(struct irq_cfg *cfg)
{
	const struct irq_2_iommu &r = cfg->irq_2_iommu;
	return r.iommu->ir_table->base[r.irte_index + r.sub_handle];
}

bool block_used(struct intel_iommu *iommu, int index, int count)
{
	for (int i = index; i < index + count; i++)
		if (!test_bit(i, iommu->ir_table->bitmap))
			return false;
	return true;
}

bool block_free(struct intel_iommu *iommu, int index, int count)
{
	for (int i = index; i < index + count; i++)
		if (test_bit(i, iommu->ir_table->bitmap))
			return false;
	return true;
}

} // namespace

#define NEEDS_REMAPPING(iommu)                                                                         \
	struct intel_iommu *iommu = live_unit();                                                       \
	if (!iommu)                                                                                    \
		KT_SKIP("interrupt remapping is off (-device intel-iommu,intremap=on on q35)")

KTEST(intel_irq_remap, remapping_is_on_in_xapic_mode)
{
	NEEDS_REMAPPING(iommu);
	KT_EXPECT(remap_ops == &intel_irq_remap_ops);
	KT_ASSERT(iommu->ir_table != nullptr);
	KT_EXPECT(iommu->qi != nullptr);
	const u32 sts = dmar_readl(iommu, dmar_reg::gsts);
	KT_EXPECT(sts & dmar_gcmd::ire);
	KT_EXPECT(sts & dmar_gcmd::sirtp);
	KT_EXPECT(sts & dmar_gcmd::qie);
	// Interrupts in the compatibility format are blocked.
	KT_EXPECT(!(sts & dmar_gcmd::cfi));
	KT_EXPECT(iommu->gcmd & dmar_gcmd::ire);
	// The processor has no x2APIC here: xAPIC mode, 65,536 entries.
	KT_EXPECT_EQ(dmar_readq(iommu, dmar_reg::irta), dmar_rules::irta_value(__pa(iommu->ir_table->base), false));
	KT_EXPECT_EQ(intel_irq_remapping_supported(), 1);
	// The fault interrupt is set up.
	KT_EXPECT(iommu->irq != 0);
}

KTEST(intel_irq_remap, ioapic_pins_are_remapped_entries)
{
	NEEDS_REMAPPING(iommu);
	u16 ioapic_sid = 0;
	for (int i = 0; i < ir_ioapic_num; i++)
		if (ir_ioapic[i].id == unsigned(mpc_ioapic_id(0)))
			ioapic_sid = u16(ir_ioapic[i].bus << 8 | ir_ioapic[i].devfn);
	// QEMU puts its IO-APIC at ff:00.0.
	KT_EXPECT_EQ(ioapic_sid, 0xff00);
	// The timer (through pin 2) and the serial port.
	const unsigned int pins[] = {0, 4};
	for (unsigned int irq : pins) {
		struct irq_cfg *cfg = irq_cfg(irq);
		KT_ASSERT(cfg != nullptr);
		KT_EXPECT(cfg->remapped);
		KT_ASSERT(cfg->irq_2_iommu.iommu == iommu);
		KT_ASSERT(cfg->irq_2_pin != nullptr);
		const auto f = entry_of(cfg);
		KT_EXPECT(f.present);
		KT_EXPECT_EQ(f.vector, cfg->vector);
		KT_EXPECT(f.redir_hint);
		KT_EXPECT(!f.trigger_mode);
		KT_EXPECT_EQ(f.svt, SVT_VERIFY_SID_SQ);
		KT_EXPECT_EQ(f.sq, SQ_ALL_16);
		KT_EXPECT_EQ(f.sid, ioapic_sid);
		KT_EXPECT_EQ(u32(f.dst_mode), apic->irq_dest_mode);
		struct IO_APIC_route_entry e = ioapic_read_entry(cfg->irq_2_pin->apic, cfg->irq_2_pin->pin);
		u64 raw;
		memcpy(&raw, &e, sizeof(raw));
		KT_EXPECT_EQ(dmar_rules::bits(raw, 48, 48), 1u);
		KT_EXPECT_EQ(dmar_rules::bits(raw, 0, 7), unsigned(cfg->irq_2_pin->pin));
		const u64 index = dmar_rules::bits(raw, 49, 63) | dmar_rules::bits(raw, 11, 11) << 15;
		KT_EXPECT_EQ(index, cfg->irq_2_iommu.irte_index);
		KT_EXPECT(test_bit(int(index), iommu->ir_table->bitmap));
	}
	// The timer's interrupts came through its entry (the boot's timer
	// check needs them).
	KT_EXPECT(kstat_irqs(0) > 0);
}

namespace {

constinit atomic_t edu_count;
constinit void __iomem *edu_regs;

irqreturn_t edu_interrupt(int, void *)
{
	const u32 status = ioread32(static_cast<u8 __iomem *>(edu_regs) + EDU_STATUS);
	if (!status)
		return IRQ_NONE;
	iowrite32(status, static_cast<u8 __iomem *>(edu_regs) + EDU_ACK);
	atomic_inc(&edu_count);
	return IRQ_HANDLED;
}

} // namespace

KTEST(intel_irq_remap, edu_msi_arrives_through_its_entry_with_its_requester)
{
	NEEDS_REMAPPING(iommu);
	int tried = 0;
	struct pci_dev *edu = nullptr;
	while ((edu = pci_get_device(EDU_VENDOR, EDU_DEVICE, edu)) != nullptr) {
		tried++;
		KT_ASSERT_EQ(pci_enable_device(edu), 0);
		pci_set_master(edu);
		edu_regs = pci_ioremap_bar(edu, 0);
		KT_ASSERT(edu_regs != nullptr);
		KT_ASSERT_EQ(pci_enable_msi_range(edu, 1, 1), 1);
		struct irq_cfg *cfg = irq_cfg(edu->irq);
		KT_ASSERT(cfg && cfg->remapped);
		const int index = cfg->irq_2_iommu.irte_index;
		KT_EXPECT_EQ(cfg->irq_2_iommu.sub_handle, 0);
		KT_EXPECT_EQ(cfg->irq_2_iommu.irte_mask, 0);

		// The message names the entry only.
		u32 lo = 0, data = 0;
		pci_read_config_dword(edu, edu->msi_cap + PCI_MSI_ADDRESS_LO, &lo);
		const auto want = dmar_rules::ir_msi_compose(u16(index), 0);
		KT_EXPECT_EQ(lo, want.address_lo);
		u16 flags = 0;
		pci_read_config_word(edu, edu->msi_cap + PCI_MSI_FLAGS, &flags);
		const int data_at = (flags & PCI_MSI_FLAGS_64BIT) ? PCI_MSI_DATA_64 : PCI_MSI_DATA_32;
		pci_read_config_dword(edu, edu->msi_cap + data_at, &data);
		KT_EXPECT_EQ(data & 0xFFFF, 0u);

		const auto f = entry_of(cfg);
		KT_EXPECT(f.present);
		KT_EXPECT_EQ(f.vector, cfg->vector);
		if (!edu->bus->parent) {
			// On the root bus: its own identity.
			KT_EXPECT_EQ(f.svt, SVT_VERIFY_SID_SQ);
			KT_EXPECT_EQ(f.sid, u16(edu->bus->number << 8 | edu->devfn));
		} else {
			struct pci_dev *bridge = pci_find_upstream_pcie_bridge(edu);
			KT_ASSERT(bridge != nullptr);
			// Behind a PCIe-to-PCI bridge: the bus range from the
			// bridge's bus to the device's.
			KT_EXPECT_EQ(f.svt, SVT_VERIFY_BUS);
			KT_EXPECT_EQ(f.sid, u16(bridge->bus->number << 8 | edu->bus->number));
		}

		if (edu->bus->parent) {
			// QEMU 7.2 checks a bus range the other way round (end
			// bus in bits 8..15): behind the bridge the message is
			// shown to arrive with the check off ("intremap=nosid").
			pci_disable_msi(edu);
			KT_EXPECT(block_free(iommu, index, 1));
			const int saved = disable_sourceid_checking;
			disable_sourceid_checking = 1;
			const int ret = pci_enable_msi_range(edu, 1, 1);
			disable_sourceid_checking = saved;
			KT_ASSERT_EQ(ret, 1);
			cfg = irq_cfg(edu->irq);
			KT_ASSERT(cfg && cfg->remapped);
			KT_EXPECT_EQ(entry_of(cfg).svt, SVT_NO_VERIFY);
		}
		const unsigned int msi_irq = edu->irq;
		const int msi_index = cfg->irq_2_iommu.irte_index;
		atomic_set(&edu_count, 0);
		KT_ASSERT_EQ(request_irq(msi_irq, edu_interrupt, 0, "edu-ir-ktest", &edu_count), 0);
		iowrite32(1, static_cast<u8 __iomem *>(edu_regs) + EDU_RAISE);
		KT_EXPECT(ktest_wait_bounded([] { return atomic_read(&edu_count) >= 1; }));
		iowrite32(2, static_cast<u8 __iomem *>(edu_regs) + EDU_RAISE);
		KT_EXPECT(ktest_wait_bounded([] { return atomic_read(&edu_count) >= 2; }));
		free_irq(msi_irq, &edu_count);
		pci_disable_msi(edu);
		KT_EXPECT(block_free(iommu, msi_index, 1));
		KT_EXPECT_EQ(dmar_rules::irte_raw(iommu->ir_table->base[msi_index]).low, 0u);
		iounmap(edu_regs);
		edu_regs = nullptr;
	}
	KT_EXPECT_EQ(tried, 2);
}

KTEST(intel_irq_remap, msix_block_of_three_takes_four_aligned_entries)
{
	NEEDS_REMAPPING(iommu);
	struct pci_dev *nic = dmar_ktest::find_pci(E1000E_VENDOR, E1000E_DEVICE);
	if (!nic)
		KT_SKIP("no e1000e (-device e1000e)");
	KT_ASSERT_EQ(pci_enable_device(nic), 0);
	struct msix_entry entries[3] = {{0, 0}, {0, 1}, {0, 2}};
	KT_ASSERT_EQ(pci_enable_msix(nic, entries, 3), 0);
	struct irq_cfg *first = irq_cfg(entries[0].vector);
	KT_ASSERT(first && first->remapped);
	const int index = first->irq_2_iommu.irte_index;
	KT_EXPECT_EQ(first->irq_2_iommu.irte_mask, 2);
	KT_EXPECT_EQ(index % 4, 0);
	KT_EXPECT(block_used(iommu, index, 4));
	for (int k = 0; k < 3; k++) {
		struct irq_cfg *cfg = irq_cfg(entries[k].vector);
		KT_ASSERT(cfg && cfg->remapped);
		KT_EXPECT_EQ(cfg->irq_2_iommu.irte_index, index);
		KT_EXPECT_EQ(cfg->irq_2_iommu.sub_handle, k);
		KT_EXPECT(entry_of(cfg).present);
		// A PCI Express function: its own identity.
		KT_EXPECT_EQ(entry_of(cfg).sid, u16(nic->bus->number << 8 | nic->devfn));
	}
	pci_disable_msix(nic);
	KT_EXPECT(block_free(iommu, index, 4));
	pci_dev_put(nic);
}

KTEST(intel_irq_remap, handle_mask_limit_refuses_large_blocks)
{
	NEEDS_REMAPPING(iommu);
	const unsigned int irq = irq_alloc_hwirqs(1, -1);
	KT_ASSERT(irq != 0);
	KtestPrintkUnlimitedGuard unlimited;
	const u64 ecap = iommu->ecap;
	// A unit that invalidates blocks of at most two entries.
	iommu->ecap = (ecap & ~(0xFull << 20)) | (1ull << 20);
	const auto seq = ktest_log_seq();
	KT_EXPECT_EQ(alloc_irte(iommu, int(irq), 3), -1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "Requested mask 2 exceeds the max invalidation handle mask value 1"), 1);
	const int two = alloc_irte(iommu, int(irq), 2);
	iommu->ecap = ecap;
	KT_EXPECT(two >= 0);
	KT_EXPECT_EQ(two % 2, 0);
	KT_EXPECT_EQ(free_irte(int(irq)), 0);
	KT_EXPECT(block_free(iommu, two, 2));
	KT_EXPECT_EQ(alloc_irte(iommu, int(irq), 0), -1);
	irq_free_hwirqs(irq, 1);
}

KTEST(intel_irq_remap, second_irq_of_a_block_frees_only_its_record)
{
	NEEDS_REMAPPING(iommu);
	struct pci_dev *edu = dmar_ktest::find_pci(EDU_VENDOR, EDU_DEVICE, 0);
	if (!edu)
		KT_SKIP("needs an edu device on the root bus");
	const unsigned int irq = irq_alloc_hwirqs(2, -1);
	KT_ASSERT(irq != 0);
	const int index = intel_msi_alloc_irq(edu, int(irq), 2);
	KT_ASSERT(index >= 0);
	KT_EXPECT_EQ(intel_msi_setup_irq(edu, irq + 1, index, 1), 0);
	struct irq_cfg *second = irq_cfg(irq + 1);
	KT_EXPECT(second->remapped);
	KT_EXPECT_EQ(second->irq_2_iommu.irte_index, index);
	KT_EXPECT_EQ(second->irq_2_iommu.sub_handle, 1);
	// Entries are written for each.
	struct msi_msg msg;
	intel_compose_msi_msg(edu, irq + 1, 0, &msg, 0);
	KT_EXPECT_EQ(msg.data, 1u);
	KT_EXPECT(iommu->ir_table->base[index + 1].present);

	KT_EXPECT_EQ(free_irte(int(irq + 1)), 0);
	KT_EXPECT(!second->remapped);
	KT_EXPECT(second->irq_2_iommu.iommu == nullptr);
	KT_EXPECT(block_used(iommu, index, 2));
	KT_EXPECT_EQ(free_irte(int(irq)), 0);
	KT_EXPECT(block_free(iommu, index, 2));
	KT_EXPECT_EQ(dmar_rules::irte_raw(iommu->ir_table->base[index + 1]).low, 0u);
	irq_free_hwirqs(irq, 2);
	pci_dev_put(edu);
}

KTEST(intel_irq_remap, affinity_rewrites_the_entry)
{
	NEEDS_REMAPPING(iommu);
	if (num_online_cpus() < 2)
		KT_SKIP("needs two processors");
	const unsigned int irq = 4;
	struct irq_cfg *cfg = irq_cfg(irq);
	KT_ASSERT(cfg && cfg->remapped);
	struct irq_data *data = irq_get_irq_data(irq);
	const unsigned int cpus[] = {1, 0};
	for (unsigned int cpu : cpus) {
		KT_ASSERT_EQ(intel_ioapic_set_affinity(data, cpumask_of(cpu), false), 0);
		const auto f = entry_of(cfg);
		unsigned int dest = 0;
		KT_ASSERT_EQ(apic->cpu_mask_to_apicid_and(&cfg->domain, cpumask_of(cpu), &dest), 0);
		KT_EXPECT_EQ(f.dest_id, dmar_rules::irte_dest(dest, x2apic_mode));
		KT_EXPECT_EQ(f.vector, cfg->vector);
		KT_EXPECT(cpumask_test_cpu(int(cpu), data->affinity));
	}
	// No online processor in the mask; an interrupt without an entry.
	cpumask_t none;
	cpumask_clear(&none);
	KT_EXPECT_EQ(intel_ioapic_set_affinity(data, &none, false), -EINVAL);
	const unsigned int plain = irq_alloc_hwirqs(1, -1);
	KT_ASSERT(plain != 0);
	KT_EXPECT_EQ(intel_ioapic_set_affinity(irq_get_irq_data(plain), cpumask_of(0), false), -EBUSY);
	irq_free_hwirqs(plain, 1);
}

KTEST(intel_irq_remap, hpet_block_is_checked_without_its_function)
{
	NEEDS_REMAPPING(iommu);
	KtestPrintkUnlimitedGuard unlimited;
	const unsigned int irq = irq_alloc_hwirqs(1, -1);
	KT_ASSERT(irq != 0);
	// QEMU's table names no HPET block: its messages go unchecked.
	KT_EXPECT_EQ(intel_setup_hpet_msi(irq, 0), -1);

	dmar_ktest::IrScopesAside scopes(false);
	KT_ASSERT(scopes.ok());
	TableBuilder t;
	const u8 path[1][2] = {{0x1f, 7}};
	t.drhd(0, 0, 0xfed90000).scope(ACPI_DMAR_SCOPE_TYPE_HPET, 5, 0, path, 1).end();
	auto *header = reinterpret_cast<struct acpi_dmar_header *>(reinterpret_cast<u8 *>(t.table()) +
								   sizeof(struct acpi_table_dmar));
	auto seq = ktest_log_seq();
	KT_EXPECT_EQ(ir_parse_ioapic_hpet_scope(header, iommu), 0);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "HPET id 5 under DRHD base 0xfed90000"), 1);
	KT_EXPECT_EQ(intel_setup_hpet_msi(irq, 6), -1);
	KT_ASSERT_EQ(intel_setup_hpet_msi(irq, 5), 0);
	struct irq_cfg *cfg = irq_cfg(irq);
	KT_EXPECT(cfg->remapped);
	struct msi_msg msg;
	intel_compose_msi_msg(nullptr, irq, 0, &msg, 5);
	const auto f = entry_of(cfg);
	KT_EXPECT_EQ(f.svt, SVT_VERIFY_SID_SQ);
	KT_EXPECT_EQ(f.sq, SQ_13_IGNORE_3);
	KT_EXPECT_EQ(f.sid, 0x00ffu);
	KT_EXPECT_EQ(msg.address_lo, dmar_rules::ir_msi_compose(cfg->irq_2_iommu.irte_index, 0).address_lo);
	// A block the table does not name: no check, with a warning.
	seq = ktest_log_seq();
	intel_compose_msi_msg(nullptr, irq, 0, &msg, 6);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "Failed to set source-id of HPET block (6)"), 1);
	KT_EXPECT_EQ(entry_of(cfg).svt, SVT_NO_VERIFY);
	KT_EXPECT_EQ(free_irte(int(irq)), 0);
	irq_free_hwirqs(irq, 1);
}

KTEST(intel_irq_remap, source_checks_off_with_nosid)
{
	NEEDS_REMAPPING(iommu);
	struct pci_dev *edu = dmar_ktest::find_pci(EDU_VENDOR, EDU_DEVICE, 0);
	if (!edu)
		KT_SKIP("needs an edu device on the root bus");
	const unsigned int irq = irq_alloc_hwirqs(1, -1);
	KT_ASSERT(irq != 0);
	KT_ASSERT(intel_msi_alloc_irq(edu, int(irq), 1) >= 0);
	const int saved = disable_sourceid_checking;
	disable_sourceid_checking = 1;
	struct msi_msg msg;
	intel_compose_msi_msg(edu, irq, 0, &msg, 0);
	disable_sourceid_checking = saved;
	KT_EXPECT_EQ(entry_of(irq_cfg(irq)).svt, SVT_NO_VERIFY);
	KT_EXPECT_EQ(free_irte(int(irq)), 0);
	irq_free_hwirqs(irq, 1);
	pci_dev_put(edu);
}

KTEST(intel_irq_remap, disable_and_reenable_keep_the_tables)
{
	NEEDS_REMAPPING(iommu);
	const u64 irta = dmar_readq(iommu, dmar_reg::irta);
	const struct irte timer = entry_of(irq_cfg(0));
	{
		IrqSaveGuard irqs;
		disable_irq_remapping();
		KT_EXPECT(!(dmar_readl(iommu, dmar_reg::gsts) & dmar_gcmd::ire));
		KT_EXPECT(!(iommu->gcmd & dmar_gcmd::ire));
		KT_EXPECT_EQ(reenable_irq_remapping(0), 0);
	}
	KT_EXPECT(dmar_readl(iommu, dmar_reg::gsts) & dmar_gcmd::ire);
	KT_EXPECT_EQ(dmar_readq(iommu, dmar_reg::irta), irta);
	KT_EXPECT_EQ(dmar_rules::irte_raw(entry_of(irq_cfg(0))).low, dmar_rules::irte_raw(timer).low);
	// Interrupts still arrive: the local timer ticks on.
	const unsigned long start = jiffies;
	KT_EXPECT(ktest_wait_bounded([&] { return time_after(jiffies, start + 2); }));
}

KTEST(intel_irq_remap, removed_device_takes_its_slot_again)
{
	NEEDS_REMAPPING(iommu);
	struct dmar_drhd_unit *unit = list_first_entry(&dmar_drhd_units, struct dmar_drhd_unit, list);
	struct pci_dev *edu = dmar_ktest::find_pci(EDU_VENDOR, EDU_DEVICE, 0);
	if (!edu)
		KT_SKIP("needs an edu device on the root bus");
	int slot = -1;
	KT_ASSERT(scope_holds_dev(unit->devices, unit->devices_cnt, &edu->dev, &slot));
	u8 bus = 0, devfn = 0;
	KT_EXPECT(device_to_iommu(&edu->dev, &bus, &devfn) == iommu);
	KT_EXPECT_EQ(devfn, edu->devfn);
	struct pci_bus *root = edu->bus;
	const unsigned int edu_devfn = edu->devfn;
	pci_dev_put(edu);

	pci_stop_and_remove_bus_device_locked(edu);
	KT_EXPECT(unit->devices[slot].dev == nullptr);
	pci_rescan_bus(root);
	struct pci_dev *again = dmar_ktest::find_pci(EDU_VENDOR, EDU_DEVICE, 0);
	KT_ASSERT(again != nullptr);
	KT_EXPECT_EQ(again->devfn, edu_devfn);
	int slot_again = -1;
	KT_EXPECT(scope_holds_dev(unit->devices, unit->devices_cnt, &again->dev, &slot_again));
	KT_EXPECT_EQ(slot_again, slot);
	KT_EXPECT(dmar_find_matched_drhd_unit(again) == unit);
	pci_dev_put(again);
}

// ---------------------------------------------------------------------
// Enabling and support on tables of the test's own.

KTEST(intel_irq_remap, uncovered_ioapic_keeps_remapping_off)
{
	KT_FAKE_UNIT_PAGES(pages);
	if (nr_ioapics < 1)
		KT_SKIP("no IO-APIC");
	KT_ASSERT(pages.set(0, FAKE_CAP, FAKE_ECAP_IR));
	KtestPrintkUnlimitedGuard unlimited;
	const int enabled = irq_remapping_enabled;
	StateAside aside;
	TableBuilder t(38, ACPI_DMAR_INTR_REMAP);
	const u8 path[1][2] = {{0x1f, 0}};
	t.drhd(ACPI_DMAR_INCLUDE_ALL, 0, pages.phys(0)).scope(ACPI_DMAR_SCOPE_TYPE_IOAPIC, 9, 0xf0, path, 1).end();
	KT_ASSERT_EQ(aside.parse(t.table()), 0);
	const int disabled = disable_irq_remap;
	disable_irq_remap = 0;
	KT_EXPECT_EQ(intel_irq_remapping_supported(), 1);
	disable_irq_remap = disabled;
	const auto seq = ktest_log_seq();
	KT_EXPECT_EQ(intel_enable_irq_remapping(), -1);
	char msg[96];
	snprintf(msg, sizeof(msg), "[Firmware Bug]: ioapic %d has no mapping iommu, interrupt remapping will be disabled",
		 mpc_ioapic_id(0));
	KT_EXPECT_EQ(ktest_log_records_since(seq, msg), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "Not enable interrupt remapping"), 1);
	KT_EXPECT_EQ(irq_remapping_enabled, enabled);
	KT_EXPECT(unit_at(pages.phys(0))->iommu->ir_table == nullptr);
}

KTEST(intel_irq_remap, support_needs_the_table_flag_and_every_unit)
{
	KT_FAKE_UNIT_PAGES(pages);
	KT_ASSERT(pages.set(0, FAKE_CAP, FAKE_ECAP_IR));
	KT_ASSERT(pages.set(1, FAKE_CAP, FAKE_ECAP_NO_IR));
	struct Case {
		u8 flags;
		bool second_without;
		int disabled;
		int want;
	} cases[] = {
		{ACPI_DMAR_INTR_REMAP, false, 0, 1},
		{ACPI_DMAR_INTR_REMAP, true, 0, 0},
		{0, false, 0, 0},
		{ACPI_DMAR_INTR_REMAP, false, 1, 0},
	};
	const int saved = disable_irq_remap;
	for (const Case &c : cases) {
		StateAside aside;
		TableBuilder t(38, c.flags);
		t.drhd(0, 0, pages.phys(0)).end();
		t.drhd(0, 0, pages.phys(c.second_without ? 1 : 2)).end();
		if (!c.second_without)
			KT_ASSERT(pages.set(2, FAKE_CAP, FAKE_ECAP_IR));
		KT_ASSERT_EQ(aside.parse(t.table()), 0);
		disable_irq_remap = c.disabled;
		KT_EXPECT_EQ(intel_irq_remapping_supported(), c.want);
		disable_irq_remap = saved;
		KT_EXPECT_EQ(dmar_ir_support(), c.flags & ACPI_DMAR_INTR_REMAP);
	}
	// A chipset with the erratum: refused, remapping switched off, tainted.
	{
		StateAside aside;
		TableBuilder t(38, ACPI_DMAR_INTR_REMAP);
		t.drhd(0, 0, pages.phys(0)).end();
		KT_ASSERT_EQ(aside.parse(t.table()), 0);
		const int broken = irq_remap_broken;
		irq_remap_broken = 1;
		disable_irq_remap = 0;
		KtestPrintkUnlimitedGuard unlimited;
		const auto seq = ktest_log_seq();
		KT_EXPECT_EQ(intel_irq_remapping_supported(), 0);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "This system BIOS has enabled interrupt remapping"), 1);
		KT_EXPECT_EQ(disable_irq_remap, 1);
		KT_EXPECT(test_taint(TAINT_FIRMWARE_WORKAROUND));
		irq_remap_broken = broken;
		disable_irq_remap = saved;
	}
}

KTEST(intel_irq_remap, off_when_asked)
{
	if (!strstr(saved_command_line, "intremap=off") && !strstr(saved_command_line, "nointremap"))
		KT_SKIP("remapping was not switched off on the command line");
	KT_EXPECT_EQ(irq_remapping_enabled, 0);
	KT_EXPECT_EQ(disable_irq_remap, 1);
	KT_EXPECT_EQ(ktest_log_count("Enabled IRQ remapping"), 0);
	struct irq_cfg *cfg = irq_cfg(4);
	KT_EXPECT(!cfg || !cfg->remapped);
	// The table was still read: the units were there until the end of boot.
	// The report is early in the boot: every kept record is searched, not
	// only the newest part of the log that the machine's devices fill.
	KT_EXPECT(ktest_log_records_since(0, "dmar: IOMMU 0: reg_base_addr fed90000") >= 1);
}
