// ACPI PCI interrupt links (PNP0C0F): each stands for one programmable
// input of the interrupt router. Its "_PRS" lists the IRQs it can take,
// "_CRS" reports the current one, "_SRS" sets one and "_DIS" turns it
// off. Links are switched off when found and given an IRQ, chosen by the
// penalty table, when a PCI device first uses them; the penalty table
// also keeps PCI interrupts away from the IRQs ISA devices use. Used
// links are set again after resume.
//
// acpi_link_lock serialises adding, removing, allocating and freeing;
// acpi_penalize_isa_irq takes no lock, nor does the resume callback,
// whose queued work sets the links again under it.
#include <acpi/acpi_bus.h>
#include <varno/acpi.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <asm/irqflags.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscore_ops.h>
#include <varno/workqueue.h>

#include "pci_irq.h"
#include "pci_irq_rules.h"

namespace {

using namespace pci_irq_rules;

struct acpi_pci_link_irq {
	u8 active; // current IRQ, 0 when none is known
	u8 triggering;
	u8 polarity;
	u8 resource_type; // ACPI_RESOURCE_TYPE_IRQ or _EXTENDED_IRQ
	u8 possible_count;
	u8 possible[MAX_POSSIBLE];
	u8 initialized : 1;
	u8 reserved : 7;
};

struct acpi_pci_link {
	struct list_head list; // in acpi_link_list, in the order added
	struct acpi_device *device;
	struct acpi_pci_link_irq irq;
	int refcnt; // successful allocations; never decreased
};

constinit LIST_HEAD(acpi_link_list);
constinit DEFINE_MUTEX(acpi_link_lock);

int acpi_pci_link_add(struct acpi_device *device, const struct acpi_device_id *id);
void acpi_pci_link_remove(struct acpi_device *device);

constexpr struct acpi_device_id link_device_ids[] = {{"PNP0C0F", 0}, {"", 0}};

struct acpi_scan_handler pci_link_handler = {
	link_device_ids, {nullptr, nullptr}, nullptr, acpi_pci_link_add, acpi_pci_link_remove, nullptr, nullptr, {},
};

constexpr char ACPI_PCI_LINK_DEVICE_NAME[] = "PCI Interrupt Link";
constexpr char ACPI_PCI_LINK_CLASS[] = "pci_irq_routing";

void report_status(acpi_status status, const char *what)
{
	printk(KERN_ERR "ACPI Exception: %s, %s\n", acpi_format_exception(status), what);
}

// The first IRQ descriptor of "_PRS" gives the possible IRQs.
u32 acpi_pci_link_check_possible(struct acpi_resource *resource, void *context)
{
	auto *link = static_cast<struct acpi_pci_link *>(context);
	switch (resource->type) {
	case ACPI_RESOURCE_TYPE_START_DEPENDENT:
	case ACPI_RESOURCE_TYPE_END_TAG:
		return AE_OK;
	case ACPI_RESOURCE_TYPE_IRQ: {
		struct acpi_resource_irq *p = &resource->data.irq;
		if (!p->interrupt_count)
			return AE_OK;
		for (unsigned i = 0; i < p->interrupt_count && i < MAX_POSSIBLE; i++) {
			if (!p->interrupts[i]) {
				printk(KERN_WARNING "ACPI: Invalid _PRS IRQ %d\n", p->interrupts[i]);
				continue;
			}
			link->irq.possible[link->irq.possible_count++] = p->interrupts[i];
		}
		link->irq.triggering = p->triggering;
		link->irq.polarity = p->polarity;
		link->irq.resource_type = static_cast<u8>(ACPI_RESOURCE_TYPE_IRQ);
		return AE_CTRL_TERMINATE;
	}
	case ACPI_RESOURCE_TYPE_EXTENDED_IRQ: {
		struct acpi_resource_extended_irq *p = &resource->data.extended_irq;
		if (!p->interrupt_count) {
			printk(KERN_WARNING "ACPI: Blank _PRS EXT IRQ resource\n");
			return AE_OK;
		}
		for (unsigned i = 0; i < p->interrupt_count && i < MAX_POSSIBLE; i++) {
			if (!p->interrupts[i]) {
				printk(KERN_WARNING "ACPI: Invalid _PRS IRQ %d\n", static_cast<int>(p->interrupts[i]));
				continue;
			}
			// The record holds 8-bit IRQs: a larger one cannot be
			// set through it, so it is not offered.
			if (p->interrupts[i] > 0xff) {
				printk(KERN_WARNING "ACPI: _PRS IRQ %u too large, ignored\n", p->interrupts[i]);
				continue;
			}
			link->irq.possible[link->irq.possible_count++] = static_cast<u8>(p->interrupts[i]);
		}
		link->irq.triggering = p->triggering;
		link->irq.polarity = p->polarity;
		link->irq.resource_type = static_cast<u8>(ACPI_RESOURCE_TYPE_EXTENDED_IRQ);
		return AE_CTRL_TERMINATE;
	}
	default:
		printk(KERN_ERR "ACPI: _PRS resource type 0x%x isn't an IRQ\n", resource->type);
		return AE_OK;
	}
}

acpi_status acpi_pci_link_get_possible(struct acpi_pci_link *link)
{
	acpi_status status = acpi_walk_resources(link->device->handle, "_PRS", acpi_pci_link_check_possible, link);
	if (status == AE_CTRL_TERMINATE)
		status = AE_OK;
	if (ACPI_FAILURE(status))
		report_status(status, "Evaluating _PRS");
	return status;
}

// The first interrupt of the first IRQ descriptor of "_CRS".
u32 acpi_pci_link_check_current(struct acpi_resource *resource, void *context)
{
	int *irq = static_cast<int *>(context);
	switch (resource->type) {
	case ACPI_RESOURCE_TYPE_START_DEPENDENT:
	case ACPI_RESOURCE_TYPE_END_TAG:
		return AE_OK;
	case ACPI_RESOURCE_TYPE_IRQ:
		// A link whose IRQ is off may report no interrupt at all.
		if (!resource->data.irq.interrupt_count)
			return AE_OK;
		*irq = resource->data.irq.interrupts[0];
		return AE_CTRL_TERMINATE;
	case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
		if (!resource->data.extended_irq.interrupt_count) {
			printk(KERN_WARNING "ACPI: Blank _CRS EXT IRQ resource\n");
			return AE_OK;
		}
		*irq = static_cast<int>(resource->data.extended_irq.interrupts[0]);
		return AE_CTRL_TERMINATE;
	default:
		printk(KERN_ERR "ACPI: _CRS resource type 0x%x isn't an IRQ\n", resource->type);
		return AE_OK;
	}
}

int acpi_pci_link_get_current(struct acpi_pci_link *link)
{
	link->irq.active = 0;
	if (acpi_strict) {
		if (int result = acpi_bus_get_status(link->device)) {
			printk(KERN_ERR "ACPI: Unable to read status\n");
			return result;
		}
		if (!link->device->status.enabled)
			return 0;
	}
	int irq = 0;
	acpi_status status = acpi_walk_resources(link->device->handle, "_CRS", acpi_pci_link_check_current, &irq);
	if (status == AE_CTRL_TERMINATE)
		status = AE_OK;
	if (ACPI_FAILURE(status)) {
		report_status(status, "Evaluating _CRS");
		return -ENODEV;
	}
	// An IRQ beyond the record's 8 bits is none it could set again.
	if (irq < 0 || irq > 0xff)
		irq = 0;
	int result = 0;
	if (acpi_strict && !irq) {
		printk(KERN_ERR "ACPI: _CRS returned 0\n");
		result = -ENODEV;
	}
	link->irq.active = static_cast<u8>(irq);
	return result;
}

// The "_SRS" list of one interrupt descriptor and the end tag.
struct link_srs_buffer {
	struct acpi_resource irq;
	struct acpi_resource end;
};

int acpi_pci_link_set(struct acpi_pci_link *link, int irq)
{
	if (!irq)
		return -EINVAL;
	auto *resource = static_cast<struct link_srs_buffer *>(
		kzalloc(sizeof(struct link_srs_buffer), irqs_disabled() ? GFP_ATOMIC : GFP_KERNEL));
	if (!resource)
		return -ENOMEM;
	struct ScopedFree {
		void *p;
		~ScopedFree() { kfree(p); }
	} free_resource{resource};
	struct acpi_buffer buffer = {sizeof(struct link_srs_buffer) + 1, resource};
	switch (link->irq.resource_type) {
	case ACPI_RESOURCE_TYPE_IRQ:
		resource->irq.type = ACPI_RESOURCE_TYPE_IRQ;
		resource->irq.length = sizeof(struct acpi_resource);
		resource->irq.data.irq.triggering = link->irq.triggering;
		resource->irq.data.irq.polarity = link->irq.polarity;
		resource->irq.data.irq.shareable =
			link->irq.triggering == ACPI_EDGE_SENSITIVE ? ACPI_EXCLUSIVE : ACPI_SHARED;
		resource->irq.data.irq.interrupt_count = 1;
		resource->irq.data.irq.interrupts[0] = static_cast<u8>(irq);
		break;
	case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
		resource->irq.type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
		resource->irq.length = sizeof(struct acpi_resource);
		resource->irq.data.extended_irq.producer_consumer = ACPI_CONSUMER;
		resource->irq.data.extended_irq.triggering = link->irq.triggering;
		resource->irq.data.extended_irq.polarity = link->irq.polarity;
		resource->irq.data.extended_irq.shareable =
			link->irq.triggering == ACPI_EDGE_SENSITIVE ? ACPI_EXCLUSIVE : ACPI_SHARED;
		resource->irq.data.extended_irq.interrupt_count = 1;
		resource->irq.data.extended_irq.interrupts[0] = static_cast<u32>(irq);
		break;
	default:
		printk(KERN_ERR "ACPI: Invalid Resource_type %d\n", link->irq.resource_type);
		return -EINVAL;
	}
	resource->end.type = ACPI_RESOURCE_TYPE_END_TAG;
	resource->end.length = sizeof(struct acpi_resource);
	const acpi_status status = acpi_set_current_resources(link->device->handle, &buffer);
	if (ACPI_FAILURE(status)) {
		report_status(status, "Evaluating _SRS");
		return -ENODEV;
	}
	if (int result = acpi_bus_get_status(link->device)) {
		printk(KERN_ERR "ACPI: Unable to read status\n");
		return result;
	}
	if (!link->device->status.enabled)
		printk(KERN_WARNING "ACPI: %s [%s] disabled and referenced, BIOS bug\n",
		       acpi_device_name(link->device), link->device->pnp.bus_id);
	if (int result = acpi_pci_link_get_current(link))
		return result;
	if (link->irq.active != irq) {
		printk(KERN_WARNING "ACPI: %s [%s] BIOS reported IRQ %d, using IRQ %d\n",
		       acpi_device_name(link->device), link->device->pnp.bus_id, link->irq.active, irq);
		link->irq.active = static_cast<u8>(irq);
	}
	return 0;
}

// Every link the resume left unprogrammed is set to its IRQ again. One
// processor, interrupts off: no lock.
// Setting a link runs its _SRS through the interpreter, which takes
// sleeping locks and allocates: not allowed in the system-core resume,
// which runs with interrupts off. The resume only queues the work; the
// links are set again as soon as sleeping is allowed.
void irqrouter_resume_work_fn(struct work_struct *)
{
	MutexGuard guard(acpi_link_lock);
	struct acpi_pci_link *link;
	list_for_each_entry(link, &acpi_link_list, list) {
		if (link->refcnt && link->irq.active && link->irq.initialized)
			acpi_pci_link_set(link, link->irq.active);
	}
}

DECLARE_WORK(irqrouter_resume_work, irqrouter_resume_work_fn);

void irqrouter_resume() { schedule_work(&irqrouter_resume_work); }

} // namespace

struct syscore_ops irqrouter_syscore_ops = {{nullptr, nullptr}, nullptr, irqrouter_resume, nullptr};

namespace {

int acpi_pci_link_allocate(struct acpi_pci_link *link)
{
	if (link->irq.initialized) {
		if (!link->refcnt)
			acpi_pci_link_set(link, link->irq.active);
		return 0;
	}
	if (!is_possible(link->irq.possible, link->irq.possible_count, link->irq.active)) {
		if (acpi_strict)
			printk(KERN_WARNING "ACPI: _CRS %d not found in _PRS\n", link->irq.active);
		link->irq.active = 0;
	}
	const int irq = choose_irq(link->irq.possible, link->irq.possible_count, link->irq.active,
				   acpi_irq_balance != 0, acpi_irq_penalty);
	if (acpi_pci_link_set(link, irq)) {
		printk(KERN_ERR "ACPI: Unable to set IRQ for %s [%s]. Try pci=noacpi or acpi=off\n",
		       acpi_device_name(link->device), link->device->pnp.bus_id);
		return -ENODEV;
	}
	acpi_irq_penalty[link->irq.active] += PENALTY_PCI_USING;
	printk(KERN_WARNING "ACPI: %s [%s] enabled at IRQ %d\n", acpi_device_name(link->device),
	       link->device->pnp.bus_id, link->irq.active);
	link->irq.initialized = 1;
	return 0;
}

// The link record of handle's device, with the messages of a bad one.
struct acpi_pci_link *link_of(acpi_handle handle)
{
	struct acpi_device *device = nullptr;
	if (acpi_bus_get_device(handle, &device) || !device) {
		printk(KERN_ERR "ACPI: Invalid link device\n");
		return nullptr;
	}
	auto *link = static_cast<struct acpi_pci_link *>(acpi_driver_data(device));
	if (!link || device->handler != &pci_link_handler) {
		printk(KERN_ERR "ACPI: Invalid link context\n");
		return nullptr;
	}
	return link;
}

int acpi_pci_link_add(struct acpi_device *device, const struct acpi_device_id *)
{
	auto *link = static_cast<struct acpi_pci_link *>(kzalloc(sizeof(struct acpi_pci_link), GFP_KERNEL));
	if (!link)
		return -ENOMEM;
	link->device = device;
	strcpy(acpi_device_name(device), ACPI_PCI_LINK_DEVICE_NAME);
	strcpy(acpi_device_class(device), ACPI_PCI_LINK_CLASS);
	device->driver_data = link;
	int result = 0;
	{
		MutexGuard guard(acpi_link_lock);
		if (ACPI_FAILURE(acpi_pci_link_get_possible(link))) {
			result = -ENODEV;
		} else {
			acpi_pci_link_get_current(link);
			char line[160];
			int len = snprintf(line, sizeof(line), "ACPI: %s [%s] (IRQs", acpi_device_name(device),
					   device->pnp.bus_id);
			bool found = false;
			for (unsigned i = 0; i < link->irq.possible_count && len < static_cast<int>(sizeof(line)); i++) {
				const bool is_current = link->irq.active == link->irq.possible[i];
				found |= is_current;
				len += snprintf(line + len, sizeof(line) - static_cast<size_t>(len), is_current ? " *%d" : " %d",
						link->irq.possible[i]);
			}
			if (!found && len < static_cast<int>(sizeof(line)))
				len += snprintf(line + len, sizeof(line) - static_cast<size_t>(len), " *%d",
						link->irq.active);
			if (len < static_cast<int>(sizeof(line)))
				snprintf(line + len, sizeof(line) - static_cast<size_t>(len), ")%s",
					 device->status.enabled ? "" : ", disabled.");
			printk(KERN_INFO "%s\n", line);
			list_add_tail(&link->list, &acpi_link_list);
		}
		// Off until a device uses it.
		acpi_evaluate_object(device->handle, "_DIS", nullptr, nullptr);
	}
	if (result) {
		device->driver_data = nullptr;
		kfree(link);
		return result;
	}
	return 1;
}

void acpi_pci_link_remove(struct acpi_device *device)
{
	auto *link = static_cast<struct acpi_pci_link *>(acpi_driver_data(device));
	if (!link)
		return;
	{
		MutexGuard guard(acpi_link_lock);
		list_del(&link->list);
	}
	device->driver_data = nullptr;
	kfree(link);
}

// "acpi_irq_isa=" and "acpi_irq_pci=": the listed IRQs marked as ISA's,
// or free for PCI.
void apply_irq_list(const char *str, bool isa)
{
	int irqs[MAX_POSSIBLE];
	const unsigned n = parse_irq_list(str, irqs, MAX_POSSIBLE);
	for (unsigned i = 0; i < n; i++) {
		if (!penalty_slot(irqs[i]))
			continue;
		if (isa)
			acpi_irq_penalty[irqs[i]] += PENALTY_ISA_USED;
		else
			acpi_irq_penalty[irqs[i]] = PENALTY_PCI_AVAILABLE;
	}
}

int __init acpi_irq_isa(char *str)
{
	apply_irq_list(str, true);
	return 1;
}

int __init acpi_irq_pci(char *str)
{
	apply_irq_list(str, false);
	return 1;
}

int __init acpi_irq_nobalance_set(char *)
{
	acpi_irq_balance = 0;
	return 1;
}

int __init acpi_irq_balance_set(char *)
{
	acpi_irq_balance = 1;
	return 1;
}

} // namespace

extern "C" {

// Indexed by IRQ: lower is preferred.
constinit int acpi_irq_penalty[256] = {
	PENALTY_ISA_ALWAYS,  PENALTY_ISA_ALWAYS,  PENALTY_ISA_ALWAYS,  PENALTY_ISA_TYPICAL, PENALTY_ISA_TYPICAL,
	PENALTY_ISA_TYPICAL, PENALTY_ISA_TYPICAL, PENALTY_ISA_TYPICAL, PENALTY_ISA_TYPICAL, PENALTY_PCI_AVAILABLE,
	PENALTY_PCI_AVAILABLE, PENALTY_PCI_AVAILABLE, PENALTY_ISA_USED, PENALTY_ISA_USED, PENALTY_ISA_USED,
	PENALTY_ISA_USED,
};

// -1 not set, 0 keep a link's current IRQ, 1 always choose by penalty.
constinit int acpi_irq_balance = -1;

// Plug and Play set-up only; no lock.
void acpi_penalize_isa_irq(int irq, int active)
{
	if (penalty_slot(irq))
		acpi_irq_penalty[irq] += active ? PENALTY_ISA_USED : PENALTY_PCI_USING;
}

void acpi_irq_penalty_init(void)
{
	struct acpi_pci_link *link;
	list_for_each_entry(link, &acpi_link_list, list) {
		if (link->irq.possible_count) {
			const int penalty = possible_share(link->irq.possible_count);
			for (unsigned i = 0; i < link->irq.possible_count; i++)
				if (link->irq.possible[i] < 16)
					acpi_irq_penalty[link->irq.possible[i]] += penalty;
		} else if (link->irq.active) {
			acpi_irq_penalty[link->irq.active] += PENALTY_PCI_POSSIBLE;
		}
	}
	if (acpi_gbl_FADT.sci_interrupt < PENALTY_SLOTS)
		acpi_irq_penalty[acpi_gbl_FADT.sci_interrupt] += PENALTY_PCI_USING;
}

int acpi_pci_link_allocate_irq(acpi_handle handle, int index, int *triggering, int *polarity, char **name)
{
	struct acpi_pci_link *link = link_of(handle);
	if (!link)
		return -1;
	if (index) {
		printk(KERN_ERR "ACPI: Invalid index %d\n", index);
		return -1;
	}
	int active = 0;
	{
		MutexGuard guard(acpi_link_lock);
		if (acpi_pci_link_allocate(link))
			return -1;
		active = link->irq.active;
		if (active)
			link->refcnt++;
	}
	if (!active) {
		printk(KERN_ERR "ACPI: Link active IRQ is 0!\n");
		return -1;
	}
	if (triggering)
		*triggering = link->irq.triggering;
	if (polarity)
		*polarity = link->irq.polarity;
	if (name)
		*name = link->device->pnp.bus_id;
	return active;
}

int acpi_pci_link_free_irq(acpi_handle handle)
{
	struct acpi_pci_link *link = link_of(handle);
	if (!link)
		return -1;
	MutexGuard guard(acpi_link_lock);
	if (!link->irq.initialized) {
		printk(KERN_ERR "ACPI: Link isn't initialized\n");
		return -1;
	}
	// The count only grows: a link once used stays set.
	if (!link->refcnt)
		acpi_evaluate_object(link->device->handle, "_DIS", nullptr, nullptr);
	return link->irq.active;
}

void __init acpi_pci_link_init(void)
{
	if (acpi_noirq)
		return;
	if (acpi_irq_balance == -1)
		acpi_irq_balance = acpi_irq_model == ACPI_IRQ_MODEL_IOAPIC ? 1 : 0;
	register_syscore_ops(&irqrouter_syscore_ops);
	acpi_scan_add_handler(&pci_link_handler);
}

} // extern "C"

__setup("acpi_irq_isa=", acpi_irq_isa);
__setup("acpi_irq_pci=", acpi_irq_pci);
__setup("acpi_irq_nobalance", acpi_irq_nobalance_set);
__setup("acpi_irq_balance", acpi_irq_balance_set);
