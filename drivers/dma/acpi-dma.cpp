// ACPI DMA controller lookup: the list of DMA controllers registered for
// ACPI lookup, their request-line ranges from the CSRT, and the way from a
// peripheral's FixedDMA resource to a channel.
//
// The table manager here maps firmware tables only while the kernel
// starts, so the CSRT is copied once at start-up and controllers that
// register later read the copy.
#include "acpi-dma-internal.h"
#include "acpi_dma_rules.h"

#include <acpi/acpi_bus.h>
#include <acpi/acpixf.h>
#include <acpi/acrestyp.h>
#include <varno/acpi.h>
#include <varno/acpi_dma.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

using namespace acpi_dma_rules;

extern "C" {
constinit struct acpi_dma_csrt acpi_dma_csrt = {nullptr, AE_NOT_FOUND};
}

namespace {

// Guards acpi_dma_list and the CSRT copy; lookups hold it while the
// controllers' translation functions run, which may sleep.
constinit DEFINE_MUTEX(acpi_dma_lock);
constinit LIST_HEAD(acpi_dma_list);

// The start of the last memory and of the last interrupt resource of the
// device, 0 when it has none.
void last_mem_and_irq(struct acpi_device *adev, u64 *mem, u64 *irq)
{
	*mem = 0;
	*irq = 0;
	LIST_HEAD(resource_list);
	if (acpi_dev_get_resources(adev, &resource_list, nullptr, nullptr) <= 0)
		return;
	struct resource_list_entry *rentry;
	list_for_each_entry(rentry, &resource_list, node) {
		if (resource_type(&rentry->res) == RESF_MEM)
			*mem = rentry->res.start;
		else if (resource_type(&rentry->res) == RESF_IRQ)
			*irq = rentry->res.start;
	}
	acpi_dev_free_resource_list(&resource_list);
}

// Reads the controller's request-line range from the CSRT: every group
// whose resources match the controller's sets it, a later one overwriting
// an earlier one.
void acpi_dma_parse_csrt_locked(struct acpi_device *adev, struct acpi_dma *adma)
{
	lockdep_assert_held(&acpi_dma_lock);
	const struct acpi_table_header *csrt = acpi_dma_csrt.table;
	if (!csrt) {
		if (acpi_dma_csrt.status != AE_NOT_FOUND)
			dev_warn(&adev->dev, "failed to get the CSRT table\n");
		return;
	}
	u64 mem, irq;
	bool resources_read = false;
	const CsrtWalk walk = walk_csrt(
		reinterpret_cast<const u8 *>(csrt), csrt->length,
		[&](const struct acpi_csrt_group *grp, const struct acpi_csrt_shared_info *si) {
			if (!resources_read) {
				last_mem_and_irq(adev, &mem, &irq);
				resources_read = true;
			}
			if (!group_matches(mem, irq, *si))
				return;
			char vendor[4];
			memcpy(vendor, &grp->vendor_id, sizeof(vendor));
			dev_dbg(&adev->dev, "matches with %.4s%04X (rev %u)\n", vendor, grp->device_id,
				grp->revision);
			RequestLines lines;
			if (!request_line_range(si->base_request_line, si->num_handshake_signals, &lines))
				return;
			adma->base_request_line = lines.base;
			adma->end_request_line = lines.end;
			dev_dbg(&adev->dev, "request line base: 0x%04x end: 0x%04x\n", adma->base_request_line,
				adma->end_request_line);
		});
	if (walk == CsrtWalk::bad_group)
		dev_warn(&adev->dev, "error in parsing resource group\n");
}

struct acpi_dma_parser_data {
	struct acpi_dma_spec dma_spec;
	size_t index;
	size_t n;
};

// Counts the FixedDMA resources and keeps the index-th; keeps every
// resource off the list.
int acpi_dma_parse_fixed_dma(struct acpi_resource *res, void *data)
{
	auto *pdata = static_cast<struct acpi_dma_parser_data *>(data);
	if (res->type == ACPI_RESOURCE_TYPE_FIXED_DMA && pdata->n++ == pdata->index) {
		pdata->dma_spec.chan_id = res->data.fixed_dma.channels;
		pdata->dma_spec.slave_id = res->data.fixed_dma.request_lines;
	}
	return 1;
}

void devm_acpi_dma_release(struct device *dev, void *) { acpi_dma_controller_free(dev); }

} // namespace

extern "C" {

int acpi_dma_controller_register(struct device *dev, acpi_dma_xlate_fn acpi_dma_xlate, void *data)
{
	if (!dev || !acpi_dma_xlate)
		return -EINVAL;
	// A controller not described by ACPI has nothing to register.
	acpi_handle handle = ACPI_HANDLE(dev);
	struct acpi_device *adev;
	if (!handle || acpi_bus_get_device(handle, &adev))
		return -EINVAL;
	auto *adma = static_cast<struct acpi_dma *>(kzalloc(sizeof(struct acpi_dma), GFP_KERNEL));
	if (!adma)
		return -ENOMEM;
	adma->dev = dev;
	adma->acpi_dma_xlate = acpi_dma_xlate;
	adma->data = data;
	MutexGuard guard(acpi_dma_lock);
	acpi_dma_parse_csrt_locked(adev, adma);
	list_add_tail(&adma->dma_controllers, &acpi_dma_list);
	return 0;
}
EXPORT_SYMBOL_GPL(acpi_dma_controller_register);

int acpi_dma_controller_free(struct device *dev)
{
	if (!dev)
		return -EINVAL;
	MutexGuard guard(acpi_dma_lock);
	struct acpi_dma *adma;
	list_for_each_entry(adma, &acpi_dma_list, dma_controllers) {
		if (adma->dev == dev) {
			list_del(&adma->dma_controllers);
			kfree(adma);
			return 0;
		}
	}
	return -ENODEV;
}
EXPORT_SYMBOL_GPL(acpi_dma_controller_free);

int devm_acpi_dma_controller_register(struct device *dev, acpi_dma_xlate_fn acpi_dma_xlate, void *data)
{
	void *res = devres_alloc(devm_acpi_dma_release, 0, GFP_KERNEL);
	if (!res)
		return -ENOMEM;
	if (const int ret = acpi_dma_controller_register(dev, acpi_dma_xlate, data)) {
		devres_free(res);
		return ret;
	}
	devres_add(dev, res);
	return 0;
}
EXPORT_SYMBOL_GPL(devm_acpi_dma_controller_register);

void devm_acpi_dma_controller_free(struct device *dev)
{
	WARN_ON(devres_release(dev, devm_acpi_dma_release, nullptr, nullptr));
}
EXPORT_SYMBOL_GPL(devm_acpi_dma_controller_free);

struct dma_chan *acpi_dma_request_slave_chan_by_index(struct device *dev, size_t index)
{
	struct acpi_device *adev = dev ? ACPI_COMPANION(dev) : nullptr;
	if (!adev)
		return ERR_PTR<struct dma_chan>(-ENODEV);

	struct acpi_dma_parser_data pdata = {{-1, -1, nullptr}, index, 0};
	LIST_HEAD(resource_list);
	// Every resource is kept off the list; it is freed in case.
	acpi_dev_get_resources(adev, &resource_list, acpi_dma_parse_fixed_dma, &pdata);
	acpi_dev_free_resource_list(&resource_list);
	struct acpi_dma_spec *dma_spec = &pdata.dma_spec;
	if (dma_spec->slave_id < 0 || dma_spec->chan_id < 0)
		return ERR_PTR<struct dma_chan>(-ENODEV);

	struct dma_chan *chan = nullptr;
	{
		MutexGuard guard(acpi_dma_lock);
		struct acpi_dma *adma;
		list_for_each_entry(adma, &acpi_dma_list, dma_controllers) {
			dma_spec->dev = adma->dev;
			const LineMatch match =
				match_request_line(adma->base_request_line, adma->end_request_line, dma_spec->slave_id);
			if (match == LineMatch::outside)
				continue;
			if (match == LineMatch::inside)
				dma_spec->slave_id -= adma->base_request_line;
			chan = adma->acpi_dma_xlate(dma_spec, adma);
			// A controller whose range holds the line answers for it.
			if (match == LineMatch::inside || chan)
				break;
		}
	}
	return chan ? chan : ERR_PTR<struct dma_chan>(-EPROBE_DEFER);
}
EXPORT_SYMBOL_GPL(acpi_dma_request_slave_chan_by_index);

struct dma_chan *acpi_dma_request_slave_chan_by_name(struct device *dev, const char *name)
{
	const int index = slave_name_index(name);
	if (index < 0)
		return ERR_PTR<struct dma_chan>(-ENODEV);
	return acpi_dma_request_slave_chan_by_index(dev, static_cast<size_t>(index));
}
EXPORT_SYMBOL_GPL(acpi_dma_request_slave_chan_by_name);

struct dma_chan *acpi_dma_simple_xlate(struct acpi_dma_spec *dma_spec, struct acpi_dma *adma)
{
	auto *info = static_cast<struct acpi_dma_filter_info *>(adma->data);
	if (!info || !info->filter_fn)
		return nullptr;
	return __dma_request_channel(&info->dma_cap, info->filter_fn, dma_spec);
}
EXPORT_SYMBOL_GPL(acpi_dma_simple_xlate);

const struct acpi_table_header *acpi_dma_swap_csrt(const struct acpi_table_header *table, acpi_status status,
						   acpi_status *old_status)
{
	MutexGuard guard(acpi_dma_lock);
	const struct acpi_table_header *old = acpi_dma_csrt.table;
	if (old_status)
		*old_status = acpi_dma_csrt.status;
	acpi_dma_csrt.table = table;
	acpi_dma_csrt.status = status;
	return old;
}

} // extern "C"

namespace {

// Copies the CSRT while the table manager can still map it.
int __init acpi_dma_csrt_init(void)
{
	struct acpi_table_header *csrt = nullptr;
	acpi_size size = 0;
	const acpi_status status = acpi_get_table_with_size(ACPI_SIG_CSRT, 0, &csrt, &size);
	if (ACPI_FAILURE(status) || !csrt) {
		acpi_dma_csrt.status = ACPI_FAILURE(status) ? status : AE_NOT_FOUND;
		return 0;
	}
	const u32 length = csrt->length;
	auto *copy = static_cast<struct acpi_table_header *>(
		length >= sizeof(struct acpi_table_header) ? kmalloc(length, GFP_KERNEL) : nullptr);
	if (copy)
		memcpy(copy, csrt, length);
	early_acpi_os_unmap_memory(csrt, size);
	MutexGuard guard(acpi_dma_lock);
	acpi_dma_csrt.table = copy;
	acpi_dma_csrt.status = copy ? AE_OK : AE_NO_MEMORY;
	return 0;
}
subsys_initcall(acpi_dma_csrt_init);

} // namespace
