// I/O accessors over the iomap cookie: one handle for device registers
// whether they are I/O ports or memory-mapped.
//
// Cookie values from 0x40000 are kernel virtual addresses of memory-mapped
// I/O; values above 0x10000 and below 0x40000 are I/O ports plus 0x10000;
// anything else is a bad access.
#pragma once

#include <varno/types.h>
#include <asm/pgtable_types.h>

// Marks pointers to device registers (reached only through accessors).
#ifndef __iomem
#define __iomem
#endif

struct device;
struct pci_dev;
struct resource;

#define PIO_OFFSET 0x10000UL
#define PIO_MASK 0x0ffffUL
#define PIO_RESERVED 0x40000UL

extern "C" {
unsigned int ioread8(void __iomem *addr);
unsigned int ioread16(void __iomem *addr);
unsigned int ioread16be(void __iomem *addr);
unsigned int ioread32(void __iomem *addr);
unsigned int ioread32be(void __iomem *addr);
void iowrite8(u8 val, void __iomem *addr);
void iowrite16(u16 val, void __iomem *addr);
void iowrite16be(u16 val, void __iomem *addr);
void iowrite32(u32 val, void __iomem *addr);
void iowrite32be(u32 val, void __iomem *addr);
void ioread8_rep(void __iomem *addr, void *dst, unsigned long count);
void ioread16_rep(void __iomem *addr, void *dst, unsigned long count);
void ioread32_rep(void __iomem *addr, void *dst, unsigned long count);
void iowrite8_rep(void __iomem *addr, const void *src, unsigned long count);
void iowrite16_rep(void __iomem *addr, const void *src, unsigned long count);
void iowrite32_rep(void __iomem *addr, const void *src, unsigned long count);

void __iomem *ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void __iomem *addr);
void __iomem *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen);
void pci_iounmap(struct pci_dev *dev, void __iomem *addr);

void __iowrite64_copy(void __iomem *to, const void *from, size_t count);
int check_signature(const volatile void __iomem *io_addr, const unsigned char *signature, int length);
int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, pgprot_t prot);

// Managed mappings, undone when the device's driver detaches.
void __iomem *devm_ioremap(struct device *dev, resource_size_t offset, unsigned long size);
void __iomem *devm_ioremap_nocache(struct device *dev, resource_size_t offset, unsigned long size);
void devm_iounmap(struct device *dev, void __iomem *addr);
void __iomem *devm_ioremap_resource(struct device *dev, struct resource *res);
void __iomem *devm_request_and_ioremap(struct device *dev, struct resource *res);
void __iomem *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr);
void devm_ioport_unmap(struct device *dev, void __iomem *addr);
void __iomem *const *pcim_iomap_table(struct pci_dev *pdev);
void __iomem *pcim_iomap(struct pci_dev *pdev, int bar, unsigned long maxlen);
void pcim_iounmap(struct pci_dev *pdev, void __iomem *addr);
int pcim_iomap_regions(struct pci_dev *pdev, int mask, const char *name);
int pcim_iomap_regions_request_all(struct pci_dev *pdev, int mask, const char *name);
void pcim_iounmap_regions(struct pci_dev *pdev, int mask);

// The architecture's I/O remapping.
void __iomem *ioremap_nocache(resource_size_t offset, unsigned long size);
void iounmap(volatile void __iomem *addr);
// What the accessors need of their neighbours, absent until those exist:
// the device model's names and error messages; the PCI core's BARs and
// regions (a BAR's flags carry the resource type bits RESF_IO or RESF_MEM;
// the region requests are the PCI core's and always present).
void dev_err_text(const struct device *dev, const char *text) __attribute__((weak));
const char *dev_name(const struct device *dev) __attribute__((weak));
struct device *pci_dev_to_device(struct pci_dev *pdev) __attribute__((weak));
resource_size_t pci_bar_start(struct pci_dev *pdev, int bar) __attribute__((weak));
resource_size_t pci_bar_len(struct pci_dev *pdev, int bar) __attribute__((weak));
unsigned long pci_bar_flags(struct pci_dev *pdev, int bar) __attribute__((weak));
int pci_request_region(struct pci_dev *pdev, int bar, const char *name);
void pci_release_region(struct pci_dev *pdev, int bar);
}

// Standard BARs, and resource numbers the managed PCI functions walk.
#define PCIM_IOMAP_MAX 6
#define DEVICE_COUNT_RESOURCE 17
