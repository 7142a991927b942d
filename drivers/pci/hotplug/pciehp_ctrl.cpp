// Native PCIe hotplug events and the slot state machine. The entry points
// run in the interrupt handler (or the polling timer): they log, read the
// status they need and queue an event on the slot's work queue without
// sleeping. Every decision runs there, under the slot's `lock`; power
// changes run as their own work items under `hotplug_lock`, with `lock`
// released, so that a cancel or a link event can be decided meanwhile.
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/workqueue.h>

#include "pciehp.h"

namespace {

using namespace pciehp_rules;

// The button delay: 5 seconds to cancel a press.
constexpr unsigned long BUTTON_DELAY = 5 * HZ;

void interrupt_event_handler(struct work_struct *work);
void pciehp_power_thread(struct work_struct *work);

int queue_interrupt_event(struct slot *p_slot, u32 event_type)
{
	auto *info = static_cast<struct event_info *>(kmalloc(sizeof(struct event_info), GFP_ATOMIC));
	if (!info)
		return -ENOMEM;
	INIT_WORK(&info->work, interrupt_event_handler);
	info->event_type = event_type;
	info->p_slot = p_slot;
	queue_work(p_slot->wq, &info->work);
	return 0;
}

// A power request for the slot's work queue; null (logged with the
// caller's name) when out of memory.
struct power_work_info *new_power_work(struct slot *p_slot, const char *caller)
{
	auto *info = static_cast<struct power_work_info *>(kmalloc(sizeof(struct power_work_info), GFP_KERNEL));
	if (!info) {
		ctrl_err(p_slot->ctrl, "%s: Cannot allocate memory\n", caller);
		return nullptr;
	}
	info->p_slot = p_slot;
	info->req = PCIEHP_REQ_DISABLE;
	INIT_WORK(&info->work, pciehp_power_thread);
	return info;
}

u32 secondary_domain(const struct slot *p_slot) { return pci_domain_nr(ctrl_dev(p_slot->ctrl)->subordinate); }
u32 secondary_number(const struct slot *p_slot) { return ctrl_dev(p_slot->ctrl)->subordinate->number; }

void pciehp_power_thread(struct work_struct *work)
{
	auto *info = container_of(work, struct power_work_info, work);
	struct slot *p_slot = info->p_slot;
	struct controller *ctrl = p_slot->ctrl;

	if (info->req == PCIEHP_REQ_DISABLE) {
		ctrl_dbg(ctrl, "Disabling domain:bus:device=%04x:%02x:00\n", secondary_domain(p_slot),
			 secondary_number(p_slot));
		MutexGuard guard(p_slot->hotplug_lock);
		pciehp_disable_slot(p_slot);
	} else {
		ctrl_dbg(ctrl, "Enabling domain:bus:device=%04x:%02x:00\n", secondary_domain(p_slot),
			 secondary_number(p_slot));
		int ret;
		{
			MutexGuard guard(p_slot->hotplug_lock);
			ret = pciehp_enable_slot(p_slot);
		}
		if (ret)
			pciehp_green_led_off(p_slot);
	}
	{
		MutexGuard guard(p_slot->lock);
		p_slot->state = PCIEHP_STATE_IDLE;
	}
	kfree(info);
}

void handle_button_press_event_locked(struct slot *p_slot)
{
	lockdep_assert_held(&p_slot->lock);
	struct controller *ctrl = p_slot->ctrl;
	u8 powered = 0;
	if (p_slot->state == PCIEHP_STATE_IDLE)
		pciehp_get_power_status(p_slot, &powered);
	const ButtonDecision d = button_press(p_slot->state, powered);
	switch (d.outcome) {
	case ButtonOutcome::start_delay:
		p_slot->state = d.state;
		if (powered)
			ctrl_info(ctrl, "PCI slot #%s - powering off due to button press\n", slot_name(p_slot));
		else
			ctrl_info(ctrl, "PCI slot #%s - powering on due to button press\n", slot_name(p_slot));
		pciehp_green_led_blink(p_slot);
		pciehp_set_attention_status(p_slot, 0);
		queue_delayed_work(p_slot->wq, &p_slot->work, BUTTON_DELAY);
		break;
	case ButtonOutcome::cancel:
		ctrl_info(ctrl, "Button cancel on Slot(%s)\n", slot_name(p_slot));
		// Not the synchronous form: the delay's end takes `lock` and,
		// once it has it, finds the state IDLE and does nothing.
		cancel_delayed_work(&p_slot->work);
		if (d.power_led_on)
			pciehp_green_led_on(p_slot);
		else
			pciehp_green_led_off(p_slot);
		pciehp_set_attention_status(p_slot, 0);
		ctrl_info(ctrl, "PCI slot #%s - action canceled due to button press\n", slot_name(p_slot));
		p_slot->state = PCIEHP_STATE_IDLE;
		break;
	case ButtonOutcome::ignore:
		ctrl_info(ctrl, "Button ignore on Slot(%s)\n", slot_name(p_slot));
		break;
	case ButtonOutcome::invalid:
		ctrl_warn(ctrl, "Not a valid state\n");
		break;
	}
}

// Presence changed: power the slot the way its presence says, whatever
// the state.
void handle_surprise_event_locked(struct slot *p_slot)
{
	lockdep_assert_held(&p_slot->lock);
	struct power_work_info *info = new_power_work(p_slot, "handle_surprise_event");
	if (!info)
		return;
	u8 present = 0;
	pciehp_get_adapter_status(p_slot, &present);
	if (present) {
		p_slot->state = PCIEHP_STATE_POWERING_ON;
		info->req = PCIEHP_REQ_ENABLE;
	} else {
		p_slot->state = PCIEHP_STATE_POWERING_OFF;
		info->req = PCIEHP_REQ_DISABLE;
	}
	queue_work(p_slot->wq, &info->work);
}

void handle_link_event_locked(struct slot *p_slot, u32 event)
{
	lockdep_assert_held(&p_slot->lock);
	struct controller *ctrl = p_slot->ctrl;
	struct power_work_info *info = new_power_work(p_slot, "handle_link_event");
	if (!info)
		return;
	const bool up = event == PCIEHP_EV_LINK_UP;
	info->req = up ? PCIEHP_REQ_ENABLE : PCIEHP_REQ_DISABLE;

	const LinkDecision d = link_event(p_slot->state, up);
	if (d.cancel_delay)
		cancel_delayed_work(&p_slot->work);
	switch (d.outcome) {
	case LinkOutcome::queue:
		p_slot->state = d.state;
		queue_work(p_slot->wq, &info->work);
		return;
	case LinkOutcome::queue_behind:
		if (up)
			ctrl_info(ctrl, "Link Up event queued on slot(%s): currently getting powered off\n",
				  slot_name(p_slot));
		else
			ctrl_info(ctrl, "Link Down event queued on slot(%s): currently getting powered on\n",
				  slot_name(p_slot));
		p_slot->state = d.state;
		queue_work(p_slot->wq, &info->work);
		return;
	case LinkOutcome::ignore:
		if (up)
			ctrl_info(ctrl, "Link Up event ignored on slot(%s): already powering on\n", slot_name(p_slot));
		else
			ctrl_info(ctrl, "Link Down event ignored on slot(%s): already powering off\n", slot_name(p_slot));
		break;
	case LinkOutcome::invalid:
		ctrl_err(ctrl, "Not a valid state on slot(%s)\n", slot_name(p_slot));
		break;
	}
	kfree(info);
}

void interrupt_event_handler(struct work_struct *work)
{
	auto *info = container_of(work, struct event_info, work);
	struct slot *p_slot = info->p_slot;
	struct controller *ctrl = p_slot->ctrl;
	{
		MutexGuard guard(p_slot->lock);
		switch (info->event_type) {
		case PCIEHP_EV_BUTTON_PRESS:
			handle_button_press_event_locked(p_slot);
			break;
		case PCIEHP_EV_POWER_FAULT:
			// The slot stays powered; the indicators tell the operator.
			if (!POWER_CTRL(ctrl))
				break;
			pciehp_set_attention_status(p_slot, 1);
			pciehp_green_led_off(p_slot);
			break;
		case PCIEHP_EV_PRESENCE_ON:
			if (!HP_SUPR_RM(ctrl))
				break;
			ctrl_dbg(ctrl, "Surprise Insertion\n");
			handle_surprise_event_locked(p_slot);
			break;
		case PCIEHP_EV_PRESENCE_OFF:
			// Acted upon even without surprise support: the card is gone.
			ctrl_dbg(ctrl, "Surprise Removal\n");
			handle_surprise_event_locked(p_slot);
			break;
		case PCIEHP_EV_LINK_UP:
		case PCIEHP_EV_LINK_DOWN:
			handle_link_event_locked(p_slot, info->event_type);
			break;
		default:
			break;
		}
	}
	kfree(info);
}

// The slot operations' sequences with the power controller in play.
void set_slot_off(struct controller *ctrl, struct slot *p_slot)
{
	if (POWER_CTRL(ctrl)) {
		pciehp_power_off_slot(p_slot);
		// The slot stays off long enough for the card to see it.
		msleep(1000);
	}
	pciehp_green_led_off(p_slot);
	pciehp_set_attention_status(p_slot, 1);
}

int board_added(struct slot *p_slot)
{
	struct controller *ctrl = p_slot->ctrl;
	if (POWER_CTRL(ctrl)) {
		if (const int retval = pciehp_power_on_slot(p_slot))
			return retval;
	}
	pciehp_green_led_blink(p_slot);

	int retval = pciehp_check_link_status(ctrl);
	if (retval) {
		ctrl_err(ctrl, "Failed to check link status\n");
		set_slot_off(ctrl, p_slot);
		return retval;
	}
	if (ctrl->power_fault_detected || pciehp_query_power_fault(p_slot)) {
		ctrl_err(ctrl, "Power fault on slot %s\n", slot_name(p_slot));
		set_slot_off(ctrl, p_slot);
		return -EIO;
	}
	retval = pciehp_configure_device(p_slot);
	if (retval) {
		ctrl_err(ctrl, "Cannot add device at %04x:%02x:00\n", secondary_domain(p_slot), secondary_number(p_slot));
		if (retval != -EEXIST) {
			set_slot_off(ctrl, p_slot);
			return retval;
		}
	}
	pciehp_green_led_on(p_slot);
	return 0;
}

int remove_board(struct slot *p_slot)
{
	struct controller *ctrl = p_slot->ctrl;
	if (const int retval = pciehp_unconfigure_device(p_slot))
		return retval;
	if (POWER_CTRL(ctrl)) {
		pciehp_power_off_slot(p_slot);
		msleep(1000);
	}
	pciehp_green_led_off(p_slot);
	return 0;
}

// A "power" file request: the decision under `lock`, the sequence under
// `hotplug_lock` alone, then IDLE again.
int sysfs_request(struct slot *p_slot, bool enable)
{
	struct controller *ctrl = p_slot->ctrl;
	SysfsDecision d;
	{
		MutexGuard guard(p_slot->lock);
		d = pciehp_rules::sysfs_request(p_slot->state, enable);
		if (d.outcome == SysfsOutcome::run) {
			if (d.cancel_delay)
				cancel_delayed_work(&p_slot->work);
			p_slot->state = enable ? PCIEHP_STATE_POWERING_ON : PCIEHP_STATE_POWERING_OFF;
		}
	}
	switch (d.outcome) {
	case SysfsOutcome::run: {
		int retval;
		{
			MutexGuard guard(p_slot->hotplug_lock);
			retval = enable ? pciehp_enable_slot(p_slot) : pciehp_disable_slot(p_slot);
		}
		MutexGuard guard(p_slot->lock);
		p_slot->state = PCIEHP_STATE_IDLE;
		return retval;
	}
	case SysfsOutcome::already_changing:
		ctrl_info(ctrl, enable ? "Slot %s is already in powering on state\n"
				       : "Slot %s is already in powering off state\n",
			  slot_name(p_slot));
		break;
	case SysfsOutcome::already_there:
		ctrl_info(ctrl, enable ? "Already enabled on slot %s\n" : "Already disabled on slot %s\n",
			  slot_name(p_slot));
		break;
	case SysfsOutcome::invalid:
		ctrl_err(ctrl, "Not a valid state on slot %s\n", slot_name(p_slot));
		break;
	}
	return -ENODEV;
}

// An event whose kind a status bit decides (latch open or closed, card
// present or not): logged, then queued.
void report_two_way_event(struct slot *p_slot, const char *debug, void (*read)(struct slot *, u8 *),
			  const char *set_message, u32 set_event, const char *clear_message, u32 clear_event)
{
	struct controller *ctrl = p_slot->ctrl;
	ctrl_dbg(ctrl, "%s", debug);
	u8 status = 0;
	read(p_slot, &status);
	ctrl_info(ctrl, status ? set_message : clear_message, slot_name(p_slot));
	queue_interrupt_event(p_slot, status ? set_event : clear_event);
}

} // namespace

extern "C" {

int pciehp_handle_attention_button(struct slot *p_slot)
{
	struct controller *ctrl = p_slot->ctrl;
	ctrl_dbg(ctrl, "Attention button interrupt received\n");
	ctrl_info(ctrl, "Button pressed on Slot(%s)\n", slot_name(p_slot));
	queue_interrupt_event(p_slot, PCIEHP_EV_BUTTON_PRESS);
	return 0;
}

int pciehp_handle_switch_change(struct slot *p_slot)
{
	report_two_way_event(p_slot, "Switch interrupt received\n", pciehp_get_latch_status,
			     "Latch open on Slot(%s)\n", PCIEHP_EV_LATCH_OPEN, "Latch close on Slot(%s)\n",
			     PCIEHP_EV_LATCH_CLOSE);
	return 1;
}

int pciehp_handle_presence_change(struct slot *p_slot)
{
	report_two_way_event(p_slot, "Presence/Notify input change\n", pciehp_get_adapter_status,
			     "Card present on Slot(%s)\n", PCIEHP_EV_PRESENCE_ON, "Card not present on Slot(%s)\n",
			     PCIEHP_EV_PRESENCE_OFF);
	return 1;
}

int pciehp_handle_power_fault(struct slot *p_slot)
{
	struct controller *ctrl = p_slot->ctrl;
	ctrl_dbg(ctrl, "Power fault interrupt received\n");
	ctrl_err(ctrl, "Power fault on slot %s\n", slot_name(p_slot));
	queue_interrupt_event(p_slot, PCIEHP_EV_POWER_FAULT);
	ctrl_info(ctrl, "Power fault bit %x set\n", 0);
	return 1;
}

void pciehp_handle_linkstate_change(struct slot *p_slot)
{
	struct controller *ctrl = p_slot->ctrl;
	ctrl_dbg(ctrl, "Data Link Layer State change\n");
	if (pciehp_check_link_active(ctrl)) {
		ctrl_info(ctrl, "slot(%s): Link Up event\n", slot_name(p_slot));
		queue_interrupt_event(p_slot, PCIEHP_EV_LINK_UP);
	} else {
		ctrl_info(ctrl, "slot(%s): Link Down event\n", slot_name(p_slot));
		queue_interrupt_event(p_slot, PCIEHP_EV_LINK_DOWN);
	}
}

void pciehp_queue_pushbutton_work(struct work_struct *work)
{
	struct slot *p_slot = container_of(work, struct slot, work.work);
	struct power_work_info *info = new_power_work(p_slot, "pciehp_queue_pushbutton_work");
	if (!info)
		return;
	MutexGuard guard(p_slot->lock);
	const DelayEnd end = button_delay_end(p_slot->state);
	if (!end.queue) {
		kfree(info);
		return;
	}
	p_slot->state = end.state;
	info->req = end.req;
	queue_work(p_slot->wq, &info->work);
}

int pciehp_enable_slot(struct slot *p_slot)
{
	lockdep_assert_held(&p_slot->hotplug_lock);
	struct controller *ctrl = p_slot->ctrl;
	u8 status = 0;
	pciehp_get_adapter_status(p_slot, &status);
	if (!status) {
		ctrl_info(ctrl, "No adapter on slot(%s)\n", slot_name(p_slot));
		return -ENODEV;
	}
	if (MRL_SENS(ctrl)) {
		pciehp_get_latch_status(p_slot, &status);
		if (status) {
			ctrl_info(ctrl, "Latch open on slot(%s)\n", slot_name(p_slot));
			return -ENODEV;
		}
	}
	if (POWER_CTRL(ctrl)) {
		pciehp_get_power_status(p_slot, &status);
		if (status) {
			ctrl_info(ctrl, "Already enabled on slot(%s)\n", slot_name(p_slot));
			return -EINVAL;
		}
	}
	return board_added(p_slot);
}

int pciehp_disable_slot(struct slot *p_slot)
{
	lockdep_assert_held(&p_slot->hotplug_lock);
	struct controller *ctrl = p_slot->ctrl;
	if (POWER_CTRL(ctrl)) {
		u8 status = 0;
		pciehp_get_power_status(p_slot, &status);
		if (!status) {
			ctrl_info(ctrl, "Already disabled on slot(%s)\n", slot_name(p_slot));
			return -EINVAL;
		}
	}
	return remove_board(p_slot);
}

int pciehp_sysfs_enable_slot(struct slot *p_slot) { return sysfs_request(p_slot, true); }
int pciehp_sysfs_disable_slot(struct slot *p_slot) { return sysfs_request(p_slot, false); }

} // extern "C"
