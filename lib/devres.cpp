// Managed I/O mappings: each mapping is recorded on its device and undone
// when the driver detaches (records released newest first by the device
// model). The PCI forms keep one table of six BAR cookies per device.
#include <varno/scope_exit.h>
#include <varno/bug.h>
#include <varno/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/iomap.h>
#include <varno/ioport.h>
#include <varno/printk.h>
#include <varno/sprintf.h>

namespace {

void devm_ioremap_release(struct device *, void *res)
{
	iounmap(*static_cast<void __iomem **>(res));
}

int devm_ioremap_match(struct device *, void *res, void *match_data)
{
	return *static_cast<void **>(res) == match_data;
}

void devm_ioport_map_release(struct device *, void *res)
{
	ioport_unmap(*static_cast<void __iomem **>(res));
}

int devm_ioport_map_match(struct device *, void *res, void *match_data)
{
	return *static_cast<void **>(res) == match_data;
}

void dev_error(struct device *dev, const char *text)
{
	if (dev_err_text)
		dev_err_text(dev, text);
	else
		pr_err("%s: %s", dev && dev_name ? dev_name(dev) : "(NULL device *)", text);
}

struct pcim_iomap_devres {
	void __iomem *table[PCIM_IOMAP_MAX];
};

void pcim_iomap_release(struct device *, void *res)
{
	auto *dr = static_cast<pcim_iomap_devres *>(res);
	// The device is gone; its table's cookies are unmapped without it.
	for (auto *cookie : dr->table)
		if (cookie)
			pci_iounmap(nullptr, cookie);
}

struct device *pci_device(struct pci_dev *pdev)
{
	return pci_dev_to_device ? pci_dev_to_device(pdev) : nullptr;
}

bool pci_core_available()
{
	return pci_bar_start && pci_bar_len;
}

void __iomem *ioremap_region(struct device *dev, resource_size_t offset, unsigned long size)
{
	if (!devres_available())
		return nullptr;
	auto **ptr = static_cast<void __iomem **>(devres_alloc(devm_ioremap_release, sizeof(void *), GFP_KERNEL));
	if (!ptr)
		return nullptr;
	void __iomem *addr = ioremap_nocache(offset, size);
	if (!addr) {
		devres_free(ptr);
		return nullptr;
	}
	*ptr = addr;
	devres_add(dev, ptr);
	return addr;
}

} // namespace

extern "C" void __iomem *devm_ioremap(struct device *dev, resource_size_t offset, unsigned long size)
{
	return ioremap_region(dev, offset, size);
}

extern "C" void __iomem *devm_ioremap_nocache(struct device *dev, resource_size_t offset,
					      unsigned long size)
{
	return ioremap_region(dev, offset, size);
}

extern "C" void devm_iounmap(struct device *dev, void __iomem *addr)
{
	if (devres_available())
		WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_ioremap_match, addr));
	iounmap(addr);
}

extern "C" void __iomem *devm_ioremap_resource(struct device *dev, struct resource *res)
{
	BUG_ON(!dev);
	if (!res || resource_type(res) != RESF_MEM) {
		dev_error(dev, "invalid resource\n");
		return ERR_PTR<void>(-EINVAL);
	}
	resource_size_t size = res->end - res->start + 1;
	const char *name = res->name ? res->name : (dev_name ? dev_name(dev) : nullptr);

	// The region is the device's for as long as the mapping: a managed
	// request, given back when the driver detaches.
	if (!__devm_request_region(dev, &iomem_resource, res->start, size, name)) {
		char text[96];
		snprintf(text, sizeof(text), "can't request region for resource %pR\n", res);
		dev_error(dev, text);
		return ERR_PTR<void>(-EBUSY);
	}
	void __iomem *dest_ptr = ioremap_region(dev, res->start, static_cast<unsigned long>(size));
	if (!dest_ptr) {
		char text[96];
		snprintf(text, sizeof(text), "ioremap failed for resource %pR\n", res);
		dev_error(dev, text);
		__devm_release_region(dev, &iomem_resource, res->start, size);
		return ERR_PTR<void>(-ENOMEM);
	}
	return dest_ptr;
}

extern "C" void __iomem *devm_request_and_ioremap(struct device *dev, struct resource *res)
{
	void __iomem *dest_ptr = devm_ioremap_resource(dev, res);
	return IS_ERR(dest_ptr) ? nullptr : dest_ptr;
}

extern "C" void __iomem *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr)
{
	if (!devres_available())
		return nullptr;
	auto **ptr = static_cast<void __iomem **>(devres_alloc(devm_ioport_map_release, sizeof(void *), GFP_KERNEL));
	if (!ptr)
		return nullptr;
	void __iomem *addr = ioport_map(port, nr);
	if (!addr) {
		devres_free(ptr);
		return nullptr;
	}
	*ptr = addr;
	devres_add(dev, ptr);
	return addr;
}

extern "C" void devm_ioport_unmap(struct device *dev, void __iomem *addr)
{
	ioport_unmap(addr);
	if (devres_available())
		WARN_ON(devres_destroy(dev, devm_ioport_map_release, devm_ioport_map_match, addr));
}

extern "C" void __iomem *const *pcim_iomap_table(struct pci_dev *pdev)
{
	if (!devres_available())
		return nullptr;
	struct device *dev = pci_device(pdev);
	auto *dr = static_cast<pcim_iomap_devres *>(devres_find(dev, pcim_iomap_release, nullptr, nullptr));
	if (dr)
		return dr->table;
	auto *new_dr = static_cast<pcim_iomap_devres *>(
		devres_alloc(pcim_iomap_release, sizeof(pcim_iomap_devres), gfp_t(GFP_KERNEL) | gfp_t(GFP_ZERO)));
	if (!new_dr)
		return nullptr;
	for (auto &cookie : new_dr->table)
		cookie = nullptr;
	devres_add(dev, new_dr);
	return new_dr->table;
}

extern "C" void __iomem *pcim_iomap(struct pci_dev *pdev, int bar, unsigned long maxlen)
{
	BUG_ON(bar < 0 || bar >= PCIM_IOMAP_MAX);
	auto **tbl = const_cast<void __iomem **>(pcim_iomap_table(pdev));
	if (!tbl || tbl[bar]) // duplicate mappings not allowed
		return nullptr;
	tbl[bar] = pci_iomap(pdev, bar, maxlen);
	return tbl[bar];
}

extern "C" void pcim_iounmap(struct pci_dev *pdev, void __iomem *addr)
{
	pci_iounmap(pdev, addr);
	auto **tbl = const_cast<void __iomem **>(pcim_iomap_table(pdev));
	if (!tbl)
		return;
	for (int i = 0; i < PCIM_IOMAP_MAX; i++) {
		if (tbl[i] == addr) {
			tbl[i] = nullptr;
			return;
		}
	}
	WARN_ON(1);
}

extern "C" int pcim_iomap_regions(struct pci_dev *pdev, int mask, const char *name)
{
	if (!pci_core_available())
		return -ENOMEM;
	void __iomem *const *iomap = pcim_iomap_table(pdev);
	if (!iomap)
		return -ENOMEM;

	int i;
	// A failure gives back the regions taken before it, newest first.
	ScopeExit undo_regions([&] {
		while (--i >= 0) {
			if (!(mask & (1 << i)))
				continue;
			if (i < PCIM_IOMAP_MAX)
				pcim_iounmap(pdev, iomap[i]);
			pci_release_region(pdev, i);
		}
	});
	for (i = 0; i < DEVICE_COUNT_RESOURCE; i++) {
		if (!(mask & (1 << i)))
			continue;
		if (!pci_bar_len(pdev, i))
			return -EINVAL;
		int rc = pci_request_region(pdev, i, name);
		if (rc)
			return rc;
		// Only the six standard BARs have a cookie slot.
		if (i >= PCIM_IOMAP_MAX || !pcim_iomap(pdev, i, 0)) {
			pci_release_region(pdev, i);
			return -ENOMEM;
		}
	}
	undo_regions.release();
	return 0;
}

extern "C" int pcim_iomap_regions_request_all(struct pci_dev *pdev, int mask, const char *name)
{
	if (!pci_core_available())
		return -ENOMEM;
	int request_mask = ((1 << PCIM_IOMAP_MAX) - 1) & ~mask;
	int i, rc;
	for (i = 0; i < PCIM_IOMAP_MAX; i++) {
		if (!(request_mask & (1 << i)) || !pci_bar_len(pdev, i))
			continue;
		rc = pci_request_region(pdev, i, name);
		if (rc) {
			while (--i >= 0)
				if ((request_mask & (1 << i)) && pci_bar_len(pdev, i))
					pci_release_region(pdev, i);
			return rc;
		}
	}
	rc = pcim_iomap_regions(pdev, mask, name);
	if (rc) {
		for (i = 0; i < PCIM_IOMAP_MAX; i++)
			if ((request_mask & (1 << i)) && pci_bar_len(pdev, i))
				pci_release_region(pdev, i);
	}
	return rc;
}

extern "C" void pcim_iounmap_regions(struct pci_dev *pdev, int mask)
{
	if (!pci_core_available())
		return;
	void __iomem *const *iomap = pcim_iomap_table(pdev);
	if (!iomap)
		return;
	for (int i = 0; i < DEVICE_COUNT_RESOURCE; i++) {
		if (!(mask & (1 << i)))
			continue;
		if (i < PCIM_IOMAP_MAX)
			pcim_iounmap(pdev, iomap[i]);
		pci_release_region(pdev, i);
	}
}
