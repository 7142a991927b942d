// Per-id repairs of PnP devices, applied as each device is added: option
// lists that firmware or card ROMs describe too narrowly, and system-board
// ranges that overlap PCI BARs.
#include <asm/amd_nb.h>
#include <varno/errno.h>
#include <varno/pci.h>
#include <varno/pnp.h>
#include <varno/printk.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

// A copy of option inserted after it.
struct pnp_option *insert_copy_after(struct pnp_option *option)
{
	auto *copy = static_cast<struct pnp_option *>(kmalloc(sizeof(struct pnp_option), GFP_KERNEL));
	if (!copy)
		return nullptr;
	*copy = *option;
	list_add(&copy->list, &option->list);
	return copy;
}

// The two further port windows of the wave-table synthesiser.
constexpr resource_size_t awe32_shifts[] = {0x400, 0x800};

void quirk_awe32_resources(struct pnp_dev *dev)
{
	unsigned int set = ~0u;
	struct pnp_option *option;
	list_for_each_entry(option, &dev->options, list) {
		if (!pnp_rules::option_is_dependent(option->flags) || pnp_rules::option_set(option->flags) == set)
			continue;
		set = pnp_rules::option_set(option->flags);
		if (option->type != RESF_IO)
			continue;
		struct pnp_option *last = option;
		for (resource_size_t shift : awe32_shifts) {
			struct pnp_option *copy = insert_copy_after(last);
			if (!copy) {
				dev_err(&dev->dev, "couldn't add ioport region to option set %d\n", set);
				return;
			}
			copy->u.port.min = option->u.port.min + shift;
			copy->u.port.max = option->u.port.max + shift;
			dev_info(&dev->dev, "added ioport region %#llx-%#llx to set %d\n",
				 static_cast<unsigned long long>(copy->u.port.min),
				 static_cast<unsigned long long>(copy->u.port.max), set);
			last = copy;
		}
		option = last;
	}
}

constexpr unsigned cmi8330_irqs[] = {5, 7, 10};

void quirk_cmi8330_resources(struct pnp_dev *dev)
{
	struct pnp_option *option;
	list_for_each_entry(option, &dev->options, list) {
		if (!pnp_rules::option_is_dependent(option->flags))
			continue;
		const unsigned int set = pnp_rules::option_set(option->flags);
		if (option->type == RESF_IRQ) {
			option->u.irq.map = pnp_irq_mask_t{};
			for (unsigned irq : cmi8330_irqs)
				pnp_irq_mask_set(option->u.irq.map, irq);
			dev_info(&dev->dev, "set possible IRQs in option set %d to 5, 7, 10\n", set);
		} else if (option->type == RESF_DMA) {
			struct pnp_dma *dma = &option->u.dma;
			if ((dma->flags & PNP_DMA_TYPE_MASK) == 0 && dma->map != 0x0A) {
				dev_info(&dev->dev,
					 "changing possible DMA channel mask in option set %d from %#02x to 0x0A (1, 3)\n",
					 set, dma->map);
				dma->map = 0x0A;
			}
		}
	}
}

void quirk_sb16audio_resources(struct pnp_dev *dev)
{
	unsigned int set = ~0u, port = 0;
	struct pnp_option *option;
	list_for_each_entry(option, &dev->options, list) {
		if (!pnp_rules::option_is_dependent(option->flags))
			continue;
		if (pnp_rules::option_set(option->flags) != set) {
			set = pnp_rules::option_set(option->flags);
			port = 0;
		}
		if (option->type != RESF_IO || ++port != 3)
			continue;
		struct pnp_port *p = &option->u.port;
		if (p->min != p->max)
			continue;
		p->max += 0x70;
		dev_info(&dev->dev, "increased option port range from %#llx-%#llx to %#llx-%#llx\n",
			 static_cast<unsigned long long>(p->min), static_cast<unsigned long long>(p->min),
			 static_cast<unsigned long long>(p->min), static_cast<unsigned long long>(p->max));
	}
}

void quirk_ad1815_mpu_resources(struct pnp_dev *dev)
{
	struct pnp_option *irq = nullptr;
	unsigned int count = 0;
	struct pnp_option *option;
	list_for_each_entry(option, &dev->options, list) {
		if (pnp_rules::option_is_dependent(option->flags) || option->type != RESF_IRQ)
			continue;
		irq = option;
		count++;
	}
	if (count != 1)
		return;
	irq->u.irq.flags |= PNP_IRQ_OPTIONAL;
	dev_info(&dev->dev, "made independent IRQ optional\n");
}

void quirk_add_irq_optional_dependent_sets(struct pnp_dev *dev)
{
	const unsigned int num_sets = dev->num_dependent_sets;
	if (!num_sets) {
		dev_err(&dev->dev, "no dependent option sets\n");
		return;
	}
	for (unsigned int set = 0; set < num_sets; set++) {
		const unsigned int new_set = dev->num_dependent_sets;
		const unsigned int flags = pnp_rules::dependent_option_flags(new_set, pnp_rules::PRIORITY_FUNCTIONAL);
		// The copies go to the end of the list, past the walk's stop.
		struct list_head *end = dev->options.prev;
		struct pnp_option *option;
		list_for_each_entry(option, &dev->options, list) {
			if (pnp_rules::option_is_dependent(option->flags) && pnp_rules::option_set(option->flags) == set) {
				auto *copy = static_cast<struct pnp_option *>(kmalloc(sizeof(struct pnp_option), GFP_KERNEL));
				if (!copy) {
					dev_err(&dev->dev, "couldn't clone dependent set %d\n", set);
					return;
				}
				*copy = *option;
				copy->flags = flags;
				if (copy->type == RESF_IRQ)
					copy->u.irq.flags |= PNP_IRQ_OPTIONAL;
				list_add_tail(&copy->list, &dev->options);
			}
			if (&option->list == end)
				break;
		}
		dev->num_dependent_sets++;
		dev_info(&dev->dev, "added dependent option set %d (same as set %d except IRQ optional)\n", new_set, set);
	}
}

void quirk_system_pci_resources(struct pnp_dev *dev)
{
	struct pci_dev *pdev = nullptr;
	while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev))) {
		for (unsigned int i = 0; i < DEVICE_COUNT_RESOURCE; i++) {
			struct resource *bar = &pdev->resource[i];
			if (!(bar->flags & (RESF_IO | RESF_MEM)) || bar->end < bar->start || (bar->start == 0 && bar->end == 0))
				continue;
			const unsigned long kind = bar->flags & (RESF_IO | RESF_MEM);
			struct resource *res;
			for (unsigned int j = 0; (res = pnp_get_resource(dev, kind, j)); j++) {
				if (res->flags & RESF_DISABLED)
					continue;
				if (res->end < res->start)
					continue;
				// A range that encloses the BAR is the usual
				// firmware habit and stays.
				if (res->start <= bar->start && res->end >= bar->end)
					continue;
				if (!pnp_rules::ranged_conflict(res->start, res->end, bar->start, bar->end))
					continue;
				dev_warn(&dev->dev, "disabling %pR because it overlaps %s BAR %d %pR\n", res,
					 dev_name(&pdev->dev), i, bar);
				res->flags |= RESF_DISABLED;
			}
		}
	}
}

// The first memory resource of dev that overlaps [start, end], or null.
struct resource *first_overlapping_mem(struct pnp_dev *dev, resource_size_t start, resource_size_t end)
{
	struct resource *res;
	for (unsigned int i = 0; (res = pnp_get_resource(dev, RESF_MEM, i)); i++)
		if (pnp_rules::ranged_conflict(res->start, res->end, start, end))
			return res;
	return nullptr;
}

// Firmware that reserves only part of the AMD northbridge's MMCONFIG
// window would let PCI resources be placed in the rest.
void quirk_amd_mmconfig_area(struct pnp_dev *dev)
{
	struct resource range = {};
	if (!amd_get_mmconfig_range(&range))
		return;
	struct resource *res = first_overlapping_mem(dev, range.start, range.end);
	if (!res || (res->start == range.start && res->end == range.end))
		return;
	dev_info(&dev->dev, "[Firmware Bug]: %pR covers only part of AMD MMCONFIG area %pR; adding more reservations\n",
		 res, &range);
	const pnp_rules::UncoveredParts parts = pnp_rules::uncovered_parts(range.start, range.end, res->start, res->end);
	if (parts.has_below())
		pnp_add_mem_resource(dev, parts.below_start, parts.below_end, 0);
	if (parts.has_above())
		pnp_add_mem_resource(dev, parts.above_start, parts.above_end, 0);
}

// The 32 KiB window of the Intel memory controller hub's registers.
constexpr u64 MCH_WINDOW = 32 * 1024;

void quirk_intel_mch(struct pnp_dev *dev)
{
	struct pci_dev *host = pci_get_device(0x8086, 0x0154, nullptr);
	if (!host)
		host = pci_get_device(0x8086, 0x0c00, nullptr);
	if (!host)
		return;
	ScopeExit put([host] { pci_dev_put(host); });
	u32 addr_lo = 0, addr_hi = 0;
	pci_read_config_dword(host, 0x48, &addr_lo);
	pci_read_config_dword(host, 0x4c, &addr_hi);
	// The root bus's addresses are the processor's on this platform: no
	// bridge translation applies to the hub's own window.
	struct resource mch = {};
	mch.start = (static_cast<u64>(addr_hi) << 32) | (addr_lo & ~static_cast<u32>(MCH_WINDOW - 1));
	mch.end = mch.start + MCH_WINDOW - 1;
	mch.flags = RESF_MEM;
	struct resource *res = first_overlapping_mem(dev, mch.start, mch.end);
	if (!res || (res->start == mch.start && res->end == mch.end))
		return;
	struct resource before = *res;
	res->start = mch.start;
	res->end = mch.end;
	dev_info(&dev->dev, "[Firmware Bug]: PNP resource %pR covers only part of %s Intel MCH; extending to %pR\n",
		 &before, dev_name(&host->dev), res);
}

struct pnp_fixup {
	char id[PNP_ID_LEN];
	void (*quirk_function)(struct pnp_dev *dev);
};

constinit const struct pnp_fixup pnp_fixups[] = {
	{"CTL0021", quirk_awe32_resources},
	{"CTL0022", quirk_awe32_resources},
	{"CTL0023", quirk_awe32_resources},
	{"@X@0001", quirk_cmi8330_resources},
	{"CTL0001", quirk_sb16audio_resources},
	{"CTL0031", quirk_sb16audio_resources},
	{"CTL0041", quirk_sb16audio_resources},
	{"CTL0042", quirk_sb16audio_resources},
	{"CTL0043", quirk_sb16audio_resources},
	{"CTL0044", quirk_sb16audio_resources},
	{"CTL0045", quirk_sb16audio_resources},
	{"ADS7151", quirk_ad1815_mpu_resources},
	{"ADS7181", quirk_add_irq_optional_dependent_sets},
	{"AZT0002", quirk_add_irq_optional_dependent_sets},
	{"PNP0c01", quirk_system_pci_resources},
	{"PNP0c02", quirk_system_pci_resources},
	{"PNP0c01", quirk_amd_mmconfig_area},
	{"PNP0c02", quirk_intel_mch},
	{"", nullptr},
};

} // namespace

extern "C" void pnp_fixup_device(struct pnp_dev *dev)
{
	for (const struct pnp_fixup *f = pnp_fixups; f->id[0]; f++) {
		if (!compare_pnp_id(dev->id, f->id))
			continue;
		f->quirk_function(dev);
	}
}
