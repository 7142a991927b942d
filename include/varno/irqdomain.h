// Interrupt domains: translation between a controller's own line numbers
// (hardware numbers) and the system's interrupt numbers.
#pragma once

#include <varno/list.h>
#include <varno/radix-tree.h>
#include <varno/types.h>

struct device_node;
struct irq_domain;
struct irq_domain_chip_generic;

// One interrupt specifier as firmware describes it.
#define MAX_PHANDLE_ARGS 16
struct of_phandle_args {
	struct device_node *np;
	int args_count;
	u32 args[MAX_PHANDLE_ARGS];
};

struct irq_domain_ops {
	int (*match)(struct irq_domain *d, struct device_node *node);
	// 0 or an error; -EPERM means the line is protected and is silently
	// left unmapped.
	int (*map)(struct irq_domain *d, unsigned int virq, unsigned long hw);
	void (*unmap)(struct irq_domain *d, unsigned int virq);
	int (*xlate)(struct irq_domain *d, struct device_node *node, const u32 *intspec,
		     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
};

struct irq_domain {
	// In irq_domain_list; guarded by irq_domain_mutex.
	struct list_head link;
	const char *name;
	const struct irq_domain_ops *ops;
	void *host_data;
	struct device_node *of_node;
	struct irq_domain_chip_generic *gc;
	unsigned long hwirq_max;
	unsigned int revmap_direct_max_irq;
	unsigned int revmap_size;
	// Hardware numbers at or above revmap_size -> irq_data; changed under
	// revmap_trees_mutex, read under RCU.
	struct radix_tree_root revmap_tree;
	// Hardware number -> interrupt number, 0 for none.
	unsigned int linear_revmap[];
};

extern "C" {
struct irq_domain *__irq_domain_add(struct device_node *of_node, int size, unsigned long hwirq_max,
				    int direct_max, const struct irq_domain_ops *ops, void *host_data);
struct irq_domain *irq_domain_add_simple(struct device_node *of_node, unsigned int size,
					 unsigned int first_irq, const struct irq_domain_ops *ops,
					 void *host_data);
struct irq_domain *irq_domain_add_legacy(struct device_node *of_node, unsigned int size,
					 unsigned int first_irq, unsigned long first_hwirq,
					 const struct irq_domain_ops *ops, void *host_data);
void irq_domain_remove(struct irq_domain *host);
void irq_set_default_host(struct irq_domain *host);
struct irq_domain *irq_find_host(struct device_node *node);

int irq_domain_associate(struct irq_domain *domain, unsigned int irq, unsigned long hwirq);
void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base,
			       unsigned long hwirq_base, int count);

unsigned int irq_create_mapping(struct irq_domain *host, unsigned long hwirq);
int irq_create_strict_mappings(struct irq_domain *domain, unsigned int irq_base,
			       unsigned long hwirq_base, int count);
unsigned int irq_create_direct_mapping(struct irq_domain *host);
unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data);
void irq_dispose_mapping(unsigned int virq);
unsigned int irq_find_mapping(struct irq_domain *host, unsigned long hwirq);

int irq_domain_xlate_onecell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_twocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_onetwocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
				unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
}

static inline struct irq_domain *irq_domain_add_linear(struct device_node *of_node, unsigned int size,
						       const struct irq_domain_ops *ops, void *host_data)
{
	return __irq_domain_add(of_node, static_cast<int>(size), size, 0, ops, host_data);
}
static inline struct irq_domain *irq_domain_add_tree(struct device_node *of_node,
						     const struct irq_domain_ops *ops, void *host_data)
{
	return __irq_domain_add(of_node, 0, ~0UL, 0, ops, host_data);
}
