// What the VT-d files share beside the public records: the DMAR table's
// parse and set-up steps, and the hooks the in-kernel tests use to run
// them on tables of their own.
#pragma once

#include <varno/dmar.h>
#include <varno/intel-iommu.h>
#include <varno/panic.h>
#include <asm/io_apic.h>
#include <asm/processor.h>
#include <asm/timex.h>
#include <asm/tsc.h>

// The bounded wait of every command that waits for a unit: polls until
// done() holds, relaxing between reads; a unit that takes longer than ten
// seconds stops the system.
template <typename Done>
void dmar_wait_op(Done &&done)
{
	const u64 start = get_cycles();
	const u64 timeout = dmar_rules::operation_timeout_cycles(tsc_khz);
	while (!done()) {
		if (get_cycles() - start > timeout)
			panic("DMAR hardware is malfunctioning\n");
		cpu_relax();
	}
}

extern "C" {
// The firmware warning for a unit at addr, given once per boot.
void warn_invalid_dmar(u64 addr, const char *message);
// Parses a DMAR table into the unit, RMRR and ATSR lists (a writer of
// them: under dmar_global_lock, or at boot before anything else runs).
int parse_dmar_table(struct acpi_table_header *table);
// A unit's intel_iommu: registers mapped, capabilities read.
int alloc_iommu(struct dmar_drhd_unit *drhd);
void free_iommu(struct intel_iommu *iommu);
// Frees a unit taken off the list: its scope, then its intel_iommu.
void dmar_free_drhd(struct dmar_drhd_unit *dmaru);
struct dmar_pci_notify_info *dmar_alloc_pci_notify_info(struct pci_dev *dev, unsigned long event);
void dmar_free_pci_notify_info(struct dmar_pci_notify_info *info);
// dmar_table_init with the table found by keep (which sets dmar_tbl, 0
// or an error).
int dmar_table_init_with(int (*keep)(void));
// Follows PCI hot-plug for the scopes once they are built.
extern struct notifier_block dmar_pci_bus_nb;
// The remembered dmar_table_init outcome and the scope status, for tests
// that set them aside and put them back.
int *dmar_table_init_result(void);
int *dmar_dev_scope_status_ref(void);
}

// Interrupt remapping: the IO-APICs and HPET blocks each unit covers, as
// the DMAR scopes name them (at most MAX_IO_APICS and MAX_HPET_TBS).
inline constexpr int MAX_HPET_TBS = 8;
struct ioapic_scope {
	struct intel_iommu *iommu;
	unsigned int id; // IO-APIC identifier
	unsigned int bus;
	unsigned int devfn;
};
struct hpet_scope {
	struct intel_iommu *iommu;
	u8 id; // HPET block number
	unsigned int bus;
	unsigned int devfn;
};
extern "C" {
// Filled while enabling interrupt remapping, read afterwards.
extern struct ioapic_scope ir_ioapic[MAX_IO_APICS];
extern int ir_ioapic_num;
extern struct hpet_scope ir_hpet[MAX_HPET_TBS];
extern int ir_hpet_num;
// Records the IO-APIC and HPET entries of one DRHD; -1 when a table is full.
int ir_parse_ioapic_hpet_scope(struct acpi_dmar_header *header, struct intel_iommu *iommu);
int parse_ioapics_under_ir(void);
// Entries of the remapping tables, per interrupt.
int alloc_irte(struct intel_iommu *iommu, int irq, u16 count);
int modify_irte(int irq, struct irte *irte_modified);
int get_irte(int irq, struct irte *entry);
int free_irte(int irq);
int intel_irq_remapping_supported(void);
int intel_enable_irq_remapping(void);
void disable_irq_remapping(void);
int reenable_irq_remapping(int eim);
int intel_setup_ioapic_entry(int irq, struct IO_APIC_route_entry *route_entry, unsigned int destination,
			     int vector, struct io_apic_irq_attr *attr);
int intel_ioapic_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force);
void intel_compose_msi_msg(struct pci_dev *pdev, unsigned int irq, unsigned int dest, struct msi_msg *msg,
			   u8 hpet_id);
int intel_msi_alloc_irq(struct pci_dev *dev, int irq, int nvec);
int intel_msi_setup_irq(struct pci_dev *pdev, unsigned int irq, int index, int sub_handle);
int intel_setup_hpet_msi(unsigned int irq, unsigned int id);
}
