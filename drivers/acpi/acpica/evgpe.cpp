// General-purpose events: the FADT's GPE0/GPE1 blocks and the blocks of
// GPE block devices, each a run of status/enable register pairs. A GPE is
// served by its _Lxx/_Exx method (run on the OS layer's GPE queue), by a
// handler a driver installs (run in the SCI), or, for a wake-up GPE with
// neither, by a device-wake notification to the devices it wakes.
//
// A GPE that fires is disabled in the hardware until it has been served:
// a level GPE has its status cleared after its method or handler, an edge
// GPE before. Run-time enables are counted; the wake-up enables are a
// mask written only when a sleep state is entered.
#include <acpi/acpiosxf.h>
#include <acpi/acpixf.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "achware.h"

u32 acpi_current_gpe_count;

namespace {

enum class Dispatch : u8 { none, method, handler, notify };

// The notification a wake GPE without a method sends its devices.
constexpr u32 notify_device_wake = 0x02;

struct gpe_block;

struct gpe_notify {
	acpi_handle device;
	struct gpe_notify *next;
};

struct gpe_event_info {
	struct gpe_block *block;
	u32 index; // in the block
	Dispatch dispatch;
	bool level;
	bool can_wake;
	bool queued; // its method run is on the GPE queue
	u8 runtime_count;
	acpi_handle method;	    // the _Lxx/_Exx node
	acpi_gpe_handler handler;
	void *context;
	Dispatch dispatch_before_handler; // restored when the handler goes
	struct gpe_notify *notify;	  // the devices a wake GPE notifies
};

struct gpe_block {
	struct list_head node; // in gpe_blocks
	acpi_handle device;    // null for the FADT's blocks
	struct acpi_generic_address address;
	u32 register_count;
	u32 base; // number of the first GPE
	u8 *enable_for_run;  // per register
	u8 *enable_for_wake; // per register
	struct gpe_event_info *events;
	bool scanned; // its methods were looked for
};

// Guards gpe_blocks, every block's masks and event records and the GPE
// enable registers. Taken with interrupts saved: the SCI handler walks
// the blocks. Nothing is called with it held but register access and the
// handlers of the SCI.
constinit DEFINE_RAW_SPINLOCK(gpe_lock);
// Held by whoever adds or removes a block (with gpe_lock as well) and by
// the method scans, which read the list without gpe_lock. Outside
// gpe_lock.
constinit DEFINE_MUTEX(gpe_block_mutex);
LIST_HEAD(gpe_blocks);
// A table loaded since the last method scan.
bool rescan_methods;

u32 gpe_count(const gpe_block *b)
{
	return b->register_count * 8;
}

// The event record of (device, number), or null.
gpe_event_info *find_event_locked(acpi_handle device, u32 gpe_number)
{
	gpe_block *b;
	list_for_each_entry(b, &gpe_blocks, node)
	{
		u32 index;
		u8 mask;
		if (b->device == device && acpi_hw_rules::gpe_position(b->base, b->register_count, gpe_number, &index, &mask))
			return &b->events[gpe_number - b->base];
	}
	return nullptr;
}

u8 event_mask(const gpe_event_info *e)
{
	return static_cast<u8>(1u << (e->index % 8));
}

// The enable register of the event's register, set from the run-time mask
// (or with the event's bit forced on or off).
acpi_status write_enable_locked(gpe_event_info *e, u8 action)
{
	gpe_block *b = e->block;
	const u32 reg = e->index / 8;
	u64 value = 0;
	if (acpi_status status = acpi_hw::read_gas(b->address, 8, b->register_count + reg, &value); ACPI_FAILURE(status))
		return status;
	u8 enable = static_cast<u8>(value);
	const u8 mask = event_mask(e);
	switch (action) {
	case ACPI_GPE_ENABLE:
		enable |= mask;
		break;
	case ACPI_GPE_DISABLE:
		enable &= static_cast<u8>(~mask);
		break;
	case ACPI_GPE_CONDITIONAL_ENABLE:
		if (!(b->enable_for_run[reg] & mask))
			return AE_OK;
		enable |= mask;
		break;
	default:
		return AE_BAD_PARAMETER;
	}
	return acpi_hw::write_gas(b->address, 8, b->register_count + reg, enable);
}

acpi_status clear_status_locked(gpe_event_info *e)
{
	return acpi_hw::write_gas(e->block->address, 8, e->index / 8, event_mask(e));
}

acpi_status add_reference_locked(gpe_event_info *e)
{
	if (e->runtime_count == 0xff)
		return AE_LIMIT;
	if (++e->runtime_count == 1) {
		e->block->enable_for_run[e->index / 8] |= event_mask(e);
		if (acpi_status status = write_enable_locked(e, ACPI_GPE_ENABLE); ACPI_FAILURE(status)) {
			e->runtime_count--;
			e->block->enable_for_run[e->index / 8] &= static_cast<u8>(~event_mask(e));
			return status;
		}
	}
	return AE_OK;
}

acpi_status remove_reference_locked(gpe_event_info *e)
{
	if (!e->runtime_count)
		return AE_LIMIT;
	if (--e->runtime_count == 0) {
		e->block->enable_for_run[e->index / 8] &= static_cast<u8>(~event_mask(e));
		return write_enable_locked(e, ACPI_GPE_DISABLE);
	}
	return AE_OK;
}

// After a GPE was served: a level GPE's status is cleared now (its source
// is gone), then the GPE is enabled again if run time wants it.
acpi_status finish_locked(gpe_event_info *e)
{
	if (e->level)
		if (acpi_status status = clear_status_locked(e); ACPI_FAILURE(status))
			return status;
	return write_enable_locked(e, ACPI_GPE_CONDITIONAL_ENABLE);
}

// The deferred half of a GPE: its method or its wake notifications.
void run_gpe_work(void *context)
{
	auto *e = static_cast<gpe_event_info *>(context);
	Dispatch dispatch;
	acpi_handle method;
	acpi_handle notify_devices[8];
	unsigned int notify_count = 0;
	{
		RawSpinLockIrqSaveGuard guard(gpe_lock);
		e->queued = false;
		dispatch = e->dispatch;
		method = e->method;
		for (gpe_notify *n = e->notify; n && notify_count < 8; n = n->next)
			notify_devices[notify_count++] = n->device;
	}
	if (dispatch == Dispatch::method) {
		acpi_status status = acpi_evaluate_object(method, nullptr, nullptr, nullptr);
		if (ACPI_FAILURE(status))
			printk(KERN_ERR "ACPI: while evaluating GPE method: %s\n", acpi_format_exception(status));
	} else if (dispatch == Dispatch::notify) {
		for (unsigned int i = 0; i < notify_count; i++)
			acpi_ev_queue_notify_request(notify_devices[i], notify_device_wake);
	}
	RawSpinLockIrqSaveGuard guard(gpe_lock);
	finish_locked(e);
}

// One GPE that fired, in the SCI handler.
u32 dispatch_locked(gpe_event_info *e, u32 gpe_number)
{
	acpi_ev::global_event(ACPI_EVENT_TYPE_GPE, e->block->device, gpe_number);
	if (!e->level)
		clear_status_locked(e);
	// Off until served, so that it does not fire again meanwhile.
	write_enable_locked(e, ACPI_GPE_DISABLE);
	switch (e->dispatch) {
	case Dispatch::handler: {
		const u32 result = e->handler(e->block->device, gpe_number, e->context);
		if (result & ACPI_REENABLE_GPE)
			finish_locked(e);
		return ACPI_INTERRUPT_HANDLED;
	}
	case Dispatch::method:
	case Dispatch::notify:
		if (!e->queued) {
			e->queued = true;
			if (ACPI_FAILURE(acpi_os_execute(OSL_GPE_HANDLER, run_gpe_work, e))) {
				e->queued = false;
				printk(KERN_ERR "ACPI: Unable to queue handler for GPE 0x%02X - event disabled\n", gpe_number);
			}
		}
		return ACPI_INTERRUPT_HANDLED;
	case Dispatch::none:
		break;
	}
	// Nothing serves it: it stays disabled.
	printk(KERN_ERR "ACPI: No handler or method for GPE 0x%02X, disabling event\n", gpe_number);
	return ACPI_INTERRUPT_HANDLED;
}

gpe_block *make_block(acpi_handle device, const struct acpi_generic_address &address, u32 register_count, u32 base)
{
	auto *b = static_cast<gpe_block *>(kzalloc(sizeof(gpe_block), GFP_KERNEL));
	if (!b)
		return nullptr;
	b->enable_for_run = static_cast<u8 *>(kzalloc(register_count, GFP_KERNEL));
	b->enable_for_wake = static_cast<u8 *>(kzalloc(register_count, GFP_KERNEL));
	b->events = static_cast<gpe_event_info *>(kcalloc(register_count * 8, sizeof(gpe_event_info), GFP_KERNEL));
	if (!b->enable_for_run || !b->enable_for_wake || !b->events) {
		kfree(b->enable_for_run);
		kfree(b->enable_for_wake);
		kfree(b->events);
		kfree(b);
		return nullptr;
	}
	INIT_LIST_HEAD(&b->node);
	b->device = device;
	b->address = address;
	b->register_count = register_count;
	b->base = base;
	for (u32 i = 0; i < register_count * 8; i++) {
		b->events[i].block = b;
		b->events[i].index = i;
	}
	return b;
}

void free_block(gpe_block *b)
{
	for (u32 i = 0; i < gpe_count(b); i++)
		for (gpe_notify *n = b->events[i].notify; n;) {
			gpe_notify *next = n->next;
			kfree(n);
			n = next;
		}
	kfree(b->enable_for_run);
	kfree(b->enable_for_wake);
	kfree(b->events);
	kfree(b);
}

// A new block's registers all disabled and cleared, then published.
acpi_status add_block(gpe_block *b)
{
	RawSpinLockIrqSaveGuard guard(gpe_lock);
	for (u32 r = 0; r < b->register_count; r++) {
		if (acpi_status status = acpi_hw::write_gas(b->address, 8, b->register_count + r, 0); ACPI_FAILURE(status))
			return status;
		acpi_hw::write_gas(b->address, 8, r, 0xff);
	}
	list_add_tail(&b->node, &gpe_blocks);
	acpi_current_gpe_count += gpe_count(b);
	return AE_OK;
}

// Finds the _Lxx/_Exx methods in the block's scope (the device, or \_GPE
// for the FADT's blocks) and makes them the dispatch of their GPEs.
void scan_methods(gpe_block *b)
{
	acpi_handle scope = b->device;
	if (!scope && ACPI_FAILURE(acpi_get_handle(nullptr, "\\_GPE", &scope)))
		return;
	acpi_handle child = nullptr;
	while (ACPI_SUCCESS(acpi_get_next_object(ACPI_TYPE_METHOD, scope, child, &child))) {
		char name[ACPI_NAME_SIZE + 1] = {};
		struct acpi_buffer out = {sizeof(name), name};
		if (ACPI_FAILURE(acpi_get_name(child, ACPI_SINGLE_NAME, &out)))
			continue;
		u32 number;
		bool level;
		if (!acpi_hw_rules::gpe_method_name(name, &number, &level))
			continue;
		// A block device's methods number its GPEs from its base.
		if (b->device)
			number += b->base;
		RawSpinLockIrqSaveGuard guard(gpe_lock);
		u32 index;
		u8 mask;
		if (!acpi_hw_rules::gpe_position(b->base, b->register_count, number, &index, &mask))
			continue;
		gpe_event_info *e = &b->events[number - b->base];
		// A handler keeps the GPE; the method serves it once the handler goes.
		if (e->dispatch == Dispatch::handler) {
			e->dispatch_before_handler = Dispatch::method;
			e->method = child;
			e->level = level;
		} else if (e->dispatch == Dispatch::none || e->dispatch == Dispatch::notify) {
			e->dispatch = Dispatch::method;
			e->method = child;
			e->level = level;
		}
	}
}

// Calls f(block) for each block with gpe_lock held.
template <typename F>
acpi_status for_each_block_locked(F &&f)
{
	lockdep_assert_held(&gpe_lock);
	gpe_block *b;
	list_for_each_entry(b, &gpe_blocks, node) if (acpi_status status = f(b); ACPI_FAILURE(status)) return status;
	return AE_OK;
}

// Writes each register's enable from a mask (or 0), and clears status
// when disabling.
acpi_status write_all_enables(bool wake, bool disable)
{
	RawSpinLockIrqSaveGuard guard(gpe_lock);
	return for_each_block_locked([&](gpe_block *b) {
		for (u32 r = 0; r < b->register_count; r++) {
			const u8 value = disable ? 0 : wake ? b->enable_for_wake[r] : b->enable_for_run[r];
			if (acpi_status status = acpi_hw::write_gas(b->address, 8, b->register_count + r, value);
			    ACPI_FAILURE(status))
				return status;
			if (disable)
				acpi_hw::write_gas(b->address, 8, r, 0xff);
		}
		return AE_OK;
	});
}

u32 fadt_block_registers(u8 length, const struct acpi_generic_address &gas)
{
	return length ? length / 2u : gas.bit_width / 16u;
}

} // namespace

namespace acpi_ev {

acpi_status initialize_gpe_blocks()
{
	MutexGuard blocks(gpe_block_mutex);
	const struct acpi_table_fadt &f = acpi_gbl_FADT;
	const u32 gpe0_registers = fadt_block_registers(f.gpe0_block_length, f.xgpe0_block);
	const u32 gpe1_registers = fadt_block_registers(f.gpe1_block_length, f.xgpe1_block);
	if (f.xgpe0_block.address && gpe0_registers) {
		gpe_block *b = make_block(nullptr, f.xgpe0_block, gpe0_registers, 0);
		if (!b)
			return AE_NO_MEMORY;
		if (acpi_status status = add_block(b); ACPI_FAILURE(status)) {
			free_block(b);
			return status;
		}
	}
	if (f.xgpe1_block.address && gpe1_registers) {
		// GPE1 numbers follow GPE0's; an overlap is a firmware fault and
		// GPE1 is left out.
		if (f.gpe1_base < gpe0_registers * 8) {
			printk(KERN_ERR "ACPI: GPE0 block (GPE 0 to %u) overlaps the GPE1 block (GPE %u to %u), "
					"ignoring GPE1\n",
			       gpe0_registers * 8 - 1, f.gpe1_base, f.gpe1_base + gpe1_registers * 8 - 1);
		} else {
			gpe_block *b = make_block(nullptr, f.xgpe1_block, gpe1_registers, f.gpe1_base);
			if (!b)
				return AE_NO_MEMORY;
			if (acpi_status status = add_block(b); ACPI_FAILURE(status)) {
				free_block(b);
				return status;
			}
		}
	}
	return AE_OK;
}

u32 gpe_detect()
{
	u32 handled = ACPI_INTERRUPT_NOT_HANDLED;
	RawSpinLockIrqSaveGuard guard(gpe_lock);
	for_each_block_locked([&](gpe_block *b) {
		for (u32 r = 0; r < b->register_count; r++) {
			u64 status = 0, enable = 0;
			if (ACPI_FAILURE(acpi_hw::read_gas(b->address, 8, r, &status)) ||
			    ACPI_FAILURE(acpi_hw::read_gas(b->address, 8, b->register_count + r, &enable)))
				continue;
			const u8 fired = static_cast<u8>(status & enable);
			for (u32 bit = 0; bit < 8; bit++)
				if (fired & (1u << bit))
					handled |= dispatch_locked(&b->events[r * 8 + bit], b->base + r * 8 + bit);
		}
		return AE_OK;
	});
	return handled;
}

acpi_status enable_all_wakeup_gpes()
{
	return write_all_enables(true, false);
}

acpi_status enable_all_runtime_gpes()
{
	return write_all_enables(false, false);
}

acpi_status disable_all_gpes()
{
	return write_all_enables(false, true);
}

} // namespace acpi_ev

// Called by the table code when a definition block is loaded: new _Lxx
// and _Exx methods are looked for at the next acpi_update_all_gpes.
void acpi_ev_tables_changed()
{
	RawSpinLockIrqSaveGuard guard(gpe_lock);
	rescan_methods = true;
}

extern "C" {

acpi_status acpi_enable_gpe(acpi_handle gpe_device, u32 gpe_number)
{
	RawSpinLockIrqSaveGuard guard(gpe_lock);
	gpe_event_info *e = find_event_locked(gpe_device, gpe_number);
	if (!e)
		return AE_BAD_PARAMETER;
	if (e->dispatch == Dispatch::none)
		return AE_NO_HANDLER;
	return add_reference_locked(e);
}

acpi_status acpi_disable_gpe(acpi_handle gpe_device, u32 gpe_number)
{
	RawSpinLockIrqSaveGuard guard(gpe_lock);
	gpe_event_info *e = find_event_locked(gpe_device, gpe_number);
	if (!e)
		return AE_BAD_PARAMETER;
	return remove_reference_locked(e);
}

acpi_status acpi_set_gpe(acpi_handle gpe_device, u32 gpe_number, u8 action)
{
	if (action != ACPI_GPE_ENABLE && action != ACPI_GPE_DISABLE)
		return AE_BAD_PARAMETER;
	RawSpinLockIrqSaveGuard guard(gpe_lock);
	gpe_event_info *e = find_event_locked(gpe_device, gpe_number);
	if (!e)
		return AE_BAD_PARAMETER;
	return write_enable_locked(e, action);
}

acpi_status acpi_clear_gpe(acpi_handle gpe_device, u32 gpe_number)
{
	RawSpinLockIrqSaveGuard guard(gpe_lock);
	gpe_event_info *e = find_event_locked(gpe_device, gpe_number);
	if (!e)
		return AE_BAD_PARAMETER;
	return clear_status_locked(e);
}

acpi_status acpi_get_gpe_status(acpi_handle gpe_device, u32 gpe_number, acpi_event_status *event_status)
{
	if (!event_status)
		return AE_BAD_PARAMETER;
	RawSpinLockIrqSaveGuard guard(gpe_lock);
	gpe_event_info *e = find_event_locked(gpe_device, gpe_number);
	if (!e)
		return AE_BAD_PARAMETER;
	acpi_event_status s = ACPI_EVENT_FLAG_DISABLED;
	const u32 reg = e->index / 8;
	const u8 mask = event_mask(e);
	if (e->dispatch != Dispatch::none)
		s |= ACPI_EVENT_FLAG_HAS_HANDLER;
	if (e->block->enable_for_run[reg] & mask)
		s |= ACPI_EVENT_FLAG_ENABLED;
	if (e->block->enable_for_wake[reg] & mask)
		s |= ACPI_EVENT_FLAG_WAKE_ENABLED;
	u64 status = 0;
	if (acpi_status st = acpi_hw::read_gas(e->block->address, 8, reg, &status); ACPI_FAILURE(st))
		return st;
	if (status & mask)
		s |= ACPI_EVENT_FLAG_SET;
	*event_status = s;
	return AE_OK;
}

acpi_status acpi_mark_gpe_for_wake(acpi_handle gpe_device, u32 gpe_number)
{
	RawSpinLockIrqSaveGuard guard(gpe_lock);
	gpe_event_info *e = find_event_locked(gpe_device, gpe_number);
	if (!e)
		return AE_BAD_PARAMETER;
	e->can_wake = true;
	return AE_OK;
}

acpi_status acpi_setup_gpe_for_wake(acpi_handle wake_device, acpi_handle gpe_device, u32 gpe_number)
{
	if (!wake_device)
		return AE_BAD_PARAMETER;
	// The list entry is made before the lock is taken; it is freed when
	// the device is on the list already.
	auto *entry = static_cast<gpe_notify *>(kzalloc(sizeof(gpe_notify), GFP_KERNEL));
	if (!entry)
		return AE_NO_MEMORY;
	entry->device = wake_device;
	bool used = false;
	acpi_status status = AE_OK;
	{
		RawSpinLockIrqSaveGuard guard(gpe_lock);
		gpe_event_info *e = find_event_locked(gpe_device, gpe_number);
		if (!e) {
			status = AE_BAD_PARAMETER;
		} else {
			// No method or handler: the GPE wakes its devices by notifying
			// them. The root device is never notified.
			if (wake_device != ACPI_ROOT_OBJECT &&
			    (e->dispatch == Dispatch::none || e->dispatch == Dispatch::notify)) {
				e->dispatch = Dispatch::notify;
				bool listed = false;
				for (gpe_notify *n = e->notify; n; n = n->next)
					listed |= n->device == wake_device;
				if (!listed) {
					entry->next = e->notify;
					e->notify = entry;
					used = true;
				}
			}
			e->can_wake = true;
		}
	}
	if (!used)
		kfree(entry);
	return status;
}

acpi_status acpi_set_gpe_wake_mask(acpi_handle gpe_device, u32 gpe_number, u8 action)
{
	RawSpinLockIrqSaveGuard guard(gpe_lock);
	gpe_event_info *e = find_event_locked(gpe_device, gpe_number);
	if (!e)
		return AE_BAD_PARAMETER;
	if (!e->can_wake)
		return AE_TYPE;
	u8 &wake = e->block->enable_for_wake[e->index / 8];
	if (action == ACPI_GPE_ENABLE)
		wake |= event_mask(e);
	else if (action == ACPI_GPE_DISABLE)
		wake &= static_cast<u8>(~event_mask(e));
	else
		return AE_BAD_PARAMETER;
	return AE_OK;
}

acpi_status acpi_install_gpe_handler(acpi_handle gpe_device, u32 gpe_number, u32 type, acpi_gpe_handler address,
				     void *context)
{
	if (!address || (type != ACPI_GPE_EDGE_TRIGGERED && type != ACPI_GPE_LEVEL_TRIGGERED))
		return AE_BAD_PARAMETER;
	RawSpinLockIrqSaveGuard guard(gpe_lock);
	gpe_event_info *e = find_event_locked(gpe_device, gpe_number);
	if (!e)
		return AE_BAD_PARAMETER;
	if (e->dispatch == Dispatch::handler)
		return AE_ALREADY_EXISTS;
	e->dispatch_before_handler = e->dispatch;
	e->dispatch = Dispatch::handler;
	e->handler = address;
	e->context = context;
	e->level = type == ACPI_GPE_LEVEL_TRIGGERED;
	// A method the GPE had enabled at run time gives way to the handler,
	// whose driver enables the GPE itself.
	if (e->dispatch_before_handler == Dispatch::method && e->runtime_count) {
		e->runtime_count = 0;
		e->block->enable_for_run[e->index / 8] &= static_cast<u8>(~event_mask(e));
		write_enable_locked(e, ACPI_GPE_DISABLE);
	}
	return AE_OK;
}

acpi_status acpi_remove_gpe_handler(acpi_handle gpe_device, u32 gpe_number, acpi_gpe_handler address)
{
	if (!address)
		return AE_BAD_PARAMETER;
	{
		RawSpinLockIrqSaveGuard guard(gpe_lock);
		gpe_event_info *e = find_event_locked(gpe_device, gpe_number);
		if (!e)
			return AE_BAD_PARAMETER;
		if (e->dispatch != Dispatch::handler || e->handler != address)
			return AE_NOT_EXIST;
		e->dispatch = e->dispatch_before_handler;
		e->handler = nullptr;
		e->context = nullptr;
		// The method comes back; the GPE is enabled again if it was
		// enabled at run time for the method.
		if (e->dispatch == Dispatch::method && e->runtime_count)
			write_enable_locked(e, ACPI_GPE_ENABLE);
	}
	// A handler may be running on another processor until the SCI is done.
	acpi_os_wait_events_complete();
	return AE_OK;
}

acpi_status acpi_finish_gpe(acpi_handle gpe_device, u32 gpe_number)
{
	RawSpinLockIrqSaveGuard guard(gpe_lock);
	gpe_event_info *e = find_event_locked(gpe_device, gpe_number);
	if (!e)
		return AE_BAD_PARAMETER;
	return finish_locked(e);
}

acpi_status acpi_update_all_gpes(void)
{
	// The scans walk the namespace: they run under the block mutex, which
	// keeps the list as it is, not under the spinlock.
	MutexGuard blocks(gpe_block_mutex);
	bool rescan;
	{
		RawSpinLockIrqSaveGuard guard(gpe_lock);
		rescan = rescan_methods;
		rescan_methods = false;
	}
	gpe_block *b;
	list_for_each_entry(b, &gpe_blocks, node)
	{
		if (!b->scanned || rescan) {
			b->scanned = true;
			scan_methods(b);
		}
	}
	// The GPEs with methods that do not wake the system run from now on.
	RawSpinLockIrqSaveGuard guard(gpe_lock);
	return for_each_block_locked([](gpe_block *blk) {
		for (u32 i = 0; i < gpe_count(blk); i++) {
			gpe_event_info *e = &blk->events[i];
			if (e->dispatch == Dispatch::method && !e->can_wake && !e->runtime_count)
				add_reference_locked(e);
		}
		return AE_OK;
	});
}

acpi_status acpi_enable_all_runtime_gpes(void)
{
	return acpi_ev::enable_all_runtime_gpes();
}

acpi_status acpi_enable_all_wakeup_gpes(void)
{
	return acpi_ev::enable_all_wakeup_gpes();
}

acpi_status acpi_disable_all_gpes(void)
{
	return acpi_ev::disable_all_gpes();
}

acpi_status acpi_install_gpe_block(acpi_handle gpe_device, struct acpi_generic_address *gpe_block_address,
				   u32 register_count, u32 interrupt_number)
{
	if (!gpe_device || !gpe_block_address || !register_count || register_count > 0x100 ||
	    !gpe_block_address->address)
		return AE_BAD_PARAMETER;
	if (gpe_block_address->space_id != ACPI_ADR_SPACE_SYSTEM_IO &&
	    gpe_block_address->space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY)
		return AE_SUPPORT;
	// Only the SCI is served: a block on another interrupt would need a
	// handler of its own.
	if (interrupt_number != acpi_gbl_FADT.sci_interrupt)
		return AE_SUPPORT;
	MutexGuard blocks(gpe_block_mutex);
	{
		RawSpinLockIrqSaveGuard guard(gpe_lock);
		gpe_block *b;
		list_for_each_entry(b, &gpe_blocks, node) if (b->device == gpe_device) return AE_ALREADY_EXISTS;
	}
	gpe_block *b = make_block(gpe_device, *gpe_block_address, register_count, 0);
	if (!b)
		return AE_NO_MEMORY;
	if (acpi_status status = add_block(b); ACPI_FAILURE(status)) {
		free_block(b);
		return status;
	}
	return AE_OK;
}

acpi_status acpi_remove_gpe_block(acpi_handle gpe_device)
{
	if (!gpe_device)
		return AE_BAD_PARAMETER;
	MutexGuard blocks(gpe_block_mutex);
	gpe_block *found = nullptr;
	{
		RawSpinLockIrqSaveGuard guard(gpe_lock);
		gpe_block *b;
		list_for_each_entry(b, &gpe_blocks, node) if (b->device == gpe_device)
		{
			found = b;
			break;
		}
		if (!found)
			return AE_NOT_FOUND;
		for (u32 r = 0; r < found->register_count; r++)
			acpi_hw::write_gas(found->address, 8, found->register_count + r, 0);
		list_del(&found->node);
		acpi_current_gpe_count -= gpe_count(found);
	}
	// Its methods may still be queued.
	acpi_os_wait_events_complete();
	free_block(found);
	return AE_OK;
}

acpi_status acpi_get_gpe_device(u32 index, acpi_handle *gpe_device)
{
	if (!gpe_device)
		return AE_BAD_PARAMETER;
	RawSpinLockIrqSaveGuard guard(gpe_lock);
	gpe_block *b;
	u32 first = 0;
	list_for_each_entry(b, &gpe_blocks, node)
	{
		if (index < first + gpe_count(b)) {
			*gpe_device = b->device;
			return AE_OK;
		}
		first += gpe_count(b);
	}
	return AE_NOT_EXIST;
}

} // extern "C"
