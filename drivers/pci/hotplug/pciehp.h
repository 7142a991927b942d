// Native PCIe hotplug: one controller per downstream port with a
// hot-plug capable slot, and the slot it drives.
//
// The controller layer (pciehp_hpc.cpp) owns the registers: commands
// through Slot Control, events from Slot Status by interrupt or polling
// timer. The event layer (pciehp_ctrl.cpp) takes every decision in the
// slot's own work queue under the slot's `lock`; enables and disables run
// under `hotplug_lock`, never under `lock`, and take the PCI core's
// rescan-and-remove lock inside (pciehp_pci.cpp).
//
// Lock order: hotplug_lock, then the rescan-and-remove lock; lock is
// taken alone; ctrl_lock is innermost (a command never waits for another
// lock).
#pragma once

#include <varno/device.h>
#include <varno/interrupt.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/pci_hotplug.h>
#include <varno/pcie_port.h>
#include <varno/timer.h>
#include <varno/types.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

#include "pciehp_rules.h"

using pciehp_rules::PCIEHP_REQ_DISABLE;
using pciehp_rules::PCIEHP_REQ_ENABLE;
using pciehp_rules::PCIEHP_STATE_BLINK_OFF;
using pciehp_rules::PCIEHP_STATE_BLINK_ON;
using pciehp_rules::PCIEHP_STATE_IDLE;
using pciehp_rules::PCIEHP_STATE_POWERING_OFF;
using pciehp_rules::PCIEHP_STATE_POWERING_ON;

extern "C" {
extern bool pciehp_debug;
extern bool pciehp_poll_mode;
extern int pciehp_poll_time;
extern bool pciehp_force;
}

struct controller;

struct slot {
	u8 state; // PCIEHP_STATE_* (lock)
	struct controller *ctrl;
	struct hotplug_slot *hotplug_slot;
	struct delayed_work work; // the end of a button delay
	struct mutex lock;	   // state and the decisions taken on it
	struct mutex hotplug_lock; // held around every enable and disable
	struct workqueue_struct *wq; // "pciehp-%u"
};

struct controller {
	struct mutex ctrl_lock; // serialises Slot Control commands
	struct pcie_device *pcie;
	struct slot *slot;
	wait_queue_head_t queue; // command completion
	u32 slot_cap;		 // Slot Capabilities, read once
	struct timer_list poll_timer;
	// Set before a Slot Control write and cleared by the interrupt
	// handler, with a full barrier on each side. A byte of its own: the
	// handler must not rewrite the flags beside it.
	u8 cmd_busy;
	// The flags share a word: each write of one rewrites the others, so
	// those written after start-up are written under ctrl_lock (a "power"
	// or "attention" write may run a command while the probe or the
	// removal turns notification on or off).
	unsigned int no_cmd_complete : 1;	 // ctrl_lock
	unsigned int link_active_reporting : 1; // set once, in pcie_init
	unsigned int notification_enabled : 1;	 // ctrl_lock
	unsigned int power_fault_detected; // set by the handler, cleared at power-on
};

// Event kinds of `event_info`.
enum : u32 {
	PCIEHP_EV_PRESENCE_ON,
	PCIEHP_EV_PRESENCE_OFF,
	PCIEHP_EV_LATCH_CLOSE,
	PCIEHP_EV_LATCH_OPEN,
	PCIEHP_EV_POWER_FAULT,
	PCIEHP_EV_BUTTON_PRESS,
	PCIEHP_EV_LINK_UP,
	PCIEHP_EV_LINK_DOWN,
};

// One hardware event, allocated in the interrupt path and freed by the
// work item that handles it.
struct event_info {
	u32 event_type;
	struct slot *p_slot;
	struct work_struct work;
};

// One power request, freed by pciehp_power_thread.
struct power_work_info {
	struct slot *p_slot;
	struct work_struct work;
	unsigned int req; // PCIEHP_REQ_*
};

// Slot Capabilities.
static inline bool ATTN_BUTTN(const struct controller *c) { return c->slot_cap & PCI_EXP_SLTCAP_ABP; }
static inline bool POWER_CTRL(const struct controller *c) { return c->slot_cap & PCI_EXP_SLTCAP_PCP; }
static inline bool MRL_SENS(const struct controller *c) { return c->slot_cap & PCI_EXP_SLTCAP_MRLSP; }
static inline bool ATTN_LED(const struct controller *c) { return c->slot_cap & PCI_EXP_SLTCAP_AIP; }
static inline bool PWR_LED(const struct controller *c) { return c->slot_cap & PCI_EXP_SLTCAP_PIP; }
static inline bool HP_SUPR_RM(const struct controller *c) { return c->slot_cap & PCI_EXP_SLTCAP_HPS; }
static inline bool EMI(const struct controller *c) { return c->slot_cap & PCI_EXP_SLTCAP_EIP; }
static inline bool NO_CMD_CMPL(const struct controller *c) { return c->slot_cap & PCI_EXP_SLTCAP_NCCS; }
static inline u32 PSN(const struct controller *c) { return c->slot_cap >> 19; }

static inline struct pci_dev *ctrl_dev(const struct controller *ctrl) { return ctrl->pcie->port; }
static inline struct device *ctrl_device(const struct controller *ctrl) { return &ctrl->pcie->device; }
static inline const char *slot_name(const struct slot *slot) { return hotplug_slot_name(slot->hotplug_slot); }

// Messages on the port service device; debug ones only with pciehp_debug.
#define ctrl_dbg(ctrl, fmt, ...)                                                   \
	do {                                                                       \
		if (pciehp_debug)                                                  \
			dev_printk(KERN_DEBUG, ctrl_device(ctrl), fmt, ##__VA_ARGS__); \
	} while (0)
#define ctrl_info(ctrl, fmt, ...) dev_info(ctrl_device(ctrl), fmt, ##__VA_ARGS__)
#define ctrl_warn(ctrl, fmt, ...) dev_warn(ctrl_device(ctrl), fmt, ##__VA_ARGS__)
#define ctrl_err(ctrl, fmt, ...) dev_err(ctrl_device(ctrl), fmt, ##__VA_ARGS__)

extern "C" {

// Controller and registers.
struct controller *pcie_init(struct pcie_device *dev);
int pcie_init_notification(struct controller *ctrl);
void pcie_enable_notification(struct controller *ctrl);
void pciehp_release_ctrl(struct controller *ctrl);
void pciehp_quiesce_ctrl(struct controller *ctrl);
void pcie_write_cmd(struct controller *ctrl, u16 cmd, u16 mask);
void pciehp_get_attention_status(struct slot *slot, u8 *status);
void pciehp_get_power_status(struct slot *slot, u8 *status);
void pciehp_get_latch_status(struct slot *slot, u8 *status);
void pciehp_get_adapter_status(struct slot *slot, u8 *status);
int pciehp_query_power_fault(struct slot *slot);
void pciehp_set_attention_status(struct slot *slot, u8 value);
void pciehp_green_led_on(struct slot *slot);
void pciehp_green_led_off(struct slot *slot);
void pciehp_green_led_blink(struct slot *slot);
int pciehp_power_on_slot(struct slot *slot);
void pciehp_power_off_slot(struct slot *slot);
int pciehp_check_link_active(struct controller *ctrl);
int pciehp_check_link_status(struct controller *ctrl);
int pciehp_reset_slot(struct slot *slot, int probe);
irqreturn_t pcie_isr(int irq, void *dev_id);

// Events and the slot state machine.
int pciehp_handle_attention_button(struct slot *p_slot);
int pciehp_handle_switch_change(struct slot *p_slot);
int pciehp_handle_presence_change(struct slot *p_slot);
int pciehp_handle_power_fault(struct slot *p_slot);
void pciehp_handle_linkstate_change(struct slot *p_slot);
int pciehp_enable_slot(struct slot *p_slot);
int pciehp_disable_slot(struct slot *p_slot);
int pciehp_sysfs_enable_slot(struct slot *p_slot);
int pciehp_sysfs_disable_slot(struct slot *p_slot);
void pciehp_queue_pushbutton_work(struct work_struct *work);

// Scanning the card in and out.
int pciehp_configure_device(struct slot *p_slot);
int pciehp_unconfigure_device(struct slot *p_slot);

// The service driver of the hot-plug port service.
extern struct pcie_port_service_driver hpdriver_portdrv;

// Slot detection.
int pciehp_acpi_slot_detection_init(void);
int pciehp_acpi_slot_detection_check(struct pci_dev *dev);
bool pciehp_acpi_mode(void);

} // extern "C"
