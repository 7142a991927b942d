// Processor objects of the namespace ("Processor" statements and
// "ACPI0007" devices): each is attached to its CPU's device so that the
// processor driver can bind, a hot-added one is brought into the CPU
// maps first, and the PIIX4 errata the idle code consults are read.
#include <acpi/acpi_bus.h>
#include <acpi/processor.h>
#include <varno/acpi.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/memory_hotplug.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/topology.h>

DEFINE_PER_CPU(struct acpi_device *, processor_device_array);

extern "C" {
struct acpi_processor_errata errata;
EXPORT_SYMBOL_GPL(errata);

// The architecture's CPU hot-add; without it a processor that has no CPU
// yet is not attached.
__attribute__((weak)) int acpi_map_lsapic(acpi_handle, int, int *) { return -ENODEV; }
__attribute__((weak)) int acpi_unmap_lsapic(int) { return 0; }
}

namespace {

constexpr u32 invalid_id = 0xffffffffu;
constexpr u16 pci_vendor_intel = 0x8086;
constexpr u16 piix4_acpi = 0x7113; // 82371AB ACPI function
constexpr u16 piix4_ide = 0x7111;
constexpr u16 piix4_isa = 0x7110;

void acpi_processor_errata_piix4(struct pci_dev *dev)
{
	// Revisions 0 to 3 have the bus-master and Type-F DMA errata; 0 and
	// 1 also break throttling.
	switch (dev->revision) {
	case 0:
	case 1:
		errata.piix4.throttle = 1;
		[[fallthrough]];
	case 2:
	case 3:
		break;
	default:
		return;
	}
	if (struct pci_dev *ide = pci_get_device(pci_vendor_intel, piix4_ide, nullptr)) {
		errata.piix4.bmisx = static_cast<u32>(pci_resource_start(ide, 4));
		pci_dev_put(ide);
	}
	if (struct pci_dev *isa = pci_get_device(pci_vendor_intel, piix4_isa, nullptr)) {
		u8 value1 = 0, value2 = 0;
		pci_read_config_byte(isa, 0x76, &value1);
		pci_read_config_byte(isa, 0x77, &value2);
		if ((value1 & 0x80) || (value2 & 0x80))
			errata.piix4.fdma = 1;
		pci_dev_put(isa);
	}
}

void acpi_processor_errata(void)
{
	if (struct pci_dev *dev = pci_get_device(pci_vendor_intel, piix4_acpi, nullptr)) {
		acpi_processor_errata_piix4(dev);
		pci_dev_put(dev);
	}
}

// A new logical CPU for a processor whose CPU the system does not know.
int acpi_processor_hotadd_init(struct acpi_processor *pr)
{
	if (pr->apic_id == invalid_id)
		return -ENODEV;
	unsigned long long sta;
	if (ACPI_FAILURE(acpi_evaluate_integer(pr->handle, "_STA", nullptr, &sta)) ||
	    !(sta & ACPI_STA_DEVICE_PRESENT))
		return -ENODEV;
	CpuMapsUpdateGuard maps_guard;
	int cpu;
	int ret = acpi_map_lsapic(pr->handle, static_cast<int>(pr->apic_id), &cpu);
	if (ret)
		return ret;
	ret = arch_register_cpu(cpu);
	if (ret) {
		acpi_unmap_lsapic(cpu);
		return ret;
	}
	pr->id = static_cast<u32>(cpu);
	printk(KERN_INFO "CPU%d has been hot-added\n", cpu);
	pr->flags.need_hotplug_init = 1;
	return 0;
}

bool cpu0_fallback_checked;

// Identifies the processor and finds (or hot-adds) its CPU.
int acpi_processor_get_info(struct acpi_device *device, struct acpi_processor *pr)
{
	if (acpi_gbl_FADT.pm2_control_length)
		pr->flags.bm_control = 1;
	int device_declaration = 0;
	u64 pblk_address = 0;
	u32 pblk_length = 0;
	if (!strcmp(acpi_device_hid(device), "VRNCPU")) {
		union acpi_object object;
		struct acpi_buffer buffer = {sizeof(object), &object};
		const acpi_status status = acpi_evaluate_object(pr->handle, nullptr, nullptr, &buffer);
		if (ACPI_FAILURE(status) || object.type != ACPI_TYPE_PROCESSOR) {
			dev_err(&device->dev, "Failed to evaluate processor object (0x%x)\n", status);
			return -ENODEV;
		}
		pr->acpi_id = object.processor.proc_id;
		pblk_address = object.processor.pblk_address;
		pblk_length = object.processor.pblk_length;
	} else {
		unsigned long long value;
		const acpi_status status = acpi_evaluate_integer(pr->handle, "_UID", nullptr, &value);
		if (ACPI_FAILURE(status)) {
			dev_err(&device->dev, "Failed to evaluate processor _UID (0x%x)\n", status);
			return -ENODEV;
		}
		device_declaration = 1;
		pr->acpi_id = static_cast<u32>(value);
	}
	const int type = device_declaration ? ACPI_BUS_TYPE_DEVICE : ACPI_BUS_TYPE_PROCESSOR;
	const int apic_id = acpi_get_apicid(pr->handle, type, pr->acpi_id);
	pr->apic_id = static_cast<u32>(apic_id);
	if (apic_id < 0)
		acpi_handle_debug(pr->handle, "failed to get CPU APIC ID.\n");
	int cpu_index = acpi_map_cpuid(apic_id, pr->acpi_id);
	// A MADT without local APICs on a uniprocessor: the processor is CPU 0.
	if (!cpu0_fallback_checked) {
		cpu0_fallback_checked = true;
		if (!acpi_lapic && cpu_index == -1 && num_online_cpus() == 1)
			cpu_index = 0;
	}
	pr->id = static_cast<u32>(cpu_index);
	if (cpu_index == -1) {
		if (const int ret = acpi_processor_hotadd_init(pr))
			return ret;
	}
	snprintf(device->pnp.bus_id, sizeof(device->pnp.bus_id), "CPU%X", pr->id);
	if (pblk_address) {
		if (pblk_length != 6) {
			dev_err(&device->dev, "Invalid PBLK length [%d]\n", pblk_length);
		} else {
			pr->throttling.address = static_cast<u32>(pblk_address);
			pr->throttling.duty_offset = acpi_gbl_FADT.duty_offset;
			pr->throttling.duty_width = acpi_gbl_FADT.duty_width;
			pr->pblk = static_cast<u32>(pblk_address);
			// Reserved if it can be; a conflict is left alone.
			request_region(pr->throttling.address, 6, "ACPI CPU throttle");
		}
	}
	return 0;
}

int acpi_processor_add(struct acpi_device *device, const struct acpi_device_id *)
{
	auto *pr = static_cast<struct acpi_processor *>(kzalloc(sizeof(struct acpi_processor), GFP_KERNEL));
	if (!pr)
		return -ENOMEM;
	cpumask_clear(&pr->throttling.shared_cpu_map);
	pr->handle = device->handle;
	pr->apic_id = invalid_id;
	pr->id = invalid_id;
	strlcpy(acpi_device_name(device), "Processor", sizeof(device->pnp.device_name));
	strlcpy(acpi_device_class(device), "processor", sizeof(device->pnp.device_class));
	device->driver_data = pr;
	acpi_processor_errata();
	int result = acpi_processor_get_info(device, pr);
	bool set_per_cpu = false;
	do {
		if (result) {
			// Not present or unusable: not attached.
			result = 0;
			break;
		}
		if (pr->id >= setup_max_cpus && pr->id > 0) {
			result = 0;
			break;
		}
		if (per_cpu(processor_device_array, pr->id) != nullptr &&
		    per_cpu(processor_device_array, pr->id) != device) {
			dev_warn(&device->dev, "BIOS reported wrong ACPI id %d for the processor\n", pr->id);
			result = 0;
			break;
		}
		per_cpu(processor_device_array, pr->id) = device;
		per_cpu(processors, pr->id) = pr;
		set_per_cpu = true;
		struct device *dev = get_cpu_device(pr->id);
		if (!dev) {
			result = -ENODEV;
			break;
		}
		result = acpi_bind_one(dev, device);
		if (result)
			break;
		pr->dev = dev;
		if (device_attach(dev) >= 0)
			return 1;
		dev_err(dev, "Processor driver could not be attached\n");
		acpi_unbind_one(dev);
	} while (false);
	if (set_per_cpu) {
		per_cpu(processors, pr->id) = nullptr;
		per_cpu(processor_device_array, pr->id) = nullptr;
	}
	device->driver_data = nullptr;
	kfree(pr);
	return result;
}

void acpi_processor_remove(struct acpi_device *device)
{
	auto *pr = static_cast<struct acpi_processor *>(acpi_driver_data(device));
	if (!pr)
		return;
	if (pr->id < static_cast<u32>(nr_cpu_ids)) {
		// The CPU is already offline.
		if (pr->dev) {
			device_release_driver(pr->dev);
			acpi_unbind_one(pr->dev);
		}
		per_cpu(processors, pr->id) = nullptr;
		per_cpu(processor_device_array, pr->id) = nullptr;
		{
			CpuMapsUpdateGuard maps_guard;
			arch_unregister_cpu(static_cast<int>(pr->id));
			acpi_unmap_lsapic(static_cast<int>(pr->id));
		}
		try_offline_node(cpu_to_node(static_cast<int>(pr->id)));
	}
	device->driver_data = nullptr;
	kfree(pr);
}

constinit const struct acpi_device_id processor_device_ids[] = {
	{"VRNCPU", 0},
	{"ACPI0007", 0},
	{"", 0},
};

constinit struct acpi_scan_handler processor_handler = {
	.ids = processor_device_ids,
	.attach = acpi_processor_add,
	.detach = acpi_processor_remove,
	.hotplug = {.enabled = true},
};

} // namespace

extern "C" void __init acpi_processor_init(void)
{
	acpi_scan_add_handler_with_hotplug(&processor_handler, "processor");
}
