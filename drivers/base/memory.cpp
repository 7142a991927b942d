// The memory hot-plug notifier chain: subsystems that size themselves by
// the memory present hear when blocks come online or go offline. And the
// "memory" system subsystem, whose root holds the files that take a page
// frame out of use by its physical address. Present form: no memory-block
// devices are registered under it yet (they come with memory hot-plug).
#include <asm/page.h>
#include <varno/capability.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/memory_hotplug.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/notifier.h>
#include <varno/sysfs.h>

static BLOCKING_NOTIFIER_HEAD(memory_chain);

extern "C" int register_memory_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&memory_chain, nb);
}

extern "C" void unregister_memory_notifier(struct notifier_block *nb)
{
	blocking_notifier_chain_unregister(&memory_chain, nb);
}

extern "C" int memory_notify(unsigned long val, void *v)
{
	return blocking_notifier_call_chain(&memory_chain, val, v);
}

namespace {

// The page frame of a physical address written by an administrator.
int offline_page_frame(const char *buf, unsigned long *pfn)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	unsigned long long address;
	if (kstrtoull(buf, 0, &address))
		return -EINVAL;
	*pfn = static_cast<unsigned long>(address >> PAGE_SHIFT);
	return 0;
}

ssize_t store_soft_offline_page(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	unsigned long pfn;
	if (int err = offline_page_frame(buf, &pfn))
		return err;
	if (!pfn_valid(pfn))
		return -ENXIO;
	const int ret = soft_offline_page(pfn_to_page(pfn), 0);
	return ret ? ret : static_cast<ssize_t>(count);
}

// A frame with no memory map is refused by the handler's first step.
ssize_t store_hard_offline_page(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	unsigned long pfn;
	if (int err = offline_page_frame(buf, &pfn))
		return err;
	const int ret = memory_failure(pfn, 0, 0);
	return ret ? ret : static_cast<ssize_t>(count);
}

struct device_attribute dev_attr_soft_offline_page = {{"soft_offline_page", 0200}, nullptr, store_soft_offline_page};
struct device_attribute dev_attr_hard_offline_page = {{"hard_offline_page", 0200}, nullptr, store_hard_offline_page};

struct attribute *memory_root_attrs[] = {
	&dev_attr_soft_offline_page.attr,
	&dev_attr_hard_offline_page.attr,
	nullptr,
};

constinit struct attribute_group memory_root_attr_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.attrs = memory_root_attrs,
	.bin_attrs = nullptr,
};

const struct attribute_group *memory_root_attr_groups[] = {&memory_root_attr_group, nullptr};

struct bus_type memory_subsys = {
	.name = "memory",
	.dev_name = "memory",
};

} // namespace

extern "C" int __init memory_dev_init(void)
{
	return subsys_system_register(&memory_subsys, memory_root_attr_groups);
}
