// The registers of a native PCIe hotplug controller: Slot Control
// commands and their completion, event enables, Slot Status events by
// interrupt or by polling timer, slot status readers, the link check after
// power-on and the slot reset.
//
// ctrl_lock serialises commands. The interrupt handler (hard interrupt
// context, or the timer softirq in poll mode) never takes it: it clears
// cmd_busy, wakes `queue` and hands events to the event layer, which
// queues them without sleeping. It reads the secondary bus's device list
// only with pci_bus_sem held for reading, taken without waiting.
#include <varno/atomic.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/interrupt.h>
#include <varno/jiffies.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/slab.h>
#include <varno/timer.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

#include "pciehp.h"

namespace {

using namespace pciehp_rules;

u16 read_slot_status(struct controller *ctrl)
{
	u16 status = 0;
	pcie_capability_read_word(ctrl_dev(ctrl), PCI_EXP_SLTSTA, &status);
	return status;
}

void clear_slot_status(struct controller *ctrl, u16 bits)
{
	pcie_capability_write_word(ctrl_dev(ctrl), PCI_EXP_SLTSTA, bits);
}

u16 read_slot_control(struct controller *ctrl)
{
	u16 control = 0;
	pcie_capability_read_word(ctrl_dev(ctrl), PCI_EXP_SLTCTL, &control);
	return control;
}

// The configuration offset of Slot Control, for the debug lines.
unsigned int slot_control_offset(struct controller *ctrl) { return ctrl_dev(ctrl)->pcie_cap + PCI_EXP_SLTCTL; }

// The timer fires `sec` seconds from now; outside 1 to 60, 2 seconds.
void start_int_poll_timer(struct controller *ctrl, int sec)
{
	mod_timer(&ctrl->poll_timer, jiffies + static_cast<unsigned long>(poll_period(sec).seconds) * HZ);
}

void int_poll_timeout(unsigned long data)
{
	auto *ctrl = reinterpret_cast<struct controller *>(data);
	pcie_isr(0, ctrl);
	const PollPeriod period = poll_period(pciehp_poll_time);
	if (period.set_parameter)
		pciehp_poll_time = period.seconds;
	start_int_poll_timer(ctrl, pciehp_poll_time);
}

// Polls Slot Status for Command Completed: at most 100 waits of 10 ms.
bool pcie_poll_cmd(struct controller *ctrl)
{
	for (int tries = 0;; tries++) {
		if (read_slot_status(ctrl) & PCI_EXP_SLTSTA_CC) {
			clear_slot_status(ctrl, PCI_EXP_SLTSTA_CC);
			return true;
		}
		if (tries == 100)
			return false;
		msleep(10);
	}
}

void pcie_wait_cmd(struct controller *ctrl, bool poll)
{
	const unsigned int msecs = pciehp_poll_mode ? 2500 : 1000;
	bool done;
	if (poll)
		done = pcie_poll_cmd(ctrl);
	else
		done = wait_event_timeout(ctrl->queue, !READ_ONCE(ctrl->cmd_busy), msecs_to_jiffies(msecs)) != 0;
	if (!done)
		ctrl_dbg(ctrl, "Command not completed in 1000 msec\n");
}

void pcie_wait_link_active(struct controller *ctrl)
{
	if (pciehp_check_link_active(ctrl))
		return;
	for (int tries = 0; tries < 100; tries++) {
		msleep(10);
		if (pciehp_check_link_active(ctrl))
			return;
	}
	ctrl_dbg(ctrl, "Data Link Layer Link Active not %s in 1000 msec\n", "set");
}

// The vendor id of the card's first function: up to 50 reads 20 ms apart.
bool pci_bus_check_dev(struct pci_bus *bus, unsigned int devfn)
{
	constexpr int delay = 20, tries_max = 50;
	u32 l = 0;
	bool found = false;
	int count = 0;
	while (count < tries_max) {
		found = pci_bus_read_dev_vendor_id(bus, static_cast<int>(devfn), &l, 0);
		count++;
		if (found)
			break;
		if (count < tries_max)
			msleep(delay);
	}
	if (count > 1 && pciehp_debug)
		printk(KERN_DEBUG "pci %04x:%02x:%02x.%d id reading try %d times with interval %d ms to get %08x\n",
		       pci_domain_nr(bus), bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn), count, delay, l);
	return found;
}

// Holds pci_bus_sem for reading if it can be had without waiting: the
// interrupt handler may not sleep. The semaphore's fast paths are atomic
// and its wake-up path takes its spin lock with interrupts off, so both
// are safe here.
class BusListTryRead {
public:
	[[nodiscard]] BusListTryRead() : held_(down_read_trylock(&pci_bus_sem)) {}
	~BusListTryRead()
	{
		if (held_)
			up_read(&pci_bus_sem);
	}
	BusListTryRead(const BusListTryRead &) = delete;
	BusListTryRead &operator=(const BusListTryRead &) = delete;
	explicit operator bool() const { return held_; }

private:
	bool held_;
};

// Whether a device on the port's secondary bus asked to be left alone by
// hotplug (logged). The bus's device list changes under pci_bus_sem held
// for writing, and a removed device is freed soon after, so the list is
// walked only with the semaphore held. While a writer has it (a device is
// being added or removed right now) the list cannot be read, and the
// events are acted upon.
bool secondary_bus_ignores_hotplug(struct controller *ctrl, u16 events)
{
	struct pci_bus *bus = ctrl_dev(ctrl)->subordinate;
	if (!bus)
		return false;
	BusListTryRead held;
	if (!held)
		return false;
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (dev->ignore_hotplug) {
			ctrl_dbg(ctrl, "ignoring hotplug event %#06x (%s requested no hotplug)\n", events,
				 dev_name(&dev->dev));
			return true;
		}
	}
	return false;
}

void pcie_shutdown_notification(struct controller *ctrl)
{
	if (!ctrl->notification_enabled)
		return;
	pcie_write_cmd(ctrl, 0, EVENT_ENABLES);
	if (pciehp_poll_mode)
		del_timer_sync(&ctrl->poll_timer);
	else
		free_irq(static_cast<unsigned int>(ctrl->pcie->irq), ctrl);
	MutexGuard guard(ctrl->ctrl_lock);
	ctrl->notification_enabled = 0;
}

void dbg_ctrl(struct controller *ctrl)
{
	if (!pciehp_debug)
		return;
	struct pci_dev *pdev = ctrl_dev(ctrl);
	ctrl_info(ctrl, "Hotplug Controller:\n");
	ctrl_info(ctrl, "  Seg/Bus/Dev/Func/IRQ : %s IRQ %d\n", dev_name(&pdev->dev), pdev->irq);
	ctrl_info(ctrl, "  Vendor ID            : 0x%04x\n", pdev->vendor);
	ctrl_info(ctrl, "  Device ID            : 0x%04x\n", pdev->device);
	ctrl_info(ctrl, "  Subsystem ID         : 0x%04x\n", pdev->subsystem_device);
	ctrl_info(ctrl, "  Subsystem Vendor ID  : 0x%04x\n", pdev->subsystem_vendor);
	ctrl_info(ctrl, "  PCIe Cap offset      : 0x%02x\n", pdev->pcie_cap);
	for (int i = 0; i < DEVICE_COUNT_RESOURCE; i++) {
		if (!pci_resource_len(pdev, i))
			continue;
		ctrl_info(ctrl, "  PCI resource [%d]     : %pR\n", i, &pdev->resource[i]);
	}
	const u32 cap = ctrl->slot_cap;
	auto yes = [](bool b) { return b ? "yes" : "no"; };
	ctrl_info(ctrl, "Slot Capabilities      : 0x%08x\n", cap);
	ctrl_info(ctrl, "  Physical Slot Number : %d\n", PSN(ctrl));
	ctrl_info(ctrl, "  Attention Button     : %3s\n", yes(ATTN_BUTTN(ctrl)));
	ctrl_info(ctrl, "  Power Controller     : %3s\n", yes(POWER_CTRL(ctrl)));
	ctrl_info(ctrl, "  MRL Sensor           : %3s\n", yes(MRL_SENS(ctrl)));
	ctrl_info(ctrl, "  Attention Indicator  : %3s\n", yes(ATTN_LED(ctrl)));
	ctrl_info(ctrl, "  Power Indicator      : %3s\n", yes(PWR_LED(ctrl)));
	ctrl_info(ctrl, "  Hot-Plug Surprise    : %3s\n", yes(HP_SUPR_RM(ctrl)));
	ctrl_info(ctrl, "  EMI Present          : %3s\n", yes(EMI(ctrl)));
	ctrl_info(ctrl, "  Command Completed    : %3s\n", yes(!NO_CMD_CMPL(ctrl)));
	ctrl_info(ctrl, "Slot Status            : 0x%04x\n", read_slot_status(ctrl));
	ctrl_info(ctrl, "Slot Control           : 0x%04x\n", read_slot_control(ctrl));
}

// The slot of a new controller, with its work queue and button delay.
int pcie_init_slot(struct controller *ctrl)
{
	auto *slot = static_cast<struct slot *>(kzalloc(sizeof(struct slot), GFP_KERNEL));
	if (!slot)
		return -ENOMEM;
	slot->wq = alloc_workqueue("pciehp-%u", 0, 0, PSN(ctrl));
	if (!slot->wq) {
		kfree(slot);
		return -ENOMEM;
	}
	slot->ctrl = ctrl;
	mutex_init(&slot->lock);
	mutex_init(&slot->hotplug_lock);
	INIT_DELAYED_WORK(&slot->work, pciehp_queue_pushbutton_work);
	ctrl->slot = slot;
	return 0;
}

void pcie_cleanup_slot(struct controller *ctrl)
{
	struct slot *slot = ctrl->slot;
	cancel_delayed_work_sync(&slot->work);
	destroy_workqueue(slot->wq);
	kfree(slot);
}

} // namespace

extern "C" {

void pcie_write_cmd(struct controller *ctrl, u16 cmd, u16 mask)
{
	struct pci_dev *pdev = ctrl_dev(ctrl);
	MutexGuard guard(ctrl->ctrl_lock);

	if (read_slot_status(ctrl) & PCI_EXP_SLTSTA_CC) {
		clear_slot_status(ctrl, PCI_EXP_SLTSTA_CC);
		switch (stale_completion(ctrl->no_cmd_complete, ctrl->slot_cap)) {
		case StaleCompletion::not_cleared:
			ctrl_dbg(ctrl, "CMD_COMPLETED not clear after 1 sec\n");
			break;
		case StaleCompletion::broken:
			ctrl_dbg(ctrl, "Unexpected CMD_COMPLETED. Maybe the controller is broken\n");
			break;
		case StaleCompletion::start_waiting:
			ctrl_dbg(ctrl, "Unexpected CMD_COMPLETED. Need to wait for command completed event\n");
			ctrl->no_cmd_complete = 0;
			break;
		}
	}

	const u16 value = slot_control_value(read_slot_control(ctrl), cmd, mask);
	WRITE_ONCE(ctrl->cmd_busy, 1);
	smp_mb();
	pcie_capability_write_word(pdev, PCI_EXP_SLTCTL, value);

	if (ctrl->no_cmd_complete)
		return;
	pcie_wait_cmd(ctrl, !completion_by_interrupt(value));
}

void pcie_enable_notification(struct controller *ctrl)
{
	pcie_write_cmd(ctrl, event_enables(ctrl->slot_cap, pciehp_poll_mode), EVENT_ENABLES);
}

int pcie_init_notification(struct controller *ctrl)
{
	if (pciehp_poll_mode) {
		setup_timer(&ctrl->poll_timer, int_poll_timeout, reinterpret_cast<unsigned long>(ctrl));
		start_int_poll_timer(ctrl, 10);
	} else {
		const int irq = ctrl->pcie->irq;
		if (irq < 0 || request_irq(static_cast<unsigned int>(irq), pcie_isr, IRQH_SHARED, "pciehp", ctrl)) {
			ctrl_err(ctrl, "Cannot get irq %d for the hotplug controller\n", irq);
			return -1;
		}
	}
	pcie_enable_notification(ctrl);
	MutexGuard guard(ctrl->ctrl_lock);
	ctrl->notification_enabled = 1;
	return 0;
}

irqreturn_t pcie_isr(int, void *dev_id)
{
	auto *ctrl = static_cast<struct controller *>(dev_id);
	struct slot *slot = ctrl->slot;

	const u16 events = collect_events([ctrl] { return read_slot_status(ctrl); },
					  [ctrl](u16 bits) { clear_slot_status(ctrl, bits); });
	if (!events)
		return IRQ_NONE;
	ctrl_dbg(ctrl, "%s: intr_loc %x\n", __func__, events);

	if (events & PCI_EXP_SLTSTA_CC) {
		WRITE_ONCE(ctrl->cmd_busy, 0);
		smp_mb();
		wake_up(&ctrl->queue);
	}

	if (secondary_bus_ignores_hotplug(ctrl, events))
		return IRQ_HANDLED;

	if (!(events & ~PCI_EXP_SLTSTA_CC))
		return IRQ_HANDLED;

	const EventList list = events_to_hand_on(events, ctrl->power_fault_detected);
	for (u8 i = 0; i < list.count; i++) {
		switch (list.events[i]) {
		case SlotEvent::mrl_change:
			pciehp_handle_switch_change(slot);
			break;
		case SlotEvent::button:
			pciehp_handle_attention_button(slot);
			break;
		case SlotEvent::presence_change:
			pciehp_handle_presence_change(slot);
			break;
		case SlotEvent::power_fault:
			ctrl->power_fault_detected = 1;
			pciehp_handle_power_fault(slot);
			break;
		case SlotEvent::link_change:
			pciehp_handle_linkstate_change(slot);
			break;
		}
	}
	return IRQ_HANDLED;
}

void pciehp_get_attention_status(struct slot *slot, u8 *status)
{
	struct controller *ctrl = slot->ctrl;
	const u16 slot_ctrl = read_slot_control(ctrl);
	ctrl_dbg(ctrl, "%s: SLOTCTRL %x, value read %x\n", __func__, slot_control_offset(ctrl), slot_ctrl);
	*status = attention_status(slot_ctrl);
}

void pciehp_get_power_status(struct slot *slot, u8 *status)
{
	struct controller *ctrl = slot->ctrl;
	const u16 slot_ctrl = read_slot_control(ctrl);
	ctrl_dbg(ctrl, "%s: SLOTCTRL %x value read %x\n", __func__, slot_control_offset(ctrl), slot_ctrl);
	*status = power_status(slot_ctrl);
}

void pciehp_get_latch_status(struct slot *slot, u8 *status)
{
	*status = !!(read_slot_status(slot->ctrl) & PCI_EXP_SLTSTA_MRLSS);
}

void pciehp_get_adapter_status(struct slot *slot, u8 *status)
{
	*status = !!(read_slot_status(slot->ctrl) & PCI_EXP_SLTSTA_PDS);
}

int pciehp_query_power_fault(struct slot *slot) { return !!(read_slot_status(slot->ctrl) & PCI_EXP_SLTSTA_PFD); }

void pciehp_set_attention_status(struct slot *slot, u8 value)
{
	struct controller *ctrl = slot->ctrl;
	u16 cmd = 0;
	if (!ATTN_LED(ctrl) || !attention_command(value, &cmd))
		return;
	pcie_write_cmd(ctrl, cmd, PCI_EXP_SLTCTL_AIC);
	ctrl_dbg(ctrl, "%s: SLOTCTRL %x write cmd %x\n", __func__, slot_control_offset(ctrl), cmd);
}

} // extern "C"

namespace {

// The power indicator commands.
template <u16 Cmd>
void set_power_indicator(struct slot *slot, const char *name)
{
	struct controller *ctrl = slot->ctrl;
	if (!PWR_LED(ctrl))
		return;
	pcie_write_cmd(ctrl, Cmd, PCI_EXP_SLTCTL_PIC);
	ctrl_dbg(ctrl, "%s: SLOTCTRL %x write cmd %x\n", name, slot_control_offset(ctrl), Cmd);
}

void pciehp_link_enable(struct controller *ctrl)
{
	struct pci_dev *pdev = ctrl_dev(ctrl);
	u16 lnk_ctrl = 0;
	pcie_capability_read_word(pdev, PCI_EXP_LNKCTL, &lnk_ctrl);
	lnk_ctrl &= static_cast<u16>(~PCI_EXP_LNKCTL_LD);
	pcie_capability_write_word(pdev, PCI_EXP_LNKCTL, lnk_ctrl);
	ctrl_dbg(ctrl, "%s: lnk_ctrl = %x\n", "__pciehp_link_set", lnk_ctrl);
}

} // namespace

extern "C" {

void pciehp_green_led_on(struct slot *slot) { set_power_indicator<PWR_IND_ON>(slot, __func__); }
void pciehp_green_led_off(struct slot *slot) { set_power_indicator<PWR_IND_OFF>(slot, __func__); }
void pciehp_green_led_blink(struct slot *slot) { set_power_indicator<PWR_IND_BLINK>(slot, __func__); }

int pciehp_power_on_slot(struct slot *slot)
{
	struct controller *ctrl = slot->ctrl;
	if (read_slot_status(ctrl) & PCI_EXP_SLTSTA_PFD)
		clear_slot_status(ctrl, PCI_EXP_SLTSTA_PFD);
	ctrl->power_fault_detected = 0;
	pcie_write_cmd(ctrl, POWER_ON, PCI_EXP_SLTCTL_PCC);
	ctrl_dbg(ctrl, "%s: SLOTCTRL %x write cmd %x\n", __func__, slot_control_offset(ctrl), POWER_ON);
	pciehp_link_enable(ctrl);
	return 0;
}

void pciehp_power_off_slot(struct slot *slot)
{
	struct controller *ctrl = slot->ctrl;
	pcie_write_cmd(ctrl, POWER_OFF, PCI_EXP_SLTCTL_PCC);
	ctrl_dbg(ctrl, "%s: SLOTCTRL %x write cmd %x\n", __func__, slot_control_offset(ctrl), POWER_OFF);
}

int pciehp_check_link_active(struct controller *ctrl)
{
	u16 lnk_status = 0;
	pcie_capability_read_word(ctrl_dev(ctrl), PCI_EXP_LNKSTA, &lnk_status);
	const int ret = !!(lnk_status & PCI_EXP_LNKSTA_DLLLA);
	if (ret)
		ctrl_dbg(ctrl, "%s: lnk_status = %x\n", __func__, lnk_status);
	return ret;
}

int pciehp_check_link_status(struct controller *ctrl)
{
	struct pci_dev *pdev = ctrl_dev(ctrl);
	if (ctrl->link_active_reporting)
		pcie_wait_link_active(ctrl);
	else
		msleep(1000);
	msleep(100);

	const bool found = pci_bus_check_dev(pdev->subordinate, PCI_DEVFN(0, 0));

	u16 lnk_status = 0;
	pcie_capability_read_word(pdev, PCI_EXP_LNKSTA, &lnk_status);
	ctrl_dbg(ctrl, "%s: lnk_status = %x\n", __func__, lnk_status);
	if (!link_trained(lnk_status)) {
		ctrl_err(ctrl, "Link Training Error occurs\n");
		return -1;
	}
	pcie_update_link_speed(pdev->subordinate, lnk_status);
	return found ? 0 : -1;
}

int pciehp_reset_slot(struct slot *slot, int probe)
{
	if (probe)
		return 0;
	struct controller *ctrl = slot->ctrl;
	const u16 ctrl_mask = reset_enable_mask(ctrl->slot_cap);
	const u16 stat_mask = reset_status_mask(ctrl->slot_cap);

	pcie_write_cmd(ctrl, 0, ctrl_mask);
	ctrl_dbg(ctrl, "%s: SLOTCTRL %x write cmd %x\n", __func__, slot_control_offset(ctrl), 0);
	if (pciehp_poll_mode)
		del_timer_sync(&ctrl->poll_timer);

	pci_reset_bridge_secondary_bus(ctrl_dev(ctrl));

	clear_slot_status(ctrl, stat_mask);
	pcie_write_cmd(ctrl, ctrl_mask, ctrl_mask);
	ctrl_dbg(ctrl, "%s: SLOTCTRL %x write cmd %x\n", __func__, slot_control_offset(ctrl), ctrl_mask);
	if (pciehp_poll_mode)
		int_poll_timeout(reinterpret_cast<unsigned long>(ctrl));
	return 0;
}

struct controller *pcie_init(struct pcie_device *dev)
{
	struct pci_dev *pdev = dev->port;
	auto *ctrl = static_cast<struct controller *>(kzalloc(sizeof(struct controller), GFP_KERNEL));
	if (!ctrl) {
		dev_err(&dev->device, "%s: Out of memory\n", __func__);
		return nullptr;
	}
	ctrl->pcie = dev;
	u32 slot_cap = 0;
	pcie_capability_read_dword(pdev, PCI_EXP_SLTCAP, &slot_cap);
	ctrl->slot_cap = slot_cap;
	mutex_init(&ctrl->ctrl_lock);
	init_waitqueue_head(&ctrl->queue);
	dbg_ctrl(ctrl);

	if (no_cmd_complete(slot_cap))
		ctrl->no_cmd_complete = 1;

	u32 link_cap = 0;
	pcie_capability_read_dword(pdev, PCI_EXP_LNKCAP, &link_cap);
	if (link_cap & PCI_EXP_LNKCAP_DLLLARC) {
		ctrl_dbg(ctrl, "Link Active Reporting supported\n");
		ctrl->link_active_reporting = 1;
	}

	// Nothing pending, nothing enabled, until the slot is registered.
	clear_slot_status(ctrl, SLOT_EVENTS);
	pcie_write_cmd(ctrl, 0, EVENT_ENABLES);

	auto sign = [](bool b) { return b ? '+' : '-'; };
	ctrl_info(ctrl, "Slot #%d AttnBtn%c AttnInd%c PwrInd%c PwrCtrl%c MRL%c Interlock%c NoCompl%c LLActRep%c\n",
		  PSN(ctrl), sign(ATTN_BUTTN(ctrl)), sign(ATTN_LED(ctrl)), sign(PWR_LED(ctrl)), sign(POWER_CTRL(ctrl)),
		  sign(MRL_SENS(ctrl)), sign(EMI(ctrl)), sign(NO_CMD_CMPL(ctrl)), sign(ctrl->link_active_reporting));

	if (pcie_init_slot(ctrl)) {
		kfree(ctrl);
		return nullptr;
	}
	return ctrl;
}

void pciehp_release_ctrl(struct controller *ctrl)
{
	pcie_shutdown_notification(ctrl);
	pcie_cleanup_slot(ctrl);
	kfree(ctrl);
}

// Stops events and lets every queued decision finish, so that nothing
// runs on the slot once its hotplug slot is deregistered.
void pciehp_quiesce_ctrl(struct controller *ctrl)
{
	pcie_shutdown_notification(ctrl);
	// The events queued so far run (they may start a button delay or
	// queue a power request), the delay is cancelled or waited for, and
	// the power requests queued meanwhile run. Flushes, not drains: a
	// draining queue refuses items from outside it, such as the delay's
	// end queued by its timer, whose pending bit would then stay set and
	// make the cancel wait for ever.
	flush_workqueue(ctrl->slot->wq);
	cancel_delayed_work_sync(&ctrl->slot->work);
	flush_workqueue(ctrl->slot->wq);
}

} // extern "C"
