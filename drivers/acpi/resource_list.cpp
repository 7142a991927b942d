// A device's current resources as a list of kernel resources, built from
// its "_CRS" template, with a caller's callback that sees every descriptor
// first and may keep it off the list.
#include <acpi/acpi_bus.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

struct res_proc_context {
	struct list_head *list;
	int (*preproc)(struct acpi_resource *, void *);
	void *preproc_data;
	int count;
	int error;
};

bool add_entry(const struct resource &r, struct res_proc_context *c)
{
	auto *rentry = static_cast<struct resource_list_entry *>(kzalloc(sizeof(struct resource_list_entry), GFP_KERNEL));
	if (!rentry) {
		c->error = -ENOMEM;
		return false;
	}
	rentry->res = r;
	list_add_tail(&rentry->node, c->list);
	c->count++;
	return true;
}

u32 acpi_dev_process_resource(struct acpi_resource *ares, void *context)
{
	auto *c = static_cast<struct res_proc_context *>(context);
	if (c->preproc) {
		const int ret = c->preproc(ares, c->preproc_data);
		// A negative answer ends the walk here; what was gathered stays.
		if (ret < 0) {
			c->error = ret;
			return AE_CTRL_TERMINATE;
		}
		if (ret > 0)
			return AE_OK; // the callback keeps it off the list
	}
	struct resource r;
	memset(&r, 0, sizeof(r));
	if (acpi_dev_resource_memory(ares, &r) || acpi_dev_resource_io(ares, &r) ||
	    acpi_dev_resource_address_space(ares, &r) || acpi_dev_resource_ext_address_space(ares, &r))
		return add_entry(r, c) ? AE_OK : AE_NO_MEMORY;
	for (int i = 0; acpi_dev_resource_interrupt(ares, i, &r); i++) {
		if (!add_entry(r, c))
			return AE_NO_MEMORY;
		memset(&r, 0, sizeof(r));
	}
	return AE_OK;
}

} // namespace

extern "C" int acpi_dev_get_resources(struct acpi_device *adev, struct list_head *list,
				      int (*preproc)(struct acpi_resource *, void *), void *preproc_data)
{
	if (!adev || !adev->handle || !list || !list_empty(list))
		return -EINVAL;
	// A device without a template has no resources.
	if (!acpi_has_method(adev->handle, "_CRS"))
		return 0;
	struct res_proc_context c = {list, preproc, preproc_data, 0, 0};
	const acpi_status status = acpi_walk_resources(adev->handle, "_CRS", acpi_dev_process_resource, &c);
	if (ACPI_FAILURE(status)) {
		acpi_dev_free_resource_list(list);
		return c.error ? c.error : -EIO;
	}
	return c.count;
}
EXPORT_SYMBOL_GPL(acpi_dev_get_resources);

extern "C" void acpi_dev_free_resource_list(struct list_head *list)
{
	struct resource_list_entry *rentry, *n;
	list_for_each_entry_safe(rentry, n, list, node)
	{
		list_del(&rentry->node);
		kfree(rentry);
	}
}
EXPORT_SYMBOL_GPL(acpi_dev_free_resource_list);
