// The GPIO library's ACPI binding: a consumer's GpioIo and GpioInt
// resources as line descriptors, the controller's "_AEI" events as
// threaded interrupts that run the firmware's event methods, and the
// GPIO operation region through which firmware code drives lines.
//
// A chip whose controller device has an ACPI companion gets one
// acpi_gpio_chip, attached to the companion's node; the lines the binding
// claims for events and regions are claimed by the chip itself (no module
// reference) and released when the chip is removed.
#include "gpiolib-acpi_rules.h"
#include "gpiolib.h"

#include <acpi/acpi_bus.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/interrupt.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/string.h>

static_assert(acpi_gpio_rules::irq_rising == IRQH_TRIGGER_RISING);
static_assert(acpi_gpio_rules::irq_falling == IRQH_TRIGGER_FALLING);
static_assert(acpi_gpio_rules::irq_high == IRQH_TRIGGER_HIGH);
static_assert(acpi_gpio_rules::irq_low == IRQH_TRIGGER_LOW);
static_assert(acpi_gpio_rules::irq_oneshot == IRQH_ONESHOT);

namespace {

struct acpi_gpio_event {
	struct list_head node; // in the binding's events
	acpi_handle handle;    // the node whose method runs
	// The method's name: the kit names objects within their node.
	char method[ACPI_NAME_SIZE + 1];
	bool with_pin; // "_EVT", given the pin as its argument
	unsigned int pin;
	unsigned int irq;
};

struct acpi_gpio_connection {
	struct list_head node; // in the binding's conns, under conn_lock
	struct gpio_desc *desc;
};

struct acpi_gpio_chip {
	// First: the interpreter stores each access's connection at the
	// start of the region handler's context.
	struct acpi_connection_info conn_info;
	struct list_head conns; // lines claimed for the region, under conn_lock
	struct mutex conn_lock;
	struct gpio_chip *chip;
	struct list_head events; // set up only when the chip translates interrupts
};
static_assert(__builtin_offsetof(acpi_gpio_chip, conn_info) == 0);

struct acpi_gpio_lookup {
	struct acpi_gpio_info info;
	int index;
	struct gpio_desc *desc; // the result or an error; null until found
	int n;		       // GPIO resources seen
};

// The tag of the binding's data on the controller's node.
void acpi_gpio_chip_dh(acpi_handle, void *) {}

acpi_handle device_handle(struct device *dev)
{
	struct acpi_device *adev = dev ? ACPI_COMPANION(dev) : nullptr;
	return adev ? adev->handle : nullptr;
}

irqreturn_t acpi_gpio_irq_handler(int, void *data)
{
	auto *event = static_cast<struct acpi_gpio_event *>(data);
	if (event->with_pin)
		acpi_execute_simple_method(event->handle, event->method, event->pin);
	else
		acpi_evaluate_object(event->handle, event->method, nullptr, nullptr);
	return IRQ_HANDLED;
}

// One "_AEI" resource: a GpioInt becomes a threaded interrupt running the
// controller's method for the pin, or "_EVT". Failures undo this
// resource's steps and stop the walk.
u32 acpi_gpiochip_request_interrupt(struct acpi_resource *ares, void *context)
{
	auto *acpi_gpio = static_cast<struct acpi_gpio_chip *>(context);
	struct gpio_chip *chip = acpi_gpio->chip;
	if (ares->type != ACPI_RESOURCE_TYPE_GPIO)
		return AE_OK;
	const struct acpi_resource_gpio *agpio = &ares->data.gpio;
	if (agpio->connection_type != ACPI_RESOURCE_GPIO_TYPE_INT)
		return AE_OK;
	// A descriptor without pins names no line.
	if (!agpio->pin_table_length || !agpio->pin_table)
		return AE_OK;

	acpi_handle handle = device_handle(chip->dev);
	const unsigned pin = agpio->pin_table[0];
	char method[ACPI_NAME_SIZE + 1] = "_EVT";
	bool with_pin = true;
	acpi_handle evt_handle = nullptr;
	char named[5];
	if (acpi_gpio_rules::event_method_name(pin, agpio->triggering, named) &&
	    ACPI_SUCCESS(acpi_get_handle(handle, named, &evt_handle))) {
		memcpy(method, named, sizeof(method));
		with_pin = false;
	} else if (ACPI_FAILURE(acpi_get_handle(handle, "_EVT", &evt_handle))) {
		return AE_BAD_PARAMETER;
	}

	struct gpio_desc *desc = gpiochip_get_desc(chip, static_cast<u16>(pin));
	if (IS_ERR(desc) || pin > 0xffff) {
		dev_err(chip->dev, "Failed to get GPIO descriptor\n");
		return AE_ERROR;
	}
	if (gpiochip_request_own_desc(desc, "ACPI:Event")) {
		dev_err(chip->dev, "Failed to request GPIO\n");
		return AE_ERROR;
	}
	bool kept = false;
	UndoUnless release_line(kept, [desc] { gpiochip_free_own_desc(desc); });
	gpiod_direction_input(desc);
	if (gpiod_lock_as_irq(desc)) {
		dev_err(chip->dev, "Failed to lock GPIO as interrupt\n");
		return AE_ERROR;
	}
	UndoUnless unlock_line(kept, [desc] { gpiod_unlock_as_irq(desc); });
	const int irq = gpiod_to_irq(desc);
	if (irq < 0) {
		dev_err(chip->dev, "Failed to translate GPIO to IRQ\n");
		return AE_ERROR;
	}
	const unsigned long irqflags = acpi_gpio_rules::event_irqflags(agpio->triggering, agpio->polarity);
	auto *event = static_cast<struct acpi_gpio_event *>(kzalloc(sizeof(struct acpi_gpio_event), GFP_KERNEL));
	if (!event)
		return AE_ERROR;
	UndoUnless free_event(kept, [event] { kfree(event); });
	event->handle = evt_handle;
	memcpy(event->method, method, sizeof(event->method));
	event->with_pin = with_pin;
	event->pin = pin;
	event->irq = static_cast<unsigned>(irq);
	if (request_threaded_irq(event->irq, nullptr, acpi_gpio_irq_handler, irqflags, "ACPI:Event", event)) {
		dev_err(chip->dev, "Failed to setup interrupt handler for %d\n", event->irq);
		return AE_ERROR;
	}
	list_add_tail(&event->node, &acpi_gpio->events);
	kept = true;
	return AE_OK;
}

void acpi_gpiochip_request_interrupts(struct acpi_gpio_chip *acpi_gpio)
{
	struct gpio_chip *chip = acpi_gpio->chip;
	if (!chip->to_irq)
		return;
	INIT_LIST_HEAD(&acpi_gpio->events);
	acpi_walk_resources(device_handle(chip->dev), "_AEI", acpi_gpiochip_request_interrupt, acpi_gpio);
}

void acpi_gpiochip_free_interrupts(struct acpi_gpio_chip *acpi_gpio)
{
	struct gpio_chip *chip = acpi_gpio->chip;
	if (!chip->to_irq)
		return;
	struct acpi_gpio_event *event, *ep;
	list_for_each_entry_safe_reverse(event, ep, &acpi_gpio->events, node)
	{
		struct gpio_desc *desc = gpiochip_get_desc(chip, static_cast<u16>(event->pin));
		if (WARN_ON(IS_ERR(desc)))
			continue;
		free_irq(event->irq, event);
		gpiod_unlock_as_irq(desc);
		gpiochip_free_own_desc(desc);
		list_del(&event->node);
		kfree(event);
	}
}

// A firmware access to the GPIO region: the connection's pins from the
// access address on, one value bit per pin-table index.
acpi_status acpi_gpio_adr_space_handler(u32 function, acpi_physical_address address, u32 bits, u64 *value,
					void *, void *region_context)
{
	auto *achip = static_cast<struct acpi_gpio_chip *>(region_context);
	struct acpi_resource *ares;
	acpi_status status = acpi_buffer_to_resource(achip->conn_info.connection, achip->conn_info.length, &ares);
	if (ACPI_FAILURE(status))
		return status;
	ScopeExit free_resource([ares] { kfree(ares); });
	if (WARN_ON(ares->type != ACPI_RESOURCE_TYPE_GPIO))
		return AE_BAD_PARAMETER;
	const struct acpi_resource_gpio *agpio = &ares->data.gpio;
	if (WARN_ON(agpio->io_restriction == ACPI_IO_RESTRICT_INPUT && function == ACPI_WRITE))
		return AE_BAD_PARAMETER;
	const bool pull_up = agpio->pin_config == ACPI_PIN_CONFIG_PULLUP;
	const unsigned end = acpi_gpio_rules::region_end(agpio->pin_table_length, address, bits);
	for (unsigned i = static_cast<unsigned>(address); i < end; i++) {
		struct gpio_desc *desc = gpiochip_get_desc(achip->chip, agpio->pin_table[i]);
		if (IS_ERR(desc))
			return AE_ERROR;
		{
			MutexGuard guard(achip->conn_lock);
			bool found = false;
			struct acpi_gpio_connection *conn;
			list_for_each_entry(conn, &achip->conns, node)
			{
				if (conn->desc == desc) {
					found = true;
					break;
				}
			}
			if (!found) {
				if (gpiochip_request_own_desc(desc, "ACPI:OpRegion"))
					return AE_ERROR;
				if (agpio->io_restriction == ACPI_IO_RESTRICT_INPUT)
					gpiod_direction_input(desc);
				else if (agpio->io_restriction == ACPI_IO_RESTRICT_OUTPUT)
					gpiod_direction_output(desc, pull_up);
				conn = static_cast<struct acpi_gpio_connection *>(
					kzalloc(sizeof(struct acpi_gpio_connection), GFP_KERNEL));
				if (!conn) {
					gpiochip_free_own_desc(desc);
					return AE_NO_MEMORY;
				}
				conn->desc = desc;
				list_add_tail(&conn->node, &achip->conns);
			}
		}
		if (function == ACPI_WRITE)
			gpiod_set_raw_value_cansleep(desc, acpi_gpio_rules::region_bit(*value, i));
		else
			*value = acpi_gpio_rules::region_put_bit(*value, i, gpiod_get_raw_value_cansleep(desc));
	}
	return AE_OK;
}

// The resource walk of a lookup: counts GPIO resources and resolves the
// wanted one; every resource stays off the list.
int acpi_find_gpio(struct acpi_resource *ares, void *data)
{
	auto *lookup = static_cast<struct acpi_gpio_lookup *>(data);
	if (ares->type != ACPI_RESOURCE_TYPE_GPIO)
		return 1;
	if (lookup->n++ != lookup->index || lookup->desc)
		return 1;
	const struct acpi_resource_gpio *agpio = &ares->data.gpio;
	acpi_handle handle;
	if (ACPI_FAILURE(acpi_get_handle(nullptr, agpio->resource_source.string_ptr, &handle))) {
		lookup->desc = ERR_PTR<struct gpio_desc>(-ENODEV);
	} else if (struct gpio_chip *chip = gpiochip_find(handle, acpi_gpiochip_find); !chip) {
		lookup->desc = ERR_PTR<struct gpio_desc>(-ENODEV);
	} else if (!agpio->pin_table_length || !agpio->pin_table) {
		lookup->desc = ERR_PTR<struct gpio_desc>(-EINVAL);
	} else {
		lookup->desc = gpiochip_get_desc(chip, agpio->pin_table[0]);
	}
	lookup->info.gpioint = agpio->connection_type == ACPI_RESOURCE_GPIO_TYPE_INT;
	lookup->info.active_low = agpio->polarity == acpi_gpio_rules::polarity_low;
	return 1;
}

} // namespace

extern "C" int acpi_gpiochip_find(struct gpio_chip *gc, void *data)
{
	if (!gc->dev)
		return false;
	return device_handle(gc->dev) == data;
}
EXPORT_SYMBOL_GPL(acpi_gpiochip_find);

extern "C" struct gpio_desc *acpi_get_gpiod_by_index(struct device *dev, int index, struct acpi_gpio_info *info)
{
	if (!dev)
		return ERR_PTR<struct gpio_desc>(-EINVAL);
	acpi_handle handle = device_handle(dev);
	struct acpi_device *adev;
	if (!handle || acpi_bus_get_device(handle, &adev))
		return ERR_PTR<struct gpio_desc>(-ENODEV);
	struct acpi_gpio_lookup lookup = {};
	lookup.index = index;
	LIST_HEAD(resource_list);
	const int ret = acpi_dev_get_resources(adev, &resource_list, acpi_find_gpio, &lookup);
	if (ret < 0)
		return ERR_PTR<struct gpio_desc>(ret);
	acpi_dev_free_resource_list(&resource_list);
	if (!lookup.desc)
		return ERR_PTR<struct gpio_desc>(-ENOENT);
	if (info)
		*info = lookup.info;
	return lookup.desc;
}
EXPORT_SYMBOL_GPL(acpi_get_gpiod_by_index);

extern "C" void acpi_gpiochip_add(struct gpio_chip *chip)
{
	if (!chip || !chip->dev)
		return;
	acpi_handle handle = device_handle(chip->dev);
	if (!handle)
		return;
	auto *acpi_gpio = static_cast<struct acpi_gpio_chip *>(kzalloc(sizeof(struct acpi_gpio_chip), GFP_KERNEL));
	if (!acpi_gpio) {
		dev_err(chip->dev, "Failed to allocate memory for ACPI GPIO chip\n");
		return;
	}
	acpi_gpio->chip = chip;
	INIT_LIST_HEAD(&acpi_gpio->conns);
	mutex_init(&acpi_gpio->conn_lock);
	INIT_LIST_HEAD(&acpi_gpio->events);
	if (ACPI_FAILURE(acpi_attach_data(handle, acpi_gpio_chip_dh, acpi_gpio))) {
		dev_err(chip->dev, "Failed to attach ACPI GPIO chip\n");
		kfree(acpi_gpio);
		return;
	}
	acpi_gpiochip_request_interrupts(acpi_gpio);
	if (ACPI_FAILURE(acpi_install_address_space_handler(handle, ACPI_ADR_SPACE_GPIO, acpi_gpio_adr_space_handler,
							    nullptr, acpi_gpio)))
		dev_err(chip->dev, "Failed to install GPIO OpRegion handler\n");
}

extern "C" void acpi_gpiochip_remove(struct gpio_chip *chip)
{
	if (!chip || !chip->dev)
		return;
	acpi_handle handle = device_handle(chip->dev);
	if (!handle)
		return;
	void *data = nullptr;
	if (ACPI_FAILURE(acpi_get_data(handle, acpi_gpio_chip_dh, &data))) {
		dev_warn(chip->dev, "Failed to retrieve ACPI GPIO chip\n");
		return;
	}
	auto *acpi_gpio = static_cast<struct acpi_gpio_chip *>(data);
	// The kit refuses a removal only for a handler it does not hold, so
	// after either answer no access reaches the binding any more and it
	// may be freed below.
	if (ACPI_FAILURE(acpi_remove_address_space_handler(handle, ACPI_ADR_SPACE_GPIO, acpi_gpio_adr_space_handler))) {
		dev_err(chip->dev, "Failed to remove GPIO OpRegion handler\n");
	} else {
		MutexGuard guard(acpi_gpio->conn_lock);
		struct acpi_gpio_connection *conn, *tmp;
		list_for_each_entry_safe_reverse(conn, tmp, &acpi_gpio->conns, node)
		{
			gpiochip_free_own_desc(conn->desc);
			list_del(&conn->node);
			kfree(conn);
		}
	}
	acpi_gpiochip_free_interrupts(acpi_gpio);
	acpi_detach_data(handle, acpi_gpio_chip_dh);
	kfree(acpi_gpio);
}
