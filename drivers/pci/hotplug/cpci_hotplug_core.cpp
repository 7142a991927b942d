// The CompactPCI hotplug core: one hotplug slot per device number of a
// bus that a chassis controller driver hands over, and one kernel thread
// that services ENUM#, woken by the controller's interrupt
// ("cpci_hp_eventd") or polling the controller ("cpci_hp_polld"). A slot
// check configures boards whose INS is set, notes extraction requests
// (EXT) until the user disables the slot, and notices boards pulled
// without that.
//
// list_rwsem guards the slot list and its count: the slot check and the
// slot set-up read it; registration, deregistration and the disable
// operation write it, so a disable never runs during a check. The
// `extracting` count is atomic. The interrupt handler only masks ENUM#
// and wakes the thread, which unmasks it after each service pass.
//
// The thread waits on state (an event pending, a stop asked for), never
// only on time; a thread whose check failed stays until it is stopped, so
// that stopping it never meets a task that has gone.
#include "cpci_hotplug.h"
#include "cpci_hotplug_rules.h"

#include <varno/atomic.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/interrupt.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/module.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stdarg.h>
#include <varno/string.h>
#include <varno/wait.h>

using namespace cpci_rules;

namespace cpci {

bool cpci_debug;

void dbg(const char *fmt, ...)
{
	if (!cpci_debug)
		return;
	va_list args;
	va_start(args, fmt);
	vprintk_emit(0, LOGLEVEL_DEBUG, nullptr, 0, fmt, args);
	va_end(args);
}

namespace {

// "%02x:%02x": bus and device number.
constexpr size_t SLOT_NAME_SIZE = 6;
// The pause that lets user space handle an extraction request, and the
// polling interval.
constexpr unsigned int EXTRACTION_PAUSE_MS = 500;
constexpr unsigned int POLL_INTERVAL_MS = 100;

constinit struct cpci_hp_controller *controller;
DECLARE_RWSEM(list_rwsem);
LIST_HEAD(slot_list); // of cpci::slot, under list_rwsem
int slots;	      // under list_rwsem
constinit atomic_t extracting = ATOMIC_INIT(0);

// The service thread and its wake-ups: the interrupt handler sets
// event_pending; stops are asked through the thread itself.
DECLARE_WAIT_QUEUE_HEAD(cpci_wait);
struct task_struct *cpci_thread;
bool thread_finished = true;
bool event_pending;
// Whether slot set-up has cleared INS once (the first start does).
bool started_once;

const char *slot_name(slot *slot) { return hotplug_slot_name(slot->hotplug_slot); }

slot *to_slot(struct hotplug_slot *hotplug_slot) { return static_cast<slot *>(hotplug_slot->private_); }

int update_latch_status(struct hotplug_slot *hotplug_slot, u8 value)
{
	struct hotplug_slot_info info = *hotplug_slot->info;
	info.latch_status = value;
	return pci_hp_change_slot_info(hotplug_slot, &info);
}

int update_adapter_status(struct hotplug_slot *hotplug_slot, u8 value)
{
	struct hotplug_slot_info info = *hotplug_slot->info;
	info.adapter_status = value;
	return pci_hp_change_slot_info(hotplug_slot, &info);
}

void set_latch(slot *slot, u8 value)
{
	if (update_latch_status(slot->hotplug_slot, value))
		printk(KERN_WARNING "%s: failure to update latch file\n", MY_NAME);
}

void set_adapter(slot *slot, u8 value)
{
	if (update_adapter_status(slot->hotplug_slot, value))
		printk(KERN_WARNING "%s: failure to update adapter file\n", MY_NAME);
}

u8 cpci_get_power_status(slot *slot)
{
	struct cpci_hp_controller *c = READ_ONCE(controller);
	return c && c->ops->get_power ? c->ops->get_power(slot) : 1;
}

int enable_slot(struct hotplug_slot *hotplug_slot)
{
	slot *slot = to_slot(hotplug_slot);
	dbg("%s: %s - physical_slot = %s\n", MY_NAME, "enable_slot", slot_name(slot));
	// Configuring the board is left to the insertion that follows.
	struct cpci_hp_controller *c = READ_ONCE(controller);
	return c && c->ops->set_power ? c->ops->set_power(slot, 1) : 0;
}

int disable_slot(struct hotplug_slot *hotplug_slot)
{
	slot *slot = to_slot(hotplug_slot);
	dbg("%s: %s - physical_slot = %s\n", MY_NAME, "disable_slot", slot_name(slot));
	WriteSemGuard guard(list_rwsem);
	dbg("%s: %s - unconfiguring slot %s\n", MY_NAME, "disable_slot", slot_name(slot));
	if (int retval = cpci_unconfigure_slot(slot)) {
		printk(KERN_ERR "%s: %s - could not unconfigure slot %s\n", MY_NAME, "disable_slot", slot_name(slot));
		return retval;
	}
	dbg("%s: %s - finished unconfiguring slot %s\n", MY_NAME, "disable_slot", slot_name(slot));
	if (cpci_clear_ext(slot)) {
		printk(KERN_ERR "%s: %s - could not clear EXT for slot %s\n", MY_NAME, "disable_slot",
		       slot_name(slot));
		return -ENODEV;
	}
	// A failure is logged by the LED routine and otherwise ignored.
	cpci_led_on(slot);
	struct cpci_hp_controller *c = READ_ONCE(controller);
	if (c && c->ops->set_power)
		if (int retval = c->ops->set_power(slot, 0))
			return retval;
	set_adapter(slot, 0);
	if (slot->extracting) {
		slot->extracting = 0;
		atomic_dec(&extracting);
	}
	return 0;
}

int set_attention_status(struct hotplug_slot *hotplug_slot, u8 status)
{
	return cpci_set_attention_status(to_slot(hotplug_slot), status);
}

int get_power_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	*value = cpci_get_power_status(to_slot(hotplug_slot));
	return 0;
}

int get_attention_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	*value = cpci_get_attention_status(to_slot(hotplug_slot));
	return 0;
}

int get_adapter_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	*value = hotplug_slot->info->adapter_status;
	return 0;
}

int get_latch_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	*value = hotplug_slot->info->latch_status;
	return 0;
}

// No hardware test, no reset.
constinit struct hotplug_slot_ops cpci_hotplug_slot_ops = {
	nullptr,	    nullptr,	      enable_slot,	    disable_slot,	set_attention_status,
	nullptr,	    get_power_status, get_attention_status, get_latch_status, get_adapter_status,
	nullptr,
};

// Called by the hotplug core when the slot is deregistered.
void release_slot(struct hotplug_slot *hotplug_slot)
{
	slot *slot = to_slot(hotplug_slot);
	kfree(slot->hotplug_slot->info);
	kfree(slot->hotplug_slot);
	pci_dev_put(slot->dev);
	kfree(slot);
}

irqreturn_t cpci_hp_intr(int, void *)
{
	dbg("%s: entered cpci_hp_intr\n", MY_NAME);
	struct cpci_hp_controller *c = READ_ONCE(controller);
	if (!c)
		return IRQ_NONE;
	// On a shared line, ask whether it was ours (a controller that cannot
	// tell is taken at its word).
	if ((c->irq_flags & IRQH_SHARED) && c->ops->check_irq && !c->ops->check_irq(c->dev_id)) {
		dbg("%s: exited cpci_hp_intr, not our interrupt\n", MY_NAME);
		return IRQ_NONE;
	}
	c->ops->disable_irq();
	WRITE_ONCE(event_pending, true);
	wake_up_interruptible(&cpci_wait);
	return IRQ_HANDLED;
}

int init_slots(bool clear_ins)
{
	dbg("%s: %s - enter\n", MY_NAME, "init_slots");
	{
		ReadSemGuard guard(list_rwsem);
		if (!slots)
			return -1;
		slot *slot;
		list_for_each_entry(slot, &slot_list, slot_list) {
			dbg("%s: %s - looking at slot %s\n", MY_NAME, "init_slots", slot_name(slot));
			if (clear_ins && cpci_check_and_clear_ins(slot))
				dbg("%s: %s - cleared INS for slot %s\n", MY_NAME, "init_slots", slot_name(slot));
			struct pci_dev *dev = pci_get_slot(slot->bus, PCI_DEVFN(slot->number, 0));
			if (!dev)
				continue;
			set_adapter(slot, 1);
			set_latch(slot, 1);
			// A slot seen at an earlier start keeps its reference.
			if (slot->dev)
				pci_dev_put(dev);
			else
				slot->dev = dev;
		}
	}
	dbg("%s: %s - exit\n", MY_NAME, "init_slots");
	return 0;
}

// The board of a slot whose INS was set: configured, then shown present
// with its LED off. Whether it counts as an insertion.
bool process_insertion(slot *slot)
{
	// Some hardware asserts ENUM# twice for one insertion.
	if (slot->dev) {
		printk(KERN_WARNING "%s: slot %s already inserted\n", MY_NAME, slot_name(slot));
		return true;
	}
	dbg("%s: %s - slot %s inserted\n", MY_NAME, "check_slots", slot_name(slot));
	dbg("%s: %s - slot %s HS_CSR (1) = %04x\n", MY_NAME, "check_slots", slot_name(slot), cpci_get_hs_csr(slot));
	dbg("%s: %s - configuring slot %s\n", MY_NAME, "check_slots", slot_name(slot));
	if (cpci_configure_slot(slot)) {
		printk(KERN_ERR "%s: %s - could not configure slot %s\n", MY_NAME, "check_slots", slot_name(slot));
		return false;
	}
	dbg("%s: %s - finished configuring slot %s\n", MY_NAME, "check_slots", slot_name(slot));
	dbg("%s: %s - slot %s HS_CSR (2) = %04x\n", MY_NAME, "check_slots", slot_name(slot), cpci_get_hs_csr(slot));
	set_latch(slot, 1);
	set_adapter(slot, 1);
	cpci_led_off(slot);
	dbg("%s: %s - slot %s HS_CSR (3) = %04x\n", MY_NAME, "check_slots", slot_name(slot), cpci_get_hs_csr(slot));
	return true;
}

// One look at every slot: the number of extraction requests seen, 0, or
// -1 when the thread is to stop.
int check_slots()
{
	int inserted = 0, extracted = 0;
	{
		ReadSemGuard guard(list_rwsem);
		if (!slots) {
			printk(KERN_ERR "%s: no slots registered, shutting down\n", MY_NAME);
			return -1;
		}
		slot *slot;
		list_for_each_entry(slot, &slot_list, slot_list) {
			dbg("%s: %s - looking at slot %s\n", MY_NAME, "check_slots", slot_name(slot));
			// Each register is read only when the one before it did
			// not decide (the first read clears INS).
			const bool ins = cpci_check_and_clear_ins(slot);
			const bool ext = !ins && cpci_check_ext(slot);
			const u16 hs_csr = !ins && !ext && slot->extracting ? cpci_get_hs_csr(slot) : 0;
			switch (classify_slot(ins, ext, slot->extracting, hs_csr)) {
			case SlotEvent::inserted:
				if (process_insertion(slot))
					inserted++;
				break;
			case SlotEvent::extraction_requested:
				dbg("%s: %s - slot %s extracted\n", MY_NAME, "check_slots", slot_name(slot));
				dbg("%s: %s - slot %s HS_CSR = %04x\n", MY_NAME, "check_slots", slot_name(slot),
				    cpci_get_hs_csr(slot));
				// EXT stays set until the slot is disabled.
				if (!slot->extracting) {
					set_latch(slot, 0);
					slot->extracting = 1;
					atomic_inc(&extracting);
				}
				extracted++;
				break;
			case SlotEvent::improperly_removed:
				printk(KERN_ERR "%s: card in slot %s was improperly removed\n", MY_NAME, slot_name(slot));
				set_adapter(slot, 0);
				slot->extracting = 0;
				atomic_dec(&extracting);
				break;
			case SlotEvent::none:
				break;
			}
		}
	}
	const int pending = atomic_read(&extracting);
	dbg("%s: inserted=%d, extracted=%d, extracting=%d\n", MY_NAME, inserted, extracted, pending);
	const int result = check_slots_result(inserted, extracted, pending);
	if (result < 0)
		printk(KERN_ERR "%s: cannot find ENUM# source, shutting down\n", MY_NAME);
	return result;
}

// Sleeps for ms, or less when a stop is asked for.
void pause_ms(unsigned int ms)
{
	wait_event_interruptible_timeout(cpci_wait, kthread_should_stop(), msecs_to_jiffies(ms));
}

// Services ENUM# until no extraction is pending: false when a check
// failed (the thread's service then ends). `thread` names the caller in
// the debug line.
bool service_enum(const char *thread)
{
	do {
		const int rc = check_slots();
		if (rc > 0) {
			pause_ms(EXTRACTION_PAUSE_MS);
		} else if (rc < 0) {
			dbg("%s: %s - error checking slots\n", MY_NAME, thread);
			WRITE_ONCE(thread_finished, true);
			return false;
		}
	} while (atomic_read(&extracting) && !kthread_should_stop());
	return true;
}

// After a failed check (or a signal): nothing is serviced until the
// thread is stopped. The waits are not interruptible, as a pending signal
// would end them at once; each ends within a second, so the thread never
// looks hung.
int linger_until_stopped()
{
	while (!kthread_should_stop())
		wait_event_timeout(cpci_wait, kthread_should_stop(), HZ);
	return 0;
}

int event_thread(void *)
{
	dbg("%s: %s - event thread started\n", MY_NAME, "event_thread");
	for (;;) {
		dbg("%s: event thread sleeping\n", MY_NAME);
		// A signal only brings the thread back here.
		(void)wait_event_interruptible(cpci_wait, READ_ONCE(event_pending) || kthread_should_stop());
		if (kthread_should_stop())
			return 0;
		WRITE_ONCE(event_pending, false);
		if (!service_enum("event_thread"))
			return linger_until_stopped();
		if (kthread_should_stop())
			return 0;
		dbg("%s: %s - re-enabling irq\n", MY_NAME, "event_thread");
		controller->ops->enable_irq();
	}
}

int poll_thread(void *)
{
	while (!kthread_should_stop() && !signal_pending(current)) {
		if (controller->ops->query_enum() && !service_enum("poll_thread"))
			break;
		pause_ms(POLL_INTERVAL_MS);
	}
	return linger_until_stopped();
}

int cpci_start_thread()
{
	WRITE_ONCE(event_pending, false);
	WRITE_ONCE(thread_finished, false);
	struct task_struct *task = controller->irq ? kthread_run(event_thread, nullptr, "cpci_hp_eventd")
						   : kthread_run(poll_thread, nullptr, "cpci_hp_polld");
	if (IS_ERR(task)) {
		printk(KERN_ERR "%s: Can't start up our thread\n", MY_NAME);
		WRITE_ONCE(thread_finished, true);
		return static_cast<int>(PTR_ERR(task));
	}
	cpci_thread = task;
	return 0;
}

void cpci_stop_thread()
{
	if (cpci_thread)
		kthread_stop(cpci_thread);
	cpci_thread = nullptr;
	WRITE_ONCE(thread_finished, true);
}

// Deregisters every slot (the controller is going away). The slots leave
// the list under list_rwsem and are deregistered after it: removing a
// slot's files waits for a "power" write in progress, whose disable may be
// waiting for the semaphore.
void cleanup_slots()
{
	LIST_HEAD(gone);
	{
		WriteSemGuard guard(list_rwsem);
		list_splice_init(&slot_list, &gone);
		slots = 0;
	}
	slot *slot, *tmp;
	list_for_each_entry_safe(slot, tmp, &gone, slot_list) {
		list_del(&slot->slot_list);
		pci_hp_deregister(slot->hotplug_slot);
	}
}

// Frees a slot's pieces that registration made, when it failed.
void free_slot_pieces(slot *slot)
{
	if (slot->hotplug_slot)
		kfree(slot->hotplug_slot->info);
	kfree(slot->hotplug_slot);
	kfree(slot);
}

} // namespace

// For the in-kernel tests: whether the service thread's work has ended,
// and how many extractions are pending.
bool cpci_thread_finished() { return READ_ONCE(thread_finished); }
int cpci_extracting_count() { return atomic_read(&extracting); }

} // namespace cpci

using namespace cpci;

extern "C" {

int cpci_hp_register_bus(struct pci_bus *bus, u8 first, u8 last)
{
	if (!controller || !bus)
		return -ENODEV;
	for (unsigned int i = first; i <= last; i++) {
		auto *new_slot = static_cast<slot *>(kzalloc(sizeof(slot), GFP_KERNEL));
		if (!new_slot)
			return -ENOMEM;
		new_slot->hotplug_slot = static_cast<struct hotplug_slot *>(kzalloc(sizeof(struct hotplug_slot), GFP_KERNEL));
		struct hotplug_slot_info *info = new_slot->hotplug_slot ? static_cast<struct hotplug_slot_info *>(
									  kzalloc(sizeof(struct hotplug_slot_info), GFP_KERNEL))
									: nullptr;
		if (!info) {
			free_slot_pieces(new_slot);
			return -ENOMEM;
		}
		struct hotplug_slot *hotplug_slot = new_slot->hotplug_slot;
		hotplug_slot->info = info;
		new_slot->bus = bus;
		new_slot->number = static_cast<u8>(i);
		new_slot->devfn = PCI_DEVFN(i, 0);
		char name[SLOT_NAME_SIZE];
		snprintf(name, sizeof(name), "%02x:%02x", bus->number, i);
		hotplug_slot->private_ = new_slot;
		hotplug_slot->release = release_slot;
		hotplug_slot->ops = &cpci_hotplug_slot_ops;
		dbg("%s: initializing slot %s\n", MY_NAME, name);
		info->power_status = cpci_get_power_status(new_slot);
		info->attention_status = cpci_get_attention_status(new_slot);
		dbg("%s: registering slot %s\n", MY_NAME, name);
		if (int status = __pci_hp_register(hotplug_slot, bus, static_cast<int>(i), name, THIS_MODULE, "pci_hotplug")) {
			printk(KERN_ERR "%s: pci_hp_register failed with error %d\n", MY_NAME, status);
			free_slot_pieces(new_slot);
			return status;
		}
		dbg("%s: slot registered with name: %s\n", MY_NAME, slot_name(new_slot));
		WriteSemGuard guard(list_rwsem);
		list_add(&new_slot->slot_list, &slot_list);
		slots++;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(cpci_hp_register_bus);

int cpci_hp_unregister_bus(struct pci_bus *bus)
{
	// The bus's slots leave the list under list_rwsem and are deregistered
	// after it, as in cleanup_slots.
	LIST_HEAD(gone);
	{
		WriteSemGuard guard(list_rwsem);
		if (!slots)
			return -1;
		slot *s, *tmp;
		list_for_each_entry_safe(s, tmp, &slot_list, slot_list) {
			if (s->bus != bus)
				continue;
			list_move_tail(&s->slot_list, &gone);
			slots--;
		}
	}
	slot *s, *tmp;
	list_for_each_entry_safe(s, tmp, &gone, slot_list) {
		dbg("%s: deregistering slot %s\n", MY_NAME, slot_name(s));
		list_del(&s->slot_list);
		if (int status = pci_hp_deregister(s->hotplug_slot)) {
			printk(KERN_ERR "%s: pci_hp_deregister failed with error %d\n", MY_NAME, status);
			// The slots not reached stay registered, and listed.
			WriteSemGuard guard(list_rwsem);
			list_for_each_entry_safe(s, tmp, &gone, slot_list) {
				list_move(&s->slot_list, &slot_list);
				slots++;
			}
			return status;
		}
	}
	return 0;
}
EXPORT_SYMBOL_GPL(cpci_hp_unregister_bus);

int cpci_hp_register_controller(struct cpci_hp_controller *new_controller)
{
	if (controller)
		return -1;
	if (!new_controller || !new_controller->ops)
		return -EINVAL;
	if (new_controller->irq) {
		if (!new_controller->ops->enable_irq || !new_controller->ops->disable_irq)
			return -EINVAL;
		// Recorded first: the handler may run as soon as it is installed.
		WRITE_ONCE(controller, new_controller);
		if (request_irq(new_controller->irq, cpci_hp_intr, new_controller->irq_flags, MY_NAME,
				new_controller->dev_id)) {
			WRITE_ONCE(controller, nullptr);
			printk(KERN_ERR "%s: Can't get irq %d for the hotplug cPCI controller\n", MY_NAME,
			       new_controller->irq);
			return -ENODEV;
		}
		dbg("%s: %s - acquired controller irq %d\n", MY_NAME, "cpci_hp_register_controller", new_controller->irq);
		return 0;
	}
	WRITE_ONCE(controller, new_controller);
	return 0;
}
EXPORT_SYMBOL_GPL(cpci_hp_register_controller);

int cpci_hp_unregister_controller(struct cpci_hp_controller *)
{
	if (!controller)
		return -ENODEV;
	cpci_stop_thread();
	if (controller->irq)
		free_irq(controller->irq, controller->dev_id);
	WRITE_ONCE(controller, nullptr);
	cleanup_slots();
	return 0;
}
EXPORT_SYMBOL_GPL(cpci_hp_unregister_controller);

int cpci_hp_start(void)
{
	dbg("%s: %s - enter\n", MY_NAME, "cpci_hp_start");
	if (!controller)
		return -ENODEV;
	{
		ReadSemGuard guard(list_rwsem);
		if (list_empty(&slot_list))
			return -ENODEV;
	}
	const bool first = !started_once;
	started_once = true;
	if (int status = init_slots(first))
		return status;
	// A thread left from an earlier start (its check failed) goes first.
	cpci_stop_thread();
	if (int status = cpci_start_thread())
		return status;
	dbg("%s: %s - thread started\n", MY_NAME, "cpci_hp_start");
	if (controller->irq) {
		dbg("%s: %s - enabling irq\n", MY_NAME, "cpci_hp_start");
		controller->ops->enable_irq();
	}
	dbg("%s: %s - exit\n", MY_NAME, "cpci_hp_start");
	return 0;
}
EXPORT_SYMBOL_GPL(cpci_hp_start);

int cpci_hp_stop(void)
{
	if (!controller)
		return -ENODEV;
	if (controller->irq) {
		dbg("%s: %s - disabling irq\n", MY_NAME, "cpci_hp_stop");
		controller->ops->disable_irq();
	}
	cpci_stop_thread();
	return 0;
}
EXPORT_SYMBOL_GPL(cpci_hp_stop);

int cpci_hotplug_init(int debug)
{
	cpci_debug = debug != 0;
	return 0;
}

void cpci_hotplug_exit(void)
{
	cpci_hp_stop();
	cpci_hp_unregister_controller(controller);
}

} // extern "C"
