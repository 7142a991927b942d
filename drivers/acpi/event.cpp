// ACPI events toward the rest of the kernel and user space: a blocking
// notifier chain, and the generic-netlink family "acpi_event" whose one
// multicast group "acpi_mc_group" carries a 44-byte record per event.
#include <acpi/acpi_bus.h>
#include <acpi/acpi_event.h>
#include <varno/acpi.h>
#include <varno/atomic.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/genetlink.h>
#include <varno/init.h>
#include <varno/net_namespace.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/string.h>

namespace {

BLOCKING_NOTIFIER_HEAD(acpi_chain_head);

// The sequence number of the next event, starting at 0.
constinit atomic_t acpi_event_seqnum = ATOMIC_INIT(0);

constinit const struct genl_multicast_group acpi_event_mcgrps[] = {
	{.name = "acpi_mc_group"},
};

constinit struct genl_family acpi_event_genl_family = {
	.id = 0,
	.hdrsize = 0,
	.name = "acpi_event",
	.version = ACPI_GENL_VERSION,
	.maxattr = 1,
	.netnsok = false,
	.parallel_ops = false,
	.pre_doit = nullptr,
	.post_doit = nullptr,
	.attrbuf = nullptr,
	.ops = nullptr,
	.mcgrps = acpi_event_mcgrps,
	.n_ops = 0,
	.n_mcgrps = 1,
	.mcgrp_offset = 0,
	.family_list = {},
	.module = nullptr,
};

constinit bool family_registered = false;

void copy_text(char *to, size_t room, const char *from)
{
	if (from)
		strlcpy(to, from, room);
}

} // namespace

extern "C" int register_acpi_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&acpi_chain_head, nb);
}
EXPORT_SYMBOL(register_acpi_notifier);

extern "C" int unregister_acpi_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&acpi_chain_head, nb);
}
EXPORT_SYMBOL(unregister_acpi_notifier);

extern "C" int acpi_notifier_call_chain(struct acpi_device *dev, u32 type, u32 data)
{
	struct acpi_bus_event event;
	memset(&event, 0, sizeof(event));
	copy_text(event.device_class, sizeof(event.device_class), dev->pnp.device_class);
	copy_text(event.bus_id, sizeof(event.bus_id), dev->pnp.bus_id);
	event.type = type;
	event.data = data;
	return blocking_notifier_call_chain(&acpi_chain_head, 0, &event) == NOTIFY_BAD ? -EINVAL : 0;
}
EXPORT_SYMBOL(acpi_notifier_call_chain);

extern "C" int acpi_bus_generate_netlink_event(const char *device_class, const char *bus_id, u8 type, int data)
{
	// Room for the header and the attribute with its record.
	constexpr size_t payload = 72;
	struct sk_buff *skb = genlmsg_new(payload, GFP_ATOMIC);
	if (!skb)
		return -ENOMEM;
	const u32 seq = static_cast<u32>(atomic_inc_return(&acpi_event_seqnum) - 1);
	void *msg_header = genlmsg_put(skb, 0, seq, &acpi_event_genl_family, 0, ACPI_GENL_CMD_EVENT);
	if (!msg_header) {
		nlmsg_free(skb);
		return -ENOMEM;
	}
	struct nlattr *attr = nla_reserve(skb, ACPI_GENL_ATTR_EVENT, sizeof(struct acpi_genl_event));
	if (!attr) {
		nlmsg_free(skb);
		return -EINVAL;
	}
	auto *event = static_cast<struct acpi_genl_event *>(nla_data(attr));
	memset(event, 0, sizeof(*event));
	copy_text(event->device_class, sizeof(event->device_class), device_class);
	copy_text(event->bus_id, sizeof(event->bus_id), bus_id);
	event->type = type;
	event->data = static_cast<u32>(data);
	genlmsg_end(skb, msg_header);
	genlmsg_multicast_netns(&acpi_event_genl_family, &init_net, skb, 0, 0, GFP_ATOMIC);
	return 0;
}
EXPORT_SYMBOL(acpi_bus_generate_netlink_event);

extern "C" unsigned int acpi_event_genl_family_id(void)
{
	return family_registered ? acpi_event_genl_family.id : 0;
}

extern "C" unsigned int acpi_event_genl_group_id(void)
{
	return family_registered ? acpi_event_genl_family.mcgrp_offset : 0;
}

namespace {

int __init acpi_event_init(void)
{
	if (acpi_disabled)
		return 0;
	if (genl_register_family(&acpi_event_genl_family))
		printk(KERN_WARNING "ACPI: Failed to create genetlink family for ACPI event\n");
	else
		family_registered = true;
	return 0;
}

} // namespace

fs_initcall(acpi_event_init);
