// The AER service's own records: a bound root port's context with its
// ring of error sources, and the error information gathered for one
// source. Shared by the service (aerdrv.cpp), the recovery core
// (aerdrv_core.cpp), the firmware-first decision (aerdrv_acpi.cpp) and the
// printer (aerdrv_errprint.cpp).
#pragma once

#include <varno/aer.h>
#include <varno/irqreturn.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/pcie_port.h>
#include <varno/spinlock_types.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

#include "aer_rules.h"

inline constexpr int AER_MAX_MULTI_ERR_DEVICES = 5;
inline constexpr unsigned int AER_ERROR_SOURCES_MAX = aer_rules::AER_ERROR_SOURCES_MAX;
inline constexpr u32 AER_LOG_TLP_MASKS = aer_rules::AER_LOG_TLP_MASKS;

// Device Control's reporting enables and Root Control's system-error
// enables.
inline constexpr u16 PCI_EXP_AER_FLAGS = 0x0001 | 0x0002 | 0x0004 | 0x0008;
inline constexpr u16 SYSTEM_ERROR_INTR_ON_MESG_MASK = 0x0001 | 0x0002 | 0x0004;

struct aer_err_info {
	struct pci_dev *dev[AER_MAX_MULTI_ERR_DEVICES];
	int error_dev_num;
	unsigned int id : 16;
	unsigned int severity : 2; // 0 non-fatal, 1 fatal, 2 correctable
	unsigned int __pad1 : 5;
	unsigned int multi_error_valid : 1;
	unsigned int first_error : 5;
	unsigned int __pad2 : 2;
	unsigned int tlp_header_valid : 1;
	unsigned int status; // status bits, masked bits included
	unsigned int mask;   // the mask register when read
	struct aer_header_log_regs tlp;
};

struct aer_err_source {
	u32 status; // root error status
	u32 id;	    // error source identification
};

struct aer_rpc {
	struct pcie_device *rpd;
	struct work_struct dpc_handler; // runs aer_isr
	struct aer_err_source e_sources[AER_ERROR_SOURCES_MAX]; // under e_lock
	u16 prod_idx; // under e_lock
	u16 cons_idx; // under e_lock
	int isr;      // the interrupt was requested
	spinlock_t e_lock; // with interrupts disabled: the ring and the root status
	struct mutex rpc_mutex; // one error-processing pass at a time
	wait_queue_head_t wait_release; // woken after each pass
};

extern "C" {
extern bool pcie_aer_forceload;
extern bool pcie_aer_nosourceid;
extern struct pcie_port_service_driver aerdriver;

// The work item: drains the port's ring.
void aer_isr(struct work_struct *work);
// The shared interrupt handler of a root port's AER service.
irqreturn_t aer_irq(int irq, void *context);
// Stores one error source as the interrupt would (the interrupt's body,
// also the way tests feed a source): 1 stored, 0 dropped (ring full).
int aer_store_source(struct aer_rpc *rpc, u32 status, u32 id);
// Runs the recovery steps of one error at a device.
void do_recovery(struct pci_dev *dev, int severity);
pci_ers_result_t aer_root_reset(struct pci_dev *dev);
void aer_error_resume(struct pci_dev *dev);
void aer_print_error(struct pci_dev *dev, struct aer_err_info *info);
void aer_print_port_info(struct pci_dev *dev, struct aer_err_info *info);
// Whether any HEST source hands AER to the firmware, walked afresh (the
// cache is aer_acpi_firmware_first's).
void aer_set_firmware_first(struct pci_dev *pci_dev);
// Forgets the cached answers (tests that install a table).
void aer_firmware_first_reset(void);
// Drains the firmware-recovery ring (the work item's body).
void aer_recover_work_func(struct work_struct *work);
}
