// The PnP resource manager: automatic configuration by dependent set
// with fixed preference orders, and starting, stopping, activating and
// disabling devices through their protocol.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/lockdep.h>
#include <varno/pnp.h>
#include <varno/printk.h>
#include <varno/slab.h>

#include "base.h"

extern "C" {
// Serialises automatic assignment and the cleaning of resource lists.
DEFINE_MUTEX(pnp_res_mutex);
}

namespace {

// The index-th resource of kind, which an option at that index keeps.
struct resource *existing(struct pnp_dev *dev, unsigned long kind, unsigned int index)
{
	return pnp_get_resource(dev, kind, index);
}

void keep_option_flags(struct resource *res, u8 flags)
{
	res->flags = (res->flags & ~0xffUL) | flags;
}

template <typename Option>
int pnp_assign_ranged(struct pnp_dev *dev, const Option &rule, unsigned long kind, unsigned int index,
		      unsigned long flags, int (*check)(struct pnp_dev *, struct resource *),
		      struct pnp_resource *(*add)(struct pnp_dev *, resource_size_t, resource_size_t, int))
{
	if (struct resource *res = existing(dev, kind, index)) {
		keep_option_flags(res, rule.flags);
		return 0;
	}
	if (!rule.size) {
		struct resource placeholder{};
		placeholder.flags = kind | flags | RESF_DISABLED;
		return pnp_add_resource(dev, &placeholder) ? 0 : -ENOMEM;
	}
	struct resource candidate{};
	candidate.start = rule.min;
	candidate.end = candidate.start + rule.size - 1;
	candidate.flags = kind | flags;
	while (!check(dev, &candidate)) {
		candidate.start += rule.align;
		candidate.end = candidate.start + rule.size - 1;
		if (candidate.start > rule.max || !rule.align) {
			dev_dbg(&dev->dev, "couldn't assign %s\n", pnp_rules::resource_type_name(kind));
			return -EBUSY;
		}
	}
	return add(dev, candidate.start, candidate.end, static_cast<int>(flags)) ? 0 : -ENOMEM;
}

int pnp_assign_port(struct pnp_dev *dev, const struct pnp_port &rule, unsigned int index)
{
	return pnp_assign_ranged(dev, rule, RESF_IO, index, rule.flags | RESF_AUTO, pnp_check_port, pnp_add_io_resource);
}

int pnp_assign_mem(struct pnp_dev *dev, const struct pnp_mem &rule, unsigned int index)
{
	unsigned long flags = rule.flags | RESF_AUTO;
	if (!(rule.flags & PNP_MEM_WRITEABLE))
		flags |= RESF_READONLY;
	if (rule.flags & PNP_MEM_CACHEABLE)
		flags |= RESF_CACHEABLE;
	if (rule.flags & PNP_MEM_RANGELENGTH)
		flags |= RESF_RANGELENGTH;
	if (rule.flags & PNP_MEM_SHADOWABLE)
		flags |= RESF_SHADOWABLE;
	return pnp_assign_ranged(dev, rule, RESF_MEM, index, flags, pnp_check_mem, pnp_add_mem_resource);
}

int add_disabled_number(struct pnp_dev *dev, unsigned long kind, unsigned long flags)
{
	struct resource placeholder{};
	placeholder.start = placeholder.end = static_cast<resource_size_t>(-1);
	placeholder.flags = kind | flags | RESF_DISABLED;
	return pnp_add_resource(dev, &placeholder) ? 0 : -ENOMEM;
}

int pnp_assign_irq(struct pnp_dev *dev, const struct pnp_irq &rule, unsigned int index)
{
	if (struct resource *res = existing(dev, RESF_IRQ, index)) {
		keep_option_flags(res, rule.flags);
		return 0;
	}
	const unsigned long flags = rule.flags | RESF_AUTO;
	bool empty = true;
	for (unsigned long word : rule.map.bits)
		empty = empty && !word;
	if (empty)
		return add_disabled_number(dev, RESF_IRQ, flags);
	// An IRQ past the ISA range is taken as it stands.
	for (unsigned irq = 16; irq < 256; irq++)
		if (pnp_irq_mask_test(rule.map, irq))
			return pnp_add_irq_resource(dev, static_cast<int>(irq), static_cast<int>(flags)) ? 0 : -ENOMEM;
	for (u8 irq : pnp_rules::irq_order) {
		if (!pnp_irq_mask_test(rule.map, irq))
			continue;
		struct resource candidate{};
		candidate.start = candidate.end = irq;
		candidate.flags = RESF_IRQ | flags;
		if (pnp_check_irq(dev, &candidate))
			return pnp_add_irq_resource(dev, irq, static_cast<int>(flags)) ? 0 : -ENOMEM;
	}
	if (rule.flags & PNP_IRQ_OPTIONAL)
		return add_disabled_number(dev, RESF_IRQ, flags);
	dev_dbg(&dev->dev, "couldn't assign IRQ\n");
	return -EBUSY;
}

int pnp_assign_dma(struct pnp_dev *dev, const struct pnp_dma &rule, unsigned int index)
{
	if (struct resource *res = existing(dev, RESF_DMA, index)) {
		keep_option_flags(res, rule.flags);
		return 0;
	}
	const unsigned long flags = rule.flags | RESF_AUTO;
	if (!rule.map)
		return add_disabled_number(dev, RESF_DMA, flags);
	for (u8 channel : pnp_rules::dma_order) {
		if (!(rule.map & (1u << channel)))
			continue;
		struct resource candidate{};
		candidate.start = candidate.end = channel;
		candidate.flags = RESF_DMA | flags;
		if (pnp_check_dma(dev, &candidate))
			return pnp_add_dma_resource(dev, channel, static_cast<int>(flags)) ? 0 : -ENOMEM;
	}
	dev_dbg(&dev->dev, "couldn't assign DMA channel\n");
	return -EBUSY;
}

// Removes the resources the manager assigned; those set by hand or read
// from the device stay. Called with pnp_res_mutex held.
void pnp_clean_resource_table_locked(struct pnp_dev *dev)
{
	lockdep_assert_held(&pnp_res_mutex);
	struct pnp_resource *pnp_res, *tmp;
	list_for_each_entry_safe(pnp_res, tmp, &dev->resources, list) {
		if (pnp_res->res.flags & RESF_AUTO) {
			list_del(&pnp_res->list);
			kfree(pnp_res);
		}
	}
}

int pnp_assign_resources_locked(struct pnp_dev *dev, unsigned int set)
{
	pnp_clean_resource_table_locked(dev);
	unsigned int nport = 0, nmem = 0, nirq = 0, ndma = 0;
	struct pnp_option *option;
	list_for_each_entry(option, &dev->options, list) {
		if (pnp_rules::option_is_dependent(option->flags) && pnp_rules::option_set(option->flags) != set)
			continue;
		int ret;
		switch (option->type) {
		case RESF_IO:
			ret = pnp_assign_port(dev, option->u.port, nport++);
			break;
		case RESF_MEM:
			ret = pnp_assign_mem(dev, option->u.mem, nmem++);
			break;
		case RESF_IRQ:
			ret = pnp_assign_irq(dev, option->u.irq, nirq++);
			break;
		case RESF_DMA:
			ret = pnp_assign_dma(dev, option->u.dma, ndma++);
			break;
		default:
			ret = -EINVAL;
			break;
		}
		if (ret < 0)
			return ret;
	}
	return 0;
}

// One set assigned, or what it assigned removed again.
int pnp_assign_resources_or_clean_locked(struct pnp_dev *dev, unsigned int set)
{
	lockdep_assert_held(&pnp_res_mutex);
	const int ret = pnp_assign_resources_locked(dev, set);
	if (ret < 0) {
		dev_dbg(&dev->dev, "pnp_assign_resources failed (%d)\n", ret);
		pnp_clean_resource_table_locked(dev);
	}
	return ret;
}

} // namespace

extern "C" void pnp_clean_resource_table(struct pnp_dev *dev)
{
	MutexGuard guard(pnp_res_mutex);
	pnp_clean_resource_table_locked(dev);
}

// The sets are tried under one hold of pnp_res_mutex: no one sees the
// list between two attempts.
extern "C" int pnp_auto_config_dev_locked(struct pnp_dev *dev)
{
	lockdep_assert_held(&pnp_res_mutex);
	if (!pnp_can_configure(dev)) {
		dev_dbg(&dev->dev, "configuration not supported\n");
		return -ENODEV;
	}
	int ret = pnp_assign_resources_or_clean_locked(dev, 0);
	if (ret == 0)
		return 0;
	for (unsigned int set = 1; set < dev->num_dependent_sets; set++) {
		ret = pnp_assign_resources_or_clean_locked(dev, set);
		if (ret == 0)
			return 0;
	}
	dev_err(&dev->dev, "unable to assign resources\n");
	return ret;
}

extern "C" int pnp_auto_config_dev(struct pnp_dev *dev)
{
	MutexGuard guard(pnp_res_mutex);
	return pnp_auto_config_dev_locked(dev);
}

extern "C" int pnp_start_dev(struct pnp_dev *dev)
{
	if (!pnp_can_write(dev)) {
		dev_dbg(&dev->dev, "activation not supported\n");
		return -EINVAL;
	}
	if (dev->protocol->set(dev) < 0) {
		dev_err(&dev->dev, "activation failed\n");
		return -EIO;
	}
	dev_info(&dev->dev, "activated\n");
	return 0;
}
EXPORT_SYMBOL(pnp_start_dev);

extern "C" int pnp_stop_dev(struct pnp_dev *dev)
{
	if (!pnp_can_disable(dev)) {
		dev_dbg(&dev->dev, "disabling not supported\n");
		return -EINVAL;
	}
	if (dev->protocol->disable(dev) < 0) {
		dev_err(&dev->dev, "disable failed\n");
		return -EIO;
	}
	dev_info(&dev->dev, "disabled\n");
	return 0;
}
EXPORT_SYMBOL(pnp_stop_dev);

// The resources are assigned and handed to the protocol under one hold of
// pnp_res_mutex, so the list the device is programmed with is the one
// that was assigned.
extern "C" int pnp_activate_dev_locked(struct pnp_dev *dev)
{
	lockdep_assert_held(&pnp_res_mutex);
	if (dev->active)
		return 0;
	if (pnp_auto_config_dev_locked(dev))
		return -EBUSY;
	if (int error = pnp_start_dev(dev))
		return error;
	dev->active = 1;
	return 0;
}

extern "C" int pnp_activate_dev(struct pnp_dev *dev)
{
	MutexGuard guard(pnp_res_mutex);
	return pnp_activate_dev_locked(dev);
}
EXPORT_SYMBOL(pnp_activate_dev);

extern "C" int pnp_disable_dev_locked(struct pnp_dev *dev)
{
	lockdep_assert_held(&pnp_res_mutex);
	if (!dev->active)
		return 0;
	if (int error = pnp_stop_dev(dev))
		return error;
	dev->active = 0;
	pnp_clean_resource_table_locked(dev);
	return 0;
}

extern "C" int pnp_disable_dev(struct pnp_dev *dev)
{
	MutexGuard guard(pnp_res_mutex);
	return pnp_disable_dev_locked(dev);
}
EXPORT_SYMBOL(pnp_disable_dev);
