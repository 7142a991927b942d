// Interrupt domains: translation between a controller's hardware line
// numbers and the system's interrupt numbers. Reverse lookup uses a linear
// array below the domain's size and a radix tree above it.
#include "internals.h"

#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/irqdomain.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>

#undef pr_fmt
#define pr_fmt(fmt) "irq: " fmt

namespace {

// The list of domains and every association; sleeping.
constinit DEFINE_MUTEX(irq_domain_mutex);
// Radix-tree updates of every domain.
constinit DEFINE_MUTEX(revmap_trees_mutex);
constinit LIST_HEAD(irq_domain_list);
struct irq_domain *irq_default_domain;

const char *domain_name(const struct irq_domain *d)
{
	return d->name ? d->name : "";
}

int revmap_tree_insert(struct irq_domain *domain, unsigned long hwirq, struct irq_data *irq_data)
{
	MutexGuard guard(revmap_trees_mutex);
	return radix_tree_insert(&domain->revmap_tree, hwirq, irq_data);
}

} // namespace

extern "C" {

struct irq_domain *__irq_domain_add(struct device_node *of_node, int size, unsigned long hwirq_max,
				    int direct_max, const struct irq_domain_ops *ops, void *host_data)
{
	if (size < 0)
		return nullptr;
	size_t bytes = sizeof(struct irq_domain) + sizeof(unsigned int) * static_cast<size_t>(size);
	auto *domain = static_cast<struct irq_domain *>(kzalloc(bytes, GFP_KERNEL));
	if (WARN_ON(!domain))
		return nullptr;
	INIT_RADIX_TREE(&domain->revmap_tree, GFP_KERNEL);
	domain->ops = ops;
	domain->host_data = host_data;
	domain->of_node = of_node;
	domain->hwirq_max = hwirq_max;
	domain->revmap_size = static_cast<unsigned int>(size);
	domain->revmap_direct_max_irq = static_cast<unsigned int>(direct_max);

	MutexGuard guard(irq_domain_mutex);
	list_add(&domain->link, &irq_domain_list);
	pr_debug("Added domain %s\n", domain_name(domain));
	return domain;
}
EXPORT_SYMBOL_GPL(__irq_domain_add);

void irq_domain_remove(struct irq_domain *domain)
{
	MutexGuard guard(irq_domain_mutex);
	void **slot;
	struct radix_tree_iter iter;
	bool has_entries = false;
	radix_tree_for_each_slot(slot, &domain->revmap_tree, &iter, 0) {
		has_entries = true;
		break;
	}
	WARN_ON(has_entries);
	list_del(&domain->link);
	if (irq_default_domain == domain)
		irq_default_domain = nullptr;
	pr_debug("Removed domain %s\n", domain_name(domain));
	kfree(domain);
}
EXPORT_SYMBOL_GPL(irq_domain_remove);

struct irq_domain *irq_domain_add_simple(struct device_node *of_node, unsigned int size,
					 unsigned int first_irq, const struct irq_domain_ops *ops,
					 void *host_data)
{
	struct irq_domain *domain = __irq_domain_add(of_node, static_cast<int>(size), size, 0, ops, host_data);
	if (!domain)
		return nullptr;
	if (first_irq > 0) {
		int ret = irq_alloc_descs(static_cast<int>(first_irq), first_irq, size, 0);
		if (ret < 0)
			pr_info("Cannot allocate irq_descs @ IRQ%d, assuming pre-allocated\n", first_irq);
		irq_domain_associate_many(domain, first_irq, 0, static_cast<int>(size));
	}
	return domain;
}
EXPORT_SYMBOL_GPL(irq_domain_add_simple);

struct irq_domain *irq_domain_add_legacy(struct device_node *of_node, unsigned int size,
					 unsigned int first_irq, unsigned long first_hwirq,
					 const struct irq_domain_ops *ops, void *host_data)
{
	unsigned long entries = first_hwirq + size;
	if (entries > 0x7fffffffUL)
		return nullptr;
	struct irq_domain *domain =
		__irq_domain_add(of_node, static_cast<int>(entries), entries, 0, ops, host_data);
	if (domain)
		irq_domain_associate_many(domain, first_irq, first_hwirq, static_cast<int>(size));
	return domain;
}
EXPORT_SYMBOL_GPL(irq_domain_add_legacy);

struct irq_domain *irq_find_host(struct device_node *node)
{
	MutexGuard guard(irq_domain_mutex);
	struct irq_domain *h;
	list_for_each_entry(h, &irq_domain_list, link) {
		bool match = h->ops->match ? h->ops->match(h, node) != 0 : (h->of_node && h->of_node == node);
		if (match)
			return h;
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(irq_find_host);

void irq_set_default_host(struct irq_domain *domain)
{
	pr_debug("Default domain set to @0x%p\n", domain);
	irq_default_domain = domain;
}
EXPORT_SYMBOL_GPL(irq_set_default_host);

int irq_domain_associate(struct irq_domain *domain, unsigned int virq, unsigned long hwirq)
{
	struct irq_data *irq_data = irq_get_irq_data(virq);
	if (WARN(hwirq >= domain->hwirq_max, "error: hwirq 0x%x is too large for %s\n",
		 static_cast<unsigned int>(hwirq), domain_name(domain)))
		return -EINVAL;
	if (WARN(!irq_data, "error: virq%i is not allocated", virq))
		return -EINVAL;
	if (WARN(irq_data->domain, "error: virq%i is already associated", virq))
		return -EINVAL;

	{
		MutexGuard guard(irq_domain_mutex);
		irq_data->hwirq = hwirq;
		irq_data->domain = domain;
		if (domain->ops->map) {
			int ret = domain->ops->map(domain, virq, hwirq);
			if (ret != 0) {
				if (ret != -EPERM)
					pr_info("%s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n",
						domain_name(domain), hwirq, virq, ret);
				irq_data->domain = nullptr;
				irq_data->hwirq = 0;
				return ret;
			}
		}
		// A nameless domain is known by the chip of its first line,
		// whether map installed that chip or the line had one before.
		if (!domain->name && irq_data->chip)
			domain->name = irq_data->chip->name;
		if (hwirq < domain->revmap_size) {
			domain->linear_revmap[hwirq] = virq;
		} else if (int err = revmap_tree_insert(domain, hwirq, irq_data)) {
			// The controller set the line up for a mapping that is
			// not made: it takes that back first.
			if (domain->ops->unmap)
				domain->ops->unmap(domain, virq);
			irq_data->domain = nullptr;
			irq_data->hwirq = 0;
			return err;
		}
	}
	irq_clear_status_flags(virq, IRQ_NOREQUEST);
	return 0;
}
EXPORT_SYMBOL_GPL(irq_domain_associate);

void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base,
			       unsigned long hwirq_base, int count)
{
	pr_debug("%s(%s, irqbase=%i, hwbase=%i, count=%i)\n", "irq_domain_associate_many", "<no-node>",
		 irq_base, static_cast<int>(hwirq_base), count);
	for (int i = 0; i < count; i++)
		irq_domain_associate(domain, irq_base + static_cast<unsigned int>(i),
				     hwirq_base + static_cast<unsigned long>(i));
}
EXPORT_SYMBOL_GPL(irq_domain_associate_many);

unsigned int irq_find_mapping(struct irq_domain *domain, unsigned long hwirq)
{
	if (!domain)
		domain = irq_default_domain;
	if (!domain)
		return 0;
	if (hwirq < domain->revmap_direct_max_irq) {
		struct irq_data *data = irq_get_irq_data(static_cast<unsigned int>(hwirq));
		if (data && data->domain == domain && data->hwirq == hwirq)
			return static_cast<unsigned int>(hwirq);
	}
	if (hwirq < domain->revmap_size)
		return domain->linear_revmap[hwirq];
	// The line's number is read inside the read section: a disposal may
	// free the descriptor holding data once the section ends.
	RcuReadGuard rcu;
	auto *data = static_cast<struct irq_data *>(radix_tree_lookup(&domain->revmap_tree, hwirq));
	return data ? data->irq : 0;
}
EXPORT_SYMBOL_GPL(irq_find_mapping);

unsigned int irq_create_direct_mapping(struct irq_domain *domain)
{
	if (!domain)
		domain = irq_default_domain;
	if (!domain)
		return 0;
	int virq = irq_alloc_desc_from(1, 0);
	if (virq <= 0) {
		pr_debug("create_direct virq allocation failed\n");
		return 0;
	}
	if (static_cast<unsigned int>(virq) >= domain->revmap_direct_max_irq) {
		pr_err("ERROR: no free irqs available below %i maximum\n", domain->revmap_direct_max_irq);
		irq_free_desc(static_cast<unsigned int>(virq));
		return 0;
	}
	pr_debug("create_direct obtained virq %d\n", virq);
	if (irq_domain_associate(domain, static_cast<unsigned int>(virq), static_cast<unsigned long>(virq))) {
		irq_free_desc(static_cast<unsigned int>(virq));
		return 0;
	}
	return static_cast<unsigned int>(virq);
}
EXPORT_SYMBOL_GPL(irq_create_direct_mapping);

unsigned int irq_create_mapping(struct irq_domain *domain, unsigned long hwirq)
{
	if (!domain)
		domain = irq_default_domain;
	if (!domain) {
		WARN(1, "%s(, %lx) called with NULL domain\n", "irq_create_mapping", hwirq);
		return 0;
	}
	unsigned int virq = irq_find_mapping(domain, hwirq);
	if (virq)
		return virq;

	unsigned int hint = static_cast<unsigned int>(hwirq % static_cast<unsigned long>(nr_irqs));
	if (hint == 0)
		hint++;
	int v = irq_alloc_desc_from(hint, 0);
	if (v <= 0)
		v = irq_alloc_desc_from(1, 0);
	if (v <= 0)
		return 0;
	if (irq_domain_associate(domain, static_cast<unsigned int>(v), hwirq)) {
		irq_free_desc(static_cast<unsigned int>(v));
		return 0;
	}
	return static_cast<unsigned int>(v);
}
EXPORT_SYMBOL_GPL(irq_create_mapping);

int irq_create_strict_mappings(struct irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base,
			       int count)
{
	if (count <= 0)
		return -EINVAL;
	int ret = irq_alloc_descs(static_cast<int>(irq_base), irq_base, static_cast<unsigned int>(count), 0);
	if (ret < 0)
		return ret;
	irq_domain_associate_many(domain, irq_base, hwirq_base, count);
	return 0;
}
EXPORT_SYMBOL_GPL(irq_create_strict_mappings);

unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data)
{
	struct irq_domain *domain = irq_data->np ? irq_find_host(irq_data->np) : irq_default_domain;
	if (!domain) {
		pr_warn("no irq domain found for %s !\n", "<no-node>");
		return 0;
	}
	if (irq_data->args_count < 0 || irq_data->args_count > MAX_PHANDLE_ARGS)
		return 0;
	unsigned long hwirq;
	unsigned int type = IRQ_TYPE_NONE;
	if (!domain->ops->xlate) {
		if (irq_data->args_count < 1)
			return 0;
		hwirq = irq_data->args[0];
	} else if (domain->ops->xlate(domain, irq_data->np, irq_data->args,
				      static_cast<unsigned int>(irq_data->args_count), &hwirq, &type)) {
		return 0;
	}
	unsigned int virq = irq_create_mapping(domain, hwirq);
	if (!virq)
		return virq;
	if (type != IRQ_TYPE_NONE && type != irq_get_trigger_type(virq))
		irq_set_irq_type(virq, type);
	return virq;
}
EXPORT_SYMBOL_GPL(irq_create_of_mapping);

void irq_dispose_mapping(unsigned int virq)
{
	struct irq_data *irq_data = irq_get_irq_data(virq);
	if (!virq || !irq_data)
		return;
	struct irq_domain *domain = irq_data->domain;
	if (WARN_ON(!domain))
		return;
	unsigned long hwirq = irq_data->hwirq;
	if (WARN(irq_find_mapping(domain, hwirq) != virq, "virq%i doesn't exist; cannot disassociate\n", virq))
		return;

	irq_set_status_flags(virq, IRQ_NOREQUEST);
	irq_set_chip_and_handler(virq, nullptr, nullptr);
	synchronize_irq(virq);
	if (domain->ops->unmap)
		domain->ops->unmap(domain, virq);
	smp_mb();
	irq_data->domain = nullptr;
	irq_data->hwirq = 0;
	if (hwirq < domain->revmap_size) {
		domain->linear_revmap[hwirq] = 0;
	} else {
		MutexGuard guard(revmap_trees_mutex);
		radix_tree_delete(&domain->revmap_tree, hwirq);
	}
	irq_free_desc(virq);
}
EXPORT_SYMBOL_GPL(irq_dispose_mapping);

int irq_domain_xlate_onecell(struct irq_domain *, struct device_node *, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(intsize < 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = IRQ_TYPE_NONE;
	return 0;
}
EXPORT_SYMBOL_GPL(irq_domain_xlate_onecell);

int irq_domain_xlate_twocell(struct irq_domain *, struct device_node *, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(intsize < 2))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = intspec[1] & IRQ_TYPE_SENSE_MASK;
	return 0;
}
EXPORT_SYMBOL_GPL(irq_domain_xlate_twocell);

int irq_domain_xlate_onetwocell(struct irq_domain *, struct device_node *, const u32 *intspec,
				unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(intsize < 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = intsize > 1 ? (intspec[1] & IRQ_TYPE_SENSE_MASK) : IRQ_TYPE_NONE;
	return 0;
}
EXPORT_SYMBOL_GPL(irq_domain_xlate_onetwocell);

} // extern "C"
