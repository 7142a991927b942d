// The AER work: error reporting switched on and off for drivers, the
// reporting devices found from a root port's error source, what each
// reports, and the recovery sequence through the drivers' error handlers
// (with a link reset for fatal errors); and the queue through which the
// firmware's error records reach the same recovery.
//
// Driver callbacks run with the visited device's lock held; the bus walk
// holds pci_bus_sem for reading around them.
#include <varno/aer.h>
#include <varno/atomic.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/msi.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/workqueue.h>

#include "../portdrv.h"
#include "../portdrv_rules.h"
#include "aer_rules.h"
#include "aerdrv.h"

extern "C" {
constinit bool pcie_aer_forceload = false;
constinit bool pcie_aer_nosourceid = false;
}

namespace {

// Set by "pci=noaer".
constinit bool pcie_aer_disable = false;

} // namespace

extern "C" {

void pci_no_aer(void) { pcie_aer_disable = true; }

bool pci_aer_available(void) { return !pcie_aer_disable && pci_msi_enabled(); }

int pci_enable_pcie_error_reporting(struct pci_dev *dev)
{
	if (pcie_aer_get_firmware_first(dev))
		return -EIO;
	if (!pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR))
		return -EIO;
	return pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, 0, PCI_EXP_AER_FLAGS);
}
EXPORT_SYMBOL_GPL(pci_enable_pcie_error_reporting);

int pci_disable_pcie_error_reporting(struct pci_dev *dev)
{
	if (pcie_aer_get_firmware_first(dev))
		return -EIO;
	return pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_AER_FLAGS, 0);
}
EXPORT_SYMBOL_GPL(pci_disable_pcie_error_reporting);

int pci_cleanup_aer_uncorrect_error_status(struct pci_dev *dev)
{
	const int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
	if (!pos)
		return -EIO;
	u32 status = 0;
	pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, &status);
	if (status)
		pci_write_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, status);
	return 0;
}
EXPORT_SYMBOL_GPL(pci_cleanup_aer_uncorrect_error_status);

} // extern "C"

namespace {

using portdrv_rules::merge_result;

int add_error_device(struct aer_err_info *e_info, struct pci_dev *dev)
{
	if (e_info->error_dev_num < AER_MAX_MULTI_ERR_DEVICES) {
		e_info->dev[e_info->error_dev_num] = dev;
		e_info->error_dev_num++;
		return 0;
	}
	return -ENOSPC;
}

// Whether `dev` reported the error of `e_info`: by the source id when it
// can be trusted, else (no source ids, a lost bus number, or several
// errors) by its own unmasked status.
bool is_error_source(struct pci_dev *dev, struct aer_err_info *e_info)
{
	const u16 id = static_cast<u16>(e_info->id);
	if (!pcie_aer_nosourceid && aer_rules::aer_id_bus(id) != 0) {
		if (aer_rules::aer_id_bus(id) == dev->bus->number && aer_rules::aer_id_devfn(id) == dev->devfn)
			return true;
		if (!e_info->multi_error_valid)
			return false;
	}
	if (atomic_read(&dev->enable_cnt) == 0)
		return false;
	u16 devctl = 0;
	pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &devctl);
	if (!(devctl & PCI_EXP_AER_FLAGS))
		return false;
	const int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
	if (!pos)
		return false;
	u32 status = 0, mask = 0;
	if (e_info->severity == AER_CORRECTABLE) {
		pci_read_config_dword(dev, pos + PCI_ERR_COR_STATUS, &status);
		pci_read_config_dword(dev, pos + PCI_ERR_COR_MASK, &mask);
	} else {
		pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, &status);
		pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_MASK, &mask);
	}
	return (status & ~mask) != 0;
}

// 1 stops the walk: the single source is found, or the list is full.
int find_device_iter(struct pci_dev *dev, void *data)
{
	auto *e_info = static_cast<struct aer_err_info *>(data);
	if (!is_error_source(dev, e_info))
		return 0;
	if (add_error_device(e_info, dev))
		return 1;
	return e_info->multi_error_valid ? 0 : 1;
}

bool find_source_device(struct pci_dev *parent, struct aer_err_info *e_info)
{
	e_info->error_dev_num = 0;
	if (find_device_iter(parent, e_info))
		return true;
	if (parent->subordinate)
		pcie_walk_bus(parent->subordinate, find_device_iter, e_info);
	if (!e_info->error_dev_num) {
		dev_dbg(&parent->dev, "can't find device of ID%04x\n", e_info->id);
		return false;
	}
	return true;
}

// Reads the device's error registers into `info`: 1 when it has an error
// to report, 0 when everything is masked.
int get_device_error_info(struct pci_dev *dev, struct aer_err_info *info)
{
	info->status = 0;
	info->tlp_header_valid = 0;
	const int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
	if (!pos)
		return 1;
	if (info->severity == AER_CORRECTABLE) {
		pci_read_config_dword(dev, pos + PCI_ERR_COR_STATUS, &info->status);
		pci_read_config_dword(dev, pos + PCI_ERR_COR_MASK, &info->mask);
		if (!(info->status & ~info->mask))
			return 0;
	} else if ((dev->hdr_type & PCI_HEADER_TYPE_BRIDGE) || info->severity == AER_NONFATAL) {
		// A fatal error at an endpoint may have taken its link down:
		// its registers are left alone.
		pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, &info->status);
		pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_MASK, &info->mask);
		if (!(info->status & ~info->mask))
			return 0;
		u32 cap = 0;
		pci_read_config_dword(dev, pos + PCI_ERR_CAP, &cap);
		info->first_error = cap & PCI_ERR_CAP_FEP_MASK;
		if (info->status & AER_LOG_TLP_MASKS) {
			info->tlp_header_valid = 1;
			pci_read_config_dword(dev, pos + PCI_ERR_HEADER_LOG, &info->tlp.dw0);
			pci_read_config_dword(dev, pos + PCI_ERR_HEADER_LOG + 4, &info->tlp.dw1);
			pci_read_config_dword(dev, pos + PCI_ERR_HEADER_LOG + 8, &info->tlp.dw2);
			pci_read_config_dword(dev, pos + PCI_ERR_HEADER_LOG + 12, &info->tlp.dw3);
		}
	}
	return 1;
}

void handle_error_source(struct pci_dev *dev, struct aer_err_info *info)
{
	if (info->severity == AER_CORRECTABLE) {
		// Correctable errors need no recovery: clearing the status is all.
		if (const int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR))
			pci_write_config_dword(dev, pos + PCI_ERR_COR_STATUS, info->status);
	} else {
		do_recovery(dev, info->severity);
	}
}

// Every report is printed before any recovery, so that a reset loses
// none of them.
void aer_process_err_devices(struct aer_err_info *e_info)
{
	for (int i = 0; i < e_info->error_dev_num && e_info->dev[i]; i++)
		if (get_device_error_info(e_info->dev[i], e_info))
			aer_print_error(e_info->dev[i], e_info);
	for (int i = 0; i < e_info->error_dev_num && e_info->dev[i]; i++)
		if (get_device_error_info(e_info->dev[i], e_info))
			handle_error_source(e_info->dev[i], e_info);
}

// ---- Recovery --------------------------------------------------------------

struct aer_broadcast_data {
	pci_channel_state_t state;
	pci_ers_result_t result;
};

// The recovery step a broadcast asks of each device.
enum class Step { error_detected, mmio_enabled, slot_reset, resume };

template <Step S>
int report_step(struct pci_dev *dev, void *data)
{
	auto *result_data = static_cast<struct aer_broadcast_data *>(data);
	MutexGuard guard(dev->dev.mutex);
	const struct pci_error_handlers *err_handler = dev->driver ? dev->driver->err_handler : nullptr;
	if constexpr (S == Step::error_detected) {
		dev->error_state = result_data->state;
		pci_ers_result_t vote;
		if (!err_handler || !err_handler->error_detected) {
			// A device without an AER-aware driver cannot recover; a
			// bridge has nothing of its own to recover.
			const bool bridge = dev->hdr_type == PCI_HEADER_TYPE_BRIDGE;
			if (result_data->state == pci_channel_io_frozen && !bridge)
				dev_dbg(&dev->dev, "device has %s\n", dev->driver ? "no AER-aware driver" : "no driver");
			vote = bridge ? portdrv_rules::PCI_ERS_RESULT_NONE : portdrv_rules::PCI_ERS_RESULT_NO_AER_DRIVER;
		} else {
			vote = err_handler->error_detected(dev, result_data->state);
		}
		result_data->result = merge_result(result_data->result, vote);
	} else if constexpr (S == Step::mmio_enabled) {
		if (err_handler && err_handler->mmio_enabled)
			result_data->result = merge_result(result_data->result, err_handler->mmio_enabled(dev));
	} else if constexpr (S == Step::slot_reset) {
		if (err_handler && err_handler->slot_reset)
			result_data->result = merge_result(result_data->result, err_handler->slot_reset(dev));
	} else {
		dev->error_state = pci_channel_io_normal;
		if (err_handler && err_handler->resume)
			err_handler->resume(dev);
	}
	return 0;
}

template <Step S>
pci_ers_result_t broadcast_error_message(struct pci_dev *dev, pci_channel_state_t state, const char *error_mesg)
{
	dev_dbg(&dev->dev, "broadcast %s message\n", error_mesg);
	(void)error_mesg;
	struct aer_broadcast_data result_data = {
		state, S == Step::error_detected ? portdrv_rules::PCI_ERS_RESULT_CAN_RECOVER
						  : portdrv_rules::PCI_ERS_RESULT_RECOVERED};
	if (dev->subordinate) {
		// A bridge: the error stands for everything behind it.
		if constexpr (S == Step::error_detected)
			dev->error_state = state;
		pcie_walk_bus(dev->subordinate, report_step<S>, &result_data);
		if constexpr (S == Step::resume) {
			pci_cleanup_aer_uncorrect_error_status(dev);
			dev->error_state = pci_channel_io_normal;
		}
	} else {
		pcie_walk_bus(dev->bus, report_step<S>, &result_data);
	}
	return result_data.result;
}

struct find_aer_service_data {
	struct pcie_port_service_driver *aer_driver;
};

int find_aer_service_iter(struct device *device, void *data)
{
	auto *result = static_cast<struct find_aer_service_data *>(data);
	if (device->bus == &pcie_port_bus_type && device->driver) {
		struct pcie_port_service_driver *service_driver = to_service_driver(device->driver);
		if (service_driver->service == PCIE_PORT_SERVICE_AER) {
			result->aer_driver = service_driver;
			return 1;
		}
	}
	return 0;
}

struct pcie_port_service_driver *find_aer_service(struct pci_dev *dev)
{
	struct find_aer_service_data result = {nullptr};
	device_for_each_child(&dev->dev, &result, find_aer_service_iter);
	return result.aer_driver;
}

pci_ers_result_t default_reset_link(struct pci_dev *dev)
{
	if (pci_reset_bridge_secondary_bus)
		pci_reset_bridge_secondary_bus(dev);
	dev_dbg(&dev->dev, "downstream link has been reset\n");
	return portdrv_rules::PCI_ERS_RESULT_RECOVERED;
}

pci_ers_result_t reset_link(struct pci_dev *dev)
{
	// The link to reset is the one above the device: the device itself
	// when it is a bridge, else the bridge its bus hangs from.
	struct pci_dev *udev = dev->hdr_type == PCI_HEADER_TYPE_BRIDGE ? dev : dev->bus->self;
	if (!udev) {
		// An endpoint of a root bus has no link of its own to reset.
		dev_dbg(&dev->dev, "no link-reset support at upstream device %s\n", "(none)");
		return portdrv_rules::PCI_ERS_RESULT_DISCONNECT;
	}
	struct pcie_port_service_driver *driver = find_aer_service(udev);
	pci_ers_result_t status;
	if (driver && driver->reset_link) {
		status = driver->reset_link(udev);
	} else if (pcie_port_type(udev) == PCI_EXP_TYPE_DOWNSTREAM || pcie_port_type(udev) == PCI_EXP_TYPE_ROOT_PORT) {
		status = default_reset_link(udev);
	} else {
		dev_dbg(&dev->dev, "no link-reset support at upstream device %s\n", dev_name(&udev->dev));
		return portdrv_rules::PCI_ERS_RESULT_DISCONNECT;
	}
	if (status != portdrv_rules::PCI_ERS_RESULT_RECOVERED) {
		dev_dbg(&dev->dev, "link reset at upstream device %s failed\n", dev_name(&udev->dev));
		return portdrv_rules::PCI_ERS_RESULT_DISCONNECT;
	}
	return status;
}

} // namespace

extern "C" {

void do_recovery(struct pci_dev *dev, int severity)
{
	const pci_channel_state_t state = severity == AER_FATAL ? pci_channel_io_frozen : pci_channel_io_normal;
	pci_ers_result_t status = broadcast_error_message<Step::error_detected>(dev, state, "error_detected");
	bool failed = false;
	if (severity == AER_FATAL && reset_link(dev) != portdrv_rules::PCI_ERS_RESULT_RECOVERED)
		failed = true;
	if (!failed) {
		if (status == portdrv_rules::PCI_ERS_RESULT_CAN_RECOVER)
			status = broadcast_error_message<Step::mmio_enabled>(dev, state, "mmio_enabled");
		if (status == portdrv_rules::PCI_ERS_RESULT_NEED_RESET)
			status = broadcast_error_message<Step::slot_reset>(dev, state, "slot_reset");
		failed = status != portdrv_rules::PCI_ERS_RESULT_RECOVERED;
	}
	if (failed) {
		dev_info(&dev->dev, "AER: Device recovery failed\n");
		return;
	}
	broadcast_error_message<Step::resume>(dev, state, "resume");
	dev_info(&dev->dev, "AER: Device recovery successful\n");
}

} // extern "C"

namespace {

// One error source of a root port: the correctable and the uncorrectable
// part each found, printed and processed.
void aer_isr_one_error(struct pcie_device *p_device, const struct aer_err_source &e_src)
{
	auto *e_info = static_cast<struct aer_err_info *>(kzalloc(sizeof(struct aer_err_info), GFP_KERNEL));
	if (!e_info) {
		dev_dbg(&p_device->port->dev, "Can't allocate mem when processing AER errors\n");
		return;
	}
	struct pci_dev *port = p_device->port;
	if (e_src.status & PCI_ERR_ROOT_COR_RCV) {
		e_info->id = aer_rules::aer_correctable_source_id(e_src.id);
		e_info->severity = AER_CORRECTABLE;
		e_info->multi_error_valid = !!(e_src.status & PCI_ERR_ROOT_MULTI_COR_RCV);
		aer_print_port_info(port, e_info);
		if (find_source_device(port, e_info))
			aer_process_err_devices(e_info);
	}
	if (e_src.status & PCI_ERR_ROOT_UNCOR_RCV) {
		e_info->id = aer_rules::aer_uncorrectable_source_id(e_src.id);
		e_info->severity = e_src.status & PCI_ERR_ROOT_FATAL_RCV ? AER_FATAL : AER_NONFATAL;
		e_info->multi_error_valid = !!(e_src.status & PCI_ERR_ROOT_MULTI_UNCOR_RCV);
		aer_print_port_info(port, e_info);
		if (find_source_device(port, e_info))
			aer_process_err_devices(e_info);
	}
	kfree(e_info);
}

bool get_e_source(struct aer_rpc *rpc, struct aer_err_source *e_src)
{
	SpinLockIrqSaveGuard guard(rpc->e_lock);
	if (rpc->prod_idx == rpc->cons_idx)
		return false;
	*e_src = rpc->e_sources[rpc->cons_idx];
	rpc->cons_idx = aer_rules::aer_ring_next(rpc->cons_idx, AER_ERROR_SOURCES_MAX);
	return true;
}

} // namespace

extern "C" void aer_isr(struct work_struct *work)
{
	struct aer_rpc *rpc = container_of(work, struct aer_rpc, dpc_handler);
	{
		MutexGuard guard(rpc->rpc_mutex);
		struct aer_err_source e_src;
		while (get_e_source(rpc, &e_src))
			aer_isr_one_error(rpc->rpd, e_src);
	}
	wake_up(&rpc->wait_release);
}

// ---- Errors the firmware reports -------------------------------------------

namespace {

struct aer_recover_entry {
	u8 bus;
	u8 devfn;
	u16 domain;
	int severity;
	struct aer_capability_regs *regs;
};

inline constexpr unsigned int AER_RECOVER_RING_SIZE = 16;

// The ring the firmware's errors wait in; filled from any context.
struct aer_recover_ring {
	struct aer_recover_entry entries[AER_RECOVER_RING_SIZE];
	unsigned int head; // next to take
	unsigned int count;
};

constinit struct aer_recover_ring aer_recover_ring = {};
constinit DEFINE_SPINLOCK(aer_recover_ring_lock); // guards aer_recover_ring, interrupts saved
constinit DECLARE_WORK(aer_recover_work, aer_recover_work_func);

bool aer_recover_take(struct aer_recover_entry *entry)
{
	SpinLockIrqSaveGuard guard(aer_recover_ring_lock);
	if (!aer_recover_ring.count)
		return false;
	*entry = aer_recover_ring.entries[aer_recover_ring.head];
	aer_recover_ring.head = (aer_recover_ring.head + 1) % AER_RECOVER_RING_SIZE;
	aer_recover_ring.count--;
	return true;
}

} // namespace

extern "C" {

void aer_recover_queue(int domain, unsigned int bus, unsigned int devfn, int severity,
		       struct aer_capability_regs *aer_regs)
{
	const struct aer_recover_entry entry = {static_cast<u8>(bus), static_cast<u8>(devfn), static_cast<u16>(domain),
						severity, aer_regs};
	{
		SpinLockIrqSaveGuard guard(aer_recover_ring_lock);
		if (aer_recover_ring.count == AER_RECOVER_RING_SIZE) {
			pr_err("AER recover: Buffer overflow when recovering AER for %04x:%02x:%02x:%x\n", domain, bus,
			       PCI_SLOT(devfn), PCI_FUNC(devfn));
			return;
		}
		aer_recover_ring.entries[(aer_recover_ring.head + aer_recover_ring.count) % AER_RECOVER_RING_SIZE] = entry;
		aer_recover_ring.count++;
	}
	schedule_work(&aer_recover_work);
}
EXPORT_SYMBOL_GPL(aer_recover_queue);

void aer_recover_work_func(struct work_struct *)
{
	struct aer_recover_entry entry;
	while (aer_recover_take(&entry)) {
		struct pci_dev *pdev = pci_get_domain_bus_and_slot(entry.domain, entry.bus, entry.devfn);
		if (!pdev) {
			pr_err("AER recover: Can not find pci_dev for %04x:%02x:%02x:%x\n", entry.domain, entry.bus,
			       PCI_SLOT(entry.devfn), PCI_FUNC(entry.devfn));
			continue;
		}
		cper_print_aer(pdev, entry.severity, entry.regs);
		do_recovery(pdev, entry.severity);
		pci_dev_put(pdev);
	}
}

} // extern "C"
