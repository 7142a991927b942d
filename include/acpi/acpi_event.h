// ACPI events as drivers send them (button presses, battery and thermal
// changes): the in-kernel notifier chain and the generic-netlink family
// "acpi_event" with its multicast group "acpi_mc_group".
#pragma once

#include <varno/list.h>
#include <varno/types.h>

struct acpi_device;
struct notifier_block;

// The record the notifier chain hands its members.
struct acpi_bus_event {
	struct list_head node;
	char device_class[20];
	char bus_id[8];
	u32 type;
	u32 data;
};

// The payload of the netlink message's attribute 1, in host byte order.
struct acpi_genl_event {
	char device_class[20];
	char bus_id[15];
	u8 pad;
	u32 type;
	u32 data;
};
static_assert(sizeof(struct acpi_genl_event) == 44);
static_assert(__builtin_offsetof(struct acpi_genl_event, bus_id) == 20);
static_assert(__builtin_offsetof(struct acpi_genl_event, type) == 36);
static_assert(__builtin_offsetof(struct acpi_genl_event, data) == 40);

// The family's attribute and command.
inline constexpr int ACPI_GENL_ATTR_EVENT = 1;
inline constexpr u8 ACPI_GENL_CMD_EVENT = 1;
inline constexpr unsigned int ACPI_GENL_VERSION = 1;

extern "C" {
int register_acpi_notifier(struct notifier_block *nb);
int unregister_acpi_notifier(struct notifier_block *nb);
// Tells the chain about an event on device; -EINVAL when a member
// answered "bad", else 0.
int acpi_notifier_call_chain(struct acpi_device *dev, u32 type, u32 data);
// Multicasts an event to the family's group; 0, or -ENOMEM / -EINVAL when
// the message could not be built.
int acpi_bus_generate_netlink_event(const char *device_class, const char *bus_id, u8 type, int data);
// The family's id once registered, 0 before.
unsigned int acpi_event_genl_family_id(void);
// The id of its group "acpi_mc_group", 0 before.
unsigned int acpi_event_genl_group_id(void);
}
