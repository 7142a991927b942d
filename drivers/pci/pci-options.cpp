// The "pci=" boot option and the "resource_alignment" device list.
//
// Each comma-separated keyword goes to the platform first; what it does
// not take is one of the core's. The alignment list names devices whose
// memory BARs are released and placed again with a larger alignment; it
// can be given at boot or written to the bus type's "resource_alignment"
// file, and is read as each device is added.
#include <varno/device.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/pci.h>
#include <varno/pci_setup_rules.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>

using namespace pci_setup_rules;

extern "C" {
constinit unsigned long pci_cardbus_io_size = 256;
constinit unsigned long pci_cardbus_mem_size = 0x4000000;
constinit unsigned long pci_hotplug_io_size = 256;
constinit unsigned long pci_hotplug_mem_size = 0x200000;
constinit int pci_realloc_enable = REALLOC_UNDEFINED;
constinit int pci_domains_supported = 1;
}

namespace {

constexpr size_t RESOURCE_ALIGNMENT_PARAM_SIZE = 2048;
// resource_alignment_lock guards resource_alignment_param; taken with
// interrupts saved, never around anything that sleeps.
constinit DEFINE_SPINLOCK(resource_alignment_lock);
constinit char resource_alignment_param[RESOURCE_ALIGNMENT_PARAM_SIZE];

unsigned long size_value(const char *text) { return static_cast<unsigned long>(memparse(text, nullptr)); }

void set_bus_config(enum pcie_bus_config_types config)
{
	pcie_bus_config = config;
}

void pci_core_keyword(char *piece)
{
	const CoreMatch m = core_keyword(piece);
	switch (m.keyword) {
	case CoreKeyword::nomsi:
		pci_no_msi();
		break;
	case CoreKeyword::noaer:
		pci_no_aer();
		break;
	case CoreKeyword::realloc:
		pci_realloc_get_opt(m.value);
		break;
	case CoreKeyword::nodomains:
		pci_domains_supported = 0;
		break;
	case CoreKeyword::noari:
		pcie_ari_disabled = true;
		break;
	case CoreKeyword::cbiosize:
		pci_cardbus_io_size = size_value(m.value);
		break;
	case CoreKeyword::cbmemsize:
		pci_cardbus_mem_size = size_value(m.value);
		break;
	case CoreKeyword::resource_alignment:
		pci_set_resource_alignment_param(m.value, strlen(m.value));
		break;
	case CoreKeyword::ecrc:
		// No ECRC policy is built; the keyword is accepted.
		break;
	case CoreKeyword::hpiosize:
		pci_hotplug_io_size = size_value(m.value);
		break;
	case CoreKeyword::hpmemsize:
		pci_hotplug_mem_size = size_value(m.value);
		break;
	case CoreKeyword::bus_tune_off:
		set_bus_config(PCIE_BUS_TUNE_OFF);
		break;
	case CoreKeyword::bus_safe:
		set_bus_config(PCIE_BUS_SAFE);
		break;
	case CoreKeyword::bus_perf:
		set_bus_config(PCIE_BUS_PERFORMANCE);
		break;
	case CoreKeyword::bus_peer2peer:
		set_bus_config(PCIE_BUS_PEER2PEER);
		break;
	case CoreKeyword::scan_all:
		pci_flags |= PCI_SCAN_ALL_PCIE_DEVS;
		break;
	case CoreKeyword::unknown:
		printk(KERN_ERR "PCI: Unknown option `%s'\n", piece);
		break;
	}
}

int __init pci_setup(char *str)
{
	while (str) {
		char *k = strchr(str, ',');
		if (k)
			*k++ = 0;
		if (*str) {
			char *rest = pcibios_setup(str);
			if (rest && *rest)
				pci_core_keyword(rest);
		}
		str = k;
	}
	return 0;
}
early_param("pci", pci_setup);

bool pci_is_host_bridge_header(const struct pci_dev *dev)
{
	return dev->hdr_type == PCI_HEADER_TYPE_NORMAL && dev->class_ >> 8 == PCI_CLASS_BRIDGE_HOST;
}

ssize_t resource_alignment_show(struct bus_type *, char *buf)
{
	SpinLockIrqSaveGuard guard(resource_alignment_lock);
	return snprintf(buf, PAGE_SIZE, "%s", resource_alignment_param);
}

ssize_t resource_alignment_store(struct bus_type *, const char *buf, size_t count)
{
	return pci_set_resource_alignment_param(buf, count);
}

constinit const struct bus_attribute bus_attr_resource_alignment = {
	{"resource_alignment", 0644}, resource_alignment_show, resource_alignment_store};

int __init pci_resource_alignment_sysfs_init(void)
{
	return bus_create_file(&pci_bus_type, &bus_attr_resource_alignment);
}
late_initcall(pci_resource_alignment_sysfs_init);

} // namespace

extern "C" {

ssize_t pci_set_resource_alignment_param(const char *buf, size_t count)
{
	if (count > RESOURCE_ALIGNMENT_PARAM_SIZE - 1)
		count = RESOURCE_ALIGNMENT_PARAM_SIZE - 1;
	SpinLockIrqSaveGuard guard(resource_alignment_lock);
	memcpy(resource_alignment_param, buf, count);
	resource_alignment_param[count] = '\0';
	return static_cast<ssize_t>(count);
}

void pci_reassigndev_resource_alignment(struct pci_dev *dev)
{
	AlignmentLookup found{};
	{
		SpinLockIrqSaveGuard guard(resource_alignment_lock);
		found = alignment_for(resource_alignment_param, static_cast<unsigned int>(pci_domain_nr(dev->bus)),
				      dev->bus->number, PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));
		if (found.parse_error)
			printk(KERN_ERR "PCI: Can't parse resource_alignment parameter: %s\n",
			       resource_alignment_param + found.error_at);
	}
	if (!found.found)
		return;
	const resource_size_t align = found.align;
	if (pci_is_host_bridge_header(dev)) {
		dev_warn(&dev->dev, "Can't reassign resources to host bridge.\n");
		return;
	}
	dev_info(&dev->dev, "Disabling memory decoding and releasing memory resources.\n");
	u16 command = 0;
	pci_read_config_word(dev, PCI_COMMAND, &command);
	command = static_cast<u16>(command & ~PCI_COMMAND_MEMORY);
	pci_write_config_word(dev, PCI_COMMAND, command);
	for (int i = 0; i < PCI_BRIDGE_RESOURCES; i++) {
		struct resource *r = &dev->resource[i];
		if (!(r->flags & RESF_MEM))
			continue;
		resource_size_t size = resource_size(r);
		if (size < align) {
			size = align;
			dev_info(&dev->dev, "Rounding up size of resource #%d to %#llx.\n", i,
				 static_cast<unsigned long long>(size));
		}
		r->flags |= RESF_UNSET;
		r->end = size - 1;
		r->start = 0;
	}
	// A bridge's windows are sized and placed again around what moved.
	if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE && dev->class_ >> 8 == PCI_CLASS_BRIDGE_PCI) {
		for (int i = PCI_BRIDGE_RESOURCES; i < PCI_NUM_RESOURCES; i++) {
			struct resource *r = &dev->resource[i];
			if (!(r->flags & RESF_MEM))
				continue;
			r->flags |= RESF_UNSET;
			r->end = resource_size(r) - 1;
			r->start = 0;
		}
		pci_disable_bridge_window(dev);
	}
}

} // extern "C"
