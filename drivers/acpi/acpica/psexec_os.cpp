// What the executor asks of the OS layer: Acquire and Release of AML
// mutexes, Wait, Signal and Reset of events (a wait lets the namespace
// lock go), Stall and Sleep, Notify (queued for the node's handlers) and
// Fatal (reported, not acted on).
#include "psexec.h"

#include <acpi/acpiosxf.h>
#include <varno/kernel.h>
#include <varno/printk.h>

namespace acpi_interp::executor {

// The AML mutex's acquisition: again by its holder, or when free; waits
// up to timeout milliseconds (0xffff: for ever) with the namespace lock
// let go. True when the time ran out.
bool acquire_mutex(acpi_operand_object *mutex, u64 timeout)
{
	u64 waited = 0;
	while (mutex->mutex.owner && mutex->mutex.owner != current) {
		if (timeout != 0xffff && waited >= timeout)
			return true;
		WaitRelease release;
		acpi_os_sleep(1);
		waited++;
	}
	mutex->mutex.owner = current;
	mutex->mutex.depth++;
	return false;
}

bool wait_event(acpi_operand_object *event, u64 timeout)
{
	u64 waited = 0;
	while (!event->event.count) {
		if (timeout != 0xffff && waited >= timeout)
			return true;
		WaitRelease release;
		acpi_os_sleep(1);
		waited++;
	}
	event->event.count--;
	return false;
}

acpi_status object_of(walk &w, const u8 *&p, const u8 *end, acpi_object_type type, acpi_operand_object **out)
{
	target t;
	if (acpi_status status = parse_target(w, p, end, &t, true); ACPI_FAILURE(status))
		return status;
	struct acpi_namespace_node *node = nullptr;
	if (acpi_status status = target_node(w, t, &node); ACPI_FAILURE(status))
		return status;
	node = resolve_alias(node);
	if (node->type != type || !node->object)
		return AE_AML_OPERAND_TYPE;
	*out = node->object;
	return AE_OK;
}

acpi_status acquire_operator(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	acpi_operand_object *mutex = nullptr;
	if (acpi_status status = object_of(w, p, end, ACPI_TYPE_MUTEX, &mutex); ACPI_FAILURE(status))
		return status;
	u64 timeout = 0;
	if (acpi_status status = bytes_at(p, end, 2, &timeout); ACPI_FAILURE(status))
		return status;
	const bool timed_out = acquire_mutex(mutex, timeout);
	return integer_result(w, p, end, timed_out ? ones() : 0, out, false);
}

acpi_status wait_operator(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	acpi_operand_object *event = nullptr;
	if (acpi_status status = object_of(w, p, end, ACPI_TYPE_EVENT, &event); ACPI_FAILURE(status))
		return status;
	u64 timeout = 0;
	if (acpi_status status = integer_operand(w, p, end, &timeout); ACPI_FAILURE(status))
		return status;
	const bool timed_out = wait_event(event, timeout);
	return integer_result(w, p, end, timed_out ? ones() : 0, out, false);
}

acpi_status release_term(walk &w, const u8 *&p, const u8 *end)
{
	acpi_operand_object *mutex = nullptr;
	if (acpi_status status = object_of(w, p, end, ACPI_TYPE_MUTEX, &mutex); ACPI_FAILURE(status))
		return status;
	if (mutex->mutex.owner != current || !mutex->mutex.depth)
		return AE_AML_MUTEX_NOT_ACQUIRED;
	if (!--mutex->mutex.depth)
		mutex->mutex.owner = nullptr;
	return AE_OK;
}

acpi_status signal_or_reset_term(walk &w, u8 ext, const u8 *&p, const u8 *end)
{
	acpi_operand_object *event = nullptr;
	if (acpi_status status = object_of(w, p, end, ACPI_TYPE_EVENT, &event); ACPI_FAILURE(status))
		return status;
	event->event.count = ext == 0x24 ? event->event.count + 1 : 0;
	return AE_OK;
}

acpi_status stall_or_sleep_term(walk &w, u8 ext, const u8 *&p, const u8 *end)
{
	u64 time = 0;
	if (acpi_status status = integer_operand(w, p, end, &time); ACPI_FAILURE(status))
		return status;
	if (ext == 0x21) {
		if (time > 100)
			printk(KERN_WARNING "ACPI Warning: Time parameter is too large (%llu)\n",
			       static_cast<unsigned long long>(time));
		acpi_os_stall(static_cast<u32>(min<u64>(time, 255ull)));
	} else {
		WaitRelease release;
		acpi_os_sleep(min<u64>(time, 60000ull));
	}
	return AE_OK;
}

acpi_status notify_term(walk &w, const u8 *&p, const u8 *end)
{
	target t;
	if (acpi_status status = parse_target(w, p, end, &t, true); ACPI_FAILURE(status))
		return status;
	u64 value = 0;
	if (acpi_status status = integer_operand(w, p, end, &value); ACPI_FAILURE(status))
		return status;
	struct acpi_namespace_node *node = nullptr;
	if (acpi_status status = target_node(w, t, &node); ACPI_FAILURE(status))
		return status;
	node = resolve_alias(node);
	if (node->type != ACPI_TYPE_DEVICE && node->type != ACPI_TYPE_PROCESSOR &&
	    node->type != ACPI_TYPE_THERMAL && node->type != ACPI_TYPE_POWER)
		return AE_AML_OPERAND_TYPE;
	// No handler on the node is no fault of the AML.
	acpi_ev_queue_notify_request(node, static_cast<u32>(value));
	return AE_OK;
}

acpi_status fatal_term(walk &w, const u8 *&p, const u8 *end)
{
	u64 type = 0, code = 0, arg = 0;
	if (acpi_status status = bytes_at(p, end, 1, &type); ACPI_FAILURE(status))
		return status;
	if (acpi_status status = bytes_at(p, end, 4, &code); ACPI_FAILURE(status))
		return status;
	if (acpi_status status = integer_operand(w, p, end, &arg); ACPI_FAILURE(status))
		return status;
	printk(KERN_ERR "ACPI Error: Fatal opcode executed: type 0x%llx code 0x%llx argument 0x%llx\n",
	       static_cast<unsigned long long>(type), static_cast<unsigned long long>(code),
	       static_cast<unsigned long long>(arg));
	return AE_OK;
}

} // namespace acpi_interp::executor
