// ACPI devices that no scan handler claims become platform devices with
// their "_CRS" resources, so that ordinary platform drivers can bind them.
#include <acpi/acpi_bus.h>
#include <varno/acpi.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/mutex.h>
#include <varno/platform_device.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

// Devices the platform set-up drives itself: the interrupt controller,
// the timer and the DMA controller.
constexpr const char *forbidden_id_list[] = {"PNP0000", "PNP0100", "PNP0200"};

bool acpi_has_forbidden_id(struct acpi_device *adev)
{
	struct acpi_hardware_id *hwid;
	list_for_each_entry(hwid, &adev->pnp.ids, list)
		for (const char *id : forbidden_id_list)
			if (!strcmp(hwid->id, id))
				return true;
	return false;
}

// The first physical device of adev, or null.
struct device *acpi_first_physical_node(struct acpi_device *adev)
{
	MutexGuard guard(adev->physical_node_lock);
	if (list_empty(&adev->physical_node_list))
		return nullptr;
	return list_first_entry(&adev->physical_node_list, struct acpi_device_physical_node, node)->dev;
}

} // namespace

extern "C" struct platform_device *acpi_create_platform_device(struct acpi_device *adev)
{
	// One that already has a physical device is taken care of.
	if (adev->physical_node_count)
		return nullptr;
	if (acpi_has_forbidden_id(adev))
		return static_cast<struct platform_device *>(ERR_PTR(-EINVAL));

	struct list_head resource_list;
	INIT_LIST_HEAD(&resource_list);
	const int count = acpi_dev_get_resources(adev, &resource_list, nullptr, nullptr);
	if (count < 0)
		return nullptr;
	struct resource *resources = nullptr;
	if (count > 0) {
		resources = static_cast<struct resource *>(kcalloc(static_cast<size_t>(count), sizeof(struct resource),
								   GFP_KERNEL));
		if (!resources) {
			dev_err(&adev->dev, "No memory for resources\n");
			acpi_dev_free_resource_list(&resource_list);
			return static_cast<struct platform_device *>(ERR_PTR(-ENOMEM));
		}
		int i = 0;
		struct resource_list_entry *rentry;
		list_for_each_entry(rentry, &resource_list, node) resources[i++] = rentry->res;
	}
	acpi_dev_free_resource_list(&resource_list);

	struct platform_device_info pdevinfo = {};
	pdevinfo.parent = adev->parent ? acpi_first_physical_node(adev->parent) : nullptr;
	pdevinfo.name = dev_name(&adev->dev);
	pdevinfo.id = -1;
	pdevinfo.res = resources;
	pdevinfo.num_res = static_cast<unsigned int>(count);
	pdevinfo.acpi_node = adev;
	struct platform_device *pdev = platform_device_register_full(&pdevinfo);
	if (IS_ERR(pdev))
		dev_err(&adev->dev, "platform device creation failed: %ld\n", PTR_ERR(pdev));
	else
		dev_dbg(&adev->dev, "created platform device %s\n", dev_name(&pdev->dev));
	kfree(resources);
	return pdev;
}
EXPORT_SYMBOL_GPL(acpi_create_platform_device);
