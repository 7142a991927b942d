// PnP resources and options: a device's current resource list, its
// possible configurations, the conflict checks automatic configuration
// runs against the reserved values, the system's allocators and every
// other PnP device, and the "pnp_reserve_*=" boot options.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/isa_dma.h>
#include <varno/kstrtox.h>
#include <varno/pci.h>
#include <varno/pnp.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

extern "C" {
// Values automatic configuration never assigns; -1 is an empty entry.
int pnp_reserve_irq[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
int pnp_reserve_dma[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
int pnp_reserve_io[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
int pnp_reserve_mem[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
}

namespace {

// Reads comma-separated integers into table from its first entry on,
// stopping after a value not followed by a comma or when it is full.
template <size_t N>
void read_reserve_option(char *str, int (&table)[N])
{
	for (size_t i = 0; i < N; i++)
		if (get_option(&str, &table[i]) != 2)
			break;
}

int __init pnp_setup_reserve_irq(char *str)
{
	read_reserve_option(str, pnp_reserve_irq);
	return 1;
}
int __init pnp_setup_reserve_dma(char *str)
{
	read_reserve_option(str, pnp_reserve_dma);
	return 1;
}
int __init pnp_setup_reserve_io(char *str)
{
	read_reserve_option(str, pnp_reserve_io);
	return 1;
}
int __init pnp_setup_reserve_mem(char *str)
{
	read_reserve_option(str, pnp_reserve_mem);
	return 1;
}

struct pnp_resource *pnp_new_resource(struct pnp_dev *dev)
{
	auto *pnp_res = static_cast<struct pnp_resource *>(kzalloc(sizeof(struct pnp_resource), GFP_KERNEL));
	if (!pnp_res)
		return nullptr;
	list_add_tail(&pnp_res->list, &dev->resources);
	return pnp_res;
}

struct pnp_resource *pnp_add_ranged(struct pnp_dev *dev, resource_size_t start, resource_size_t end,
				    unsigned long flags, const char *what)
{
	struct pnp_resource *pnp_res = pnp_new_resource(dev);
	if (!pnp_res) {
		dev_err(&dev->dev, "can't add resource for %s %#llx-%#llx\n", what, static_cast<unsigned long long>(start),
			static_cast<unsigned long long>(end));
		return nullptr;
	}
	pnp_res->res.start = start;
	pnp_res->res.end = end;
	pnp_res->res.flags = flags;
	dev_dbg(&dev->dev, "%pR\n", &pnp_res->res);
	return pnp_res;
}

struct pnp_option *pnp_build_option(struct pnp_dev *dev, unsigned long type, unsigned int option_flags)
{
	auto *option = static_cast<struct pnp_option *>(kzalloc(sizeof(struct pnp_option), GFP_KERNEL));
	if (!option)
		return nullptr;
	option->flags = option_flags;
	option->type = type;
	list_add_tail(&option->list, &dev->options);
	return option;
}

} // namespace

__setup("pnp_reserve_irq=", pnp_setup_reserve_irq);
__setup("pnp_reserve_dma=", pnp_setup_reserve_dma);
__setup("pnp_reserve_io=", pnp_setup_reserve_io);
__setup("pnp_reserve_mem=", pnp_setup_reserve_mem);

extern "C" unsigned long pnp_resource_type(struct resource *res)
{
	return res->flags & RESF_TYPE_MASK;
}

extern "C" struct resource *pnp_get_resource(struct pnp_dev *dev, unsigned long type, unsigned int num)
{
	if (!dev)
		return nullptr;
	struct pnp_resource *pnp_res;
	list_for_each_entry(pnp_res, &dev->resources, list) {
		if (pnp_resource_type(&pnp_res->res) == type && num-- == 0)
			return &pnp_res->res;
	}
	return nullptr;
}
EXPORT_SYMBOL(pnp_get_resource);

extern "C" struct pnp_resource *pnp_add_resource(struct pnp_dev *dev, struct resource *res)
{
	struct pnp_resource *pnp_res = pnp_new_resource(dev);
	if (!pnp_res) {
		dev_err(&dev->dev, "can't add resource %pR\n", res);
		return nullptr;
	}
	pnp_res->res = *res;
	pnp_res->res.name = dev->name;
	pnp_res->res.parent = pnp_res->res.sibling = pnp_res->res.child = nullptr;
	dev_dbg(&dev->dev, "%pR\n", res);
	return pnp_res;
}

extern "C" struct pnp_resource *pnp_add_irq_resource(struct pnp_dev *dev, int irq, int flags)
{
	struct pnp_resource *pnp_res = pnp_new_resource(dev);
	if (!pnp_res) {
		dev_err(&dev->dev, "can't add resource for IRQ %d\n", irq);
		return nullptr;
	}
	pnp_res->res.flags = static_cast<unsigned long>(static_cast<unsigned int>(flags)) | RESF_IRQ;
	pnp_res->res.start = static_cast<resource_size_t>(irq);
	pnp_res->res.end = static_cast<resource_size_t>(irq);
	dev_dbg(&dev->dev, "%pR\n", &pnp_res->res);
	return pnp_res;
}

extern "C" struct pnp_resource *pnp_add_dma_resource(struct pnp_dev *dev, int dma, int flags)
{
	struct pnp_resource *pnp_res = pnp_new_resource(dev);
	if (!pnp_res) {
		dev_err(&dev->dev, "can't add resource for DMA %d\n", dma);
		return nullptr;
	}
	pnp_res->res.flags = static_cast<unsigned long>(static_cast<unsigned int>(flags)) | RESF_DMA;
	pnp_res->res.start = static_cast<resource_size_t>(dma);
	pnp_res->res.end = static_cast<resource_size_t>(dma);
	dev_dbg(&dev->dev, "%pR\n", &pnp_res->res);
	return pnp_res;
}

extern "C" struct pnp_resource *pnp_add_io_resource(struct pnp_dev *dev, resource_size_t start, resource_size_t end,
						    int flags)
{
	return pnp_add_ranged(dev, start, end, static_cast<unsigned long>(static_cast<unsigned int>(flags)) | RESF_IO,
			      "IO");
}

extern "C" struct pnp_resource *pnp_add_mem_resource(struct pnp_dev *dev, resource_size_t start,
						     resource_size_t end, int flags)
{
	return pnp_add_ranged(dev, start, end, static_cast<unsigned long>(static_cast<unsigned int>(flags)) | RESF_MEM,
			      "MEM");
}

extern "C" struct pnp_resource *pnp_add_bus_resource(struct pnp_dev *dev, resource_size_t start, resource_size_t end)
{
	return pnp_add_ranged(dev, start, end, RESF_BUS, "BUS");
}

extern "C" void pnp_init_resources(struct pnp_dev *dev)
{
	struct pnp_resource *pnp_res, *tmp;
	list_for_each_entry_safe(pnp_res, tmp, &dev->resources, list) {
		list_del(&pnp_res->list);
		kfree(pnp_res);
	}
}

extern "C" int pnp_register_port_resource(struct pnp_dev *dev, unsigned int option_flags, resource_size_t min,
					  resource_size_t max, resource_size_t align, resource_size_t size,
					  unsigned char flags)
{
	struct pnp_option *option = pnp_build_option(dev, RESF_IO, option_flags);
	if (!option)
		return -ENOMEM;
	option->u.port = pnp_port{min, max, align, size, flags};
	return 0;
}

extern "C" int pnp_register_mem_resource(struct pnp_dev *dev, unsigned int option_flags, resource_size_t min,
					 resource_size_t max, resource_size_t align, resource_size_t size,
					 unsigned char flags)
{
	struct pnp_option *option = pnp_build_option(dev, RESF_MEM, option_flags);
	if (!option)
		return -ENOMEM;
	option->u.mem = pnp_mem{min, max, align, size, flags};
	return 0;
}

extern "C" int pnp_register_irq_resource(struct pnp_dev *dev, unsigned int option_flags, const pnp_irq_mask_t *map,
					 unsigned char flags)
{
	struct pnp_option *option = pnp_build_option(dev, RESF_IRQ, option_flags);
	if (!option)
		return -ENOMEM;
	option->u.irq.map = *map;
	option->u.irq.flags = flags;
	// The x86 interrupt router keeps no ISA penalty table yet: nothing
	// is told that IRQs 0-15 of the map may go to an ISA device.
	return 0;
}

extern "C" int pnp_register_dma_resource(struct pnp_dev *dev, unsigned int option_flags, unsigned char map,
					 unsigned char flags)
{
	struct pnp_option *option = pnp_build_option(dev, RESF_DMA, option_flags);
	if (!option)
		return -ENOMEM;
	option->u.dma = pnp_dma{map, flags};
	return 0;
}

extern "C" void pnp_free_options(struct pnp_dev *dev)
{
	struct pnp_option *option, *tmp;
	list_for_each_entry_safe(option, tmp, &dev->options, list) {
		list_del(&option->list);
		kfree(option);
	}
}

extern "C" int pnp_possible_config(struct pnp_dev *dev, int type, resource_size_t start, resource_size_t size)
{
	struct pnp_option *option;
	list_for_each_entry(option, &dev->options, list) {
		if (option->type != static_cast<unsigned long>(type))
			continue;
		switch (option->type) {
		case RESF_IO:
			if (option->u.port.min == start && option->u.port.size == size)
				return 1;
			break;
		case RESF_MEM:
			if (option->u.mem.min == start && option->u.mem.size == size)
				return 1;
			break;
		case RESF_IRQ:
			if (start < 256 && pnp_irq_mask_test(option->u.irq.map, static_cast<unsigned>(start)))
				return 1;
			break;
		case RESF_DMA:
			if (start < 8 && (option->u.dma.map & (1u << start)))
				return 1;
			break;
		}
	}
	return 0;
}
EXPORT_SYMBOL(pnp_possible_config);

namespace {

// The port and memory checks differ only in the tree and the table.
int pnp_check_ranged(struct pnp_dev *dev, struct resource *res, struct resource *tree, const int (&reserved)[16])
{
	if (res->flags & RESF_DISABLED)
		return 1;
	const resource_size_t start = res->start, end = res->end;
	const unsigned long kind = pnp_resource_type(res);
	// An active device may hold the range itself.
	if (!dev->active && __check_region(tree, start, end - start + 1))
		return 0;
	for (unsigned i = 0; i < 8; i++) {
		const int rstart = reserved[i * 2];
		const int rlen = reserved[i * 2 + 1];
		if (rstart < 0 || rlen <= 0)
			continue;
		const u64 rend = static_cast<u64>(rstart) + static_cast<u64>(rlen) - 1;
		if (pnp_rules::ranged_conflict(start, end, static_cast<u64>(rstart), rend))
			return 0;
	}
	struct pnp_resource *pnp_res;
	list_for_each_entry(pnp_res, &dev->resources, list) {
		struct resource *other = &pnp_res->res;
		if (other == res || pnp_resource_type(other) != kind)
			continue;
		if (pnp_rules::ranged_conflict(start, end, other->start, other->end))
			return 0;
	}
	struct pnp_dev *tdev;
	list_for_each_entry(tdev, &pnp_global, global_list) {
		if (tdev == dev)
			continue;
		list_for_each_entry(pnp_res, &tdev->resources, list) {
			struct resource *other = &pnp_res->res;
			if (pnp_resource_type(other) != kind || (other->flags & (RESF_DISABLED | RESF_WINDOW)))
				continue;
			if (pnp_rules::ranged_conflict(start, end, other->start, other->end))
				return 0;
		}
	}
	return 1;
}

irqreturn_t pnp_test_handler(int, void *) { return IRQ_HANDLED; }
// The cookie of the trial request.
int pnp_test_cookie;

// A PCI device on irq, or an IDE controller in legacy mode on 14 or 15.
bool pci_dev_uses_irq(unsigned int irq)
{
	struct pci_dev *pci = nullptr;
	while ((pci = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pci))) {
		bool used = pci->irq == irq;
		if ((pci->class_ >> 8) == 0x0101 && (irq == 14 || irq == 15)) {
			const u8 progif = pci->class_ & 0xff;
			if ((progif & 0x5) != 0x5)
				used = true;
		}
		if (used) {
			pci_dev_put(pci);
			return true;
		}
	}
	return false;
}

// Whether another PnP device's enabled resource of kind has number n.
bool other_device_uses(struct pnp_dev *dev, unsigned long kind, resource_size_t n)
{
	struct pnp_dev *tdev;
	list_for_each_entry(tdev, &pnp_global, global_list) {
		if (tdev == dev)
			continue;
		struct pnp_resource *pnp_res;
		list_for_each_entry(pnp_res, &tdev->resources, list) {
			struct resource *other = &pnp_res->res;
			if (pnp_resource_type(other) == kind && !(other->flags & RESF_DISABLED) && other->start == n)
				return true;
		}
	}
	return false;
}

bool same_device_uses(struct pnp_dev *dev, struct resource *res)
{
	struct pnp_resource *pnp_res;
	list_for_each_entry(pnp_res, &dev->resources, list) {
		struct resource *other = &pnp_res->res;
		if (other != res && pnp_resource_type(other) == pnp_resource_type(res) && other->start == res->start)
			return true;
	}
	return false;
}

} // namespace

extern "C" int pnp_check_port(struct pnp_dev *dev, struct resource *res)
{
	return pnp_check_ranged(dev, res, &ioport_resource, pnp_reserve_io);
}

extern "C" int pnp_check_mem(struct pnp_dev *dev, struct resource *res)
{
	return pnp_check_ranged(dev, res, &iomem_resource, pnp_reserve_mem);
}

extern "C" int pnp_check_irq(struct pnp_dev *dev, struct resource *res)
{
	if (res->flags & RESF_DISABLED)
		return 1;
	const resource_size_t irq = res->start;
	if (irq > 15)
		return 0;
	for (int reserved : pnp_reserve_irq)
		if (reserved >= 0 && static_cast<resource_size_t>(reserved) == irq)
			return 0;
	if (same_device_uses(dev, res))
		return 0;
	if (pci_dev_uses_irq(static_cast<unsigned int>(irq)))
		return 0;
	if (!dev->active) {
		if (request_irq(static_cast<unsigned int>(irq), pnp_test_handler, IRQH_PROBE_SHARED, "pnp",
				&pnp_test_cookie))
			return 0;
		free_irq(static_cast<unsigned int>(irq), &pnp_test_cookie);
	}
	if (other_device_uses(dev, RESF_IRQ, irq))
		return 0;
	return 1;
}

extern "C" int pnp_check_dma(struct pnp_dev *dev, struct resource *res)
{
	if (res->flags & RESF_DISABLED)
		return 1;
	const resource_size_t dma = res->start;
	if (dma == 4 || dma > 7)
		return 0;
	for (int reserved : pnp_reserve_dma)
		if (reserved >= 0 && static_cast<resource_size_t>(reserved) == dma)
			return 0;
	if (same_device_uses(dev, res))
		return 0;
	if (!dev->active) {
		if (request_dma(static_cast<unsigned int>(dma), "pnp"))
			return 0;
		free_dma(static_cast<unsigned int>(dma));
	}
	if (other_device_uses(dev, RESF_DMA, dma))
		return 0;
	return 1;
}

extern "C" int pnp_range_reserved(resource_size_t start, resource_size_t end)
{
	struct pnp_dev *dev;
	list_for_each_entry(dev, &pnp_global, global_list) {
		struct pnp_resource *pnp_res;
		list_for_each_entry(pnp_res, &dev->resources, list)
			if (pnp_rules::ranged_conflict(start, end, pnp_res->res.start, pnp_res->res.end))
				return 1;
	}
	return 0;
}
EXPORT_SYMBOL(pnp_range_reserved);

extern "C" int pnp_is_active(struct pnp_dev *dev)
{
	struct resource *res;
	res = pnp_get_resource(dev, RESF_IO, 0);
	if (res && !(res->start == 0 && res->end - res->start + 1 <= 1))
		return 1;
	res = pnp_get_resource(dev, RESF_MEM, 0);
	if (res && !(res->start == 0 && res->end - res->start + 1 <= 1))
		return 1;
	res = pnp_get_resource(dev, RESF_IRQ, 0);
	if (res && res->start != static_cast<resource_size_t>(-1))
		return 1;
	res = pnp_get_resource(dev, RESF_DMA, 0);
	if (res && res->start != static_cast<resource_size_t>(-1))
		return 1;
	return 0;
}
EXPORT_SYMBOL(pnp_is_active);

extern "C" void pnp_eisa_id_to_string(u32 id, char *str)
{
	pnp_rules::eisa_id_to_string(id, str);
}

extern "C" const char *pnp_resource_type_name(struct resource *res)
{
	return pnp_rules::resource_type_name(res->flags);
}

extern "C" const char *pnp_option_priority_name(struct pnp_option *option)
{
	return pnp_rules::priority_name(option->flags);
}
