// Message-signalled interrupts: the message a device writes (an address
// and a data value), the descriptor of one MSI block or one MSI-X vector
// on a device's list, and the operations that enable, mask and restore
// them.
#pragma once

#include <varno/iomap.h>
#include <varno/kobject.h>
#include <varno/list.h>
#include <varno/types.h>

struct msi_msg {
	u32 address_lo;
	u32 address_hi;
	u32 data;
};
static_assert(sizeof(struct msi_msg) == 12);
static_assert(__builtin_offsetof(struct msi_msg, address_hi) == 4);
static_assert(__builtin_offsetof(struct msi_msg, data) == 8);

// The capability identifiers of MSI and MSI-X; also the kind argument of
// the set-up and admission calls.
constexpr int PCI_CAP_ID_MSI = 0x05;
constexpr int PCI_CAP_ID_MSIX = 0x11;

// MSI capability registers, as offsets from the capability.
inline constexpr int PCI_MSI_FLAGS = 2;
inline constexpr u16 PCI_MSI_FLAGS_ENABLE = 0x0001;
inline constexpr u16 PCI_MSI_FLAGS_QMASK = 0x000e; // multiple message capable
inline constexpr u16 PCI_MSI_FLAGS_QSIZE = 0x0070; // multiple message enable
inline constexpr u16 PCI_MSI_FLAGS_64BIT = 0x0080;
inline constexpr u16 PCI_MSI_FLAGS_MASKBIT = 0x0100;
inline constexpr int PCI_MSI_ADDRESS_LO = 4;
inline constexpr int PCI_MSI_ADDRESS_HI = 8;  // 64-bit form only
inline constexpr int PCI_MSI_DATA_32 = 8;
inline constexpr int PCI_MSI_MASK_32 = 12;
inline constexpr int PCI_MSI_DATA_64 = 12;
inline constexpr int PCI_MSI_MASK_64 = 16;

// MSI-X capability registers, and the 16-byte vector table entry.
inline constexpr int PCI_MSIX_FLAGS = 2;
inline constexpr u16 PCI_MSIX_FLAGS_QSIZE = 0x07ff; // table size - 1
inline constexpr u16 PCI_MSIX_FLAGS_MASKALL = 0x4000;
inline constexpr u16 PCI_MSIX_FLAGS_ENABLE = 0x8000;
inline constexpr int PCI_MSIX_TABLE = 4;
inline constexpr u32 PCI_MSIX_TABLE_BIR = 0x7;
inline constexpr u32 PCI_MSIX_TABLE_OFFSET = ~0x7u;
inline constexpr unsigned int PCI_MSIX_ENTRY_SIZE = 16;
inline constexpr unsigned int PCI_MSIX_ENTRY_LOWER_ADDR = 0;
inline constexpr unsigned int PCI_MSIX_ENTRY_UPPER_ADDR = 4;
inline constexpr unsigned int PCI_MSIX_ENTRY_DATA = 8;
inline constexpr unsigned int PCI_MSIX_ENTRY_VECTOR_CTRL = 12;
inline constexpr u32 PCI_MSIX_ENTRY_CTRL_MASKBIT = 1;

struct pci_dev;
struct irq_data;

// One MSI block or one MSI-X vector, on its device's msi_list in
// allocation order. Created only by the enable operations and freed only
// by free_msi_irqs; masked is changed under the interrupt descriptor's
// lock once the vector has an interrupt.
struct msi_desc {
	struct {
		u8 is_msix : 1;
		u8 multiple : 3; // log2 of the MSI vectors allocated
		u8 maskbit : 1;	 // per-vector mask bits (MSI)
		u8 is_64 : 1;	 // 64-bit message address; always for MSI-X
		u8 pos;		 // capability offset
		u16 entry_nr;	 // MSI-X table index; 0 for MSI
		unsigned int default_irq; // the pin interrupt, given back at MSI shut-down
	} msi_attrib;

	u32 masked;	// MSI: the mask-bits register; MSI-X: the vector control word
	unsigned int irq; // first interrupt, 0 until assigned
	unsigned int nvec_used; // MSI vectors in use; 0 means 2^multiple
	struct list_head list;

	union {
		void __iomem *mask_base; // MSI-X: the mapped vector table
		u8 mask_pos;		 // MSI: offset of the mask-bits register
	};
	struct pci_dev *dev;

	struct msi_msg msg; // last written, for restore
	struct kobject kobj;
};

// An MSI-X table entry a driver asks for: entry in, vector out.
struct msix_entry {
	u32 vector;
	u16 entry;
};

// The controller object a bus may carry (its `msi`) in place of the
// platform's set-up.
struct msi_controller {
	struct module *owner;
	struct device *dev;
	struct list_head list;
	int (*setup_irq)(struct msi_controller *chip, struct pci_dev *dev, struct msi_desc *desc);
	void (*teardown_irq)(struct msi_controller *chip, unsigned int irq);
	int (*check_device)(struct msi_controller *chip, struct pci_dev *dev, int nvec, int type);
};

extern "C" {
// The driver interface.
int pci_enable_msi_range(struct pci_dev *dev, int minvec, int maxvec);
int pci_enable_msix(struct pci_dev *dev, struct msix_entry *entries, int nvec);
int pci_enable_msix_range(struct pci_dev *dev, struct msix_entry *entries, int minvec, int maxvec);
void pci_disable_msi(struct pci_dev *dev);
void pci_disable_msix(struct pci_dev *dev);
int pci_msi_vec_count(struct pci_dev *dev);
int pci_msix_vec_count(struct pci_dev *dev);
int pci_msi_enabled(void);
void pci_no_msi(void);

// The chip operations and the message accessors.
void mask_msi_irq(struct irq_data *data);
void unmask_msi_irq(struct irq_data *data);
void __read_msi_msg(struct msi_desc *entry, struct msi_msg *msg);
void __get_cached_msi_msg(struct msi_desc *entry, struct msi_msg *msg);
void __write_msi_msg(struct msi_desc *entry, struct msi_msg *msg);
void read_msi_msg(unsigned int irq, struct msi_msg *msg);
void get_cached_msi_msg(unsigned int irq, struct msi_msg *msg);
void write_msi_msg(unsigned int irq, struct msi_msg *msg);

// Core-internal.
void pci_msi_init_pci_dev(struct pci_dev *dev);
void pci_msi_shutdown(struct pci_dev *dev);
void pci_msix_shutdown(struct pci_dev *dev);
void pci_restore_msi_state(struct pci_dev *dev);
void msi_remove_pci_irq_vectors(struct pci_dev *dev);
int pci_msi_check_device(struct pci_dev *dev, int nvec, int type);

// The architecture's side: the platform table forwards these.
int arch_setup_msi_irqs(struct pci_dev *dev, int nvec, int type);
int arch_setup_msi_irq(struct pci_dev *dev, struct msi_desc *desc);
void arch_teardown_msi_irqs(struct pci_dev *dev);
void arch_teardown_msi_irq(unsigned int irq);
void arch_restore_msi_irqs(struct pci_dev *dev);
u32 arch_msi_mask_irq(struct msi_desc *desc, u32 mask, u32 flag);
u32 arch_msix_mask_irq(struct msi_desc *desc, u32 flag);
int arch_msi_check_device(struct pci_dev *dev, int nvec, int type);
void default_teardown_msi_irqs(struct pci_dev *dev);
void default_restore_msi_irqs(struct pci_dev *dev);
u32 default_msi_mask_irq(struct msi_desc *desc, u32 mask, u32 flag);
u32 default_msix_mask_irq(struct msi_desc *desc, u32 flag);
}

