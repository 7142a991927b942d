// Intel Low Power Subsystem devices: before such a device reaches its
// platform driver its private register block is mapped, its clocks are
// registered and its registers set up; while bound, latency tolerance is
// reported through the registers, shown in "lpss_ltr", and the registers
// are kept across suspend through a power domain.
#include "acpi_lpss_rules.h"

#include <acpi/acpi_bus.h>
#include <acpi/acpi_lpss.h>
#include <asm/ioremap.h>
#include <varno/clk-provider.h>
#include <varno/clkdev.h>
#include <varno/delay.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/iomap.h>
#include <varno/ioport.h>
#include <varno/list.h>
#include <varno/notifier.h>
#include <varno/platform_device.h>
#include <varno/pm.h>
#include <varno/pm_runtime.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

using namespace acpi_lpss_rules;

namespace {

// The root clock's device, made on first need.
constinit struct platform_device *lpss_clk_dev;

void lpss_uart_setup(struct lpss_private_data *pdata);
void lpss_i2c_setup(struct lpss_private_data *pdata);

constinit struct lpss_shared_clock pwm_clock = {"pwm_clk", 25000000, nullptr};
constinit struct lpss_shared_clock i2c_clock = {"i2c_clk", 100000000, nullptr};

constexpr struct lpss_device_desc desc(bool clk, const char *clkdev, bool ltr, unsigned int prv, size_t size,
				       bool divider, bool gate, bool save, struct lpss_shared_clock *shared,
				       void (*setup)(struct lpss_private_data *))
{
	return {clk, clkdev, ltr, prv, size, divider, gate, save, shared, setup};
}

constinit const struct lpss_device_desc lpss_dma_desc =
	desc(true, "hclk", false, 0, 0, false, false, false, nullptr, nullptr);
constinit const struct lpss_device_desc lpt_dev_desc =
	desc(true, nullptr, true, 0x800, 0, true, true, false, nullptr, nullptr);
constinit const struct lpss_device_desc lpt_i2c_dev_desc =
	desc(true, nullptr, true, 0x800, 0, false, true, false, nullptr, nullptr);
constinit const struct lpss_device_desc lpt_uart_dev_desc =
	desc(true, nullptr, true, 0x800, 0, true, true, false, nullptr, lpss_uart_setup);
constinit const struct lpss_device_desc lpt_sdio_dev_desc =
	desc(false, nullptr, true, 0x1000, 0x1018, false, false, false, nullptr, nullptr);
constinit const struct lpss_device_desc byt_pwm_dev_desc =
	desc(true, nullptr, false, 0, 0, false, false, true, &pwm_clock, nullptr);
constinit const struct lpss_device_desc byt_uart_dev_desc =
	desc(true, nullptr, false, 0x800, 0, true, true, true, nullptr, lpss_uart_setup);
constinit const struct lpss_device_desc byt_spi_dev_desc =
	desc(true, nullptr, false, 0x400, 0, true, true, true, nullptr, nullptr);
constinit const struct lpss_device_desc byt_sdio_dev_desc =
	desc(true, nullptr, false, 0, 0, false, false, false, nullptr, nullptr);
constinit const struct lpss_device_desc byt_i2c_dev_desc =
	desc(true, nullptr, false, 0x800, 0, false, false, true, &i2c_clock, lpss_i2c_setup);

// An id's driver_data is its descriptor's place in this table plus one
// (0: no descriptor).
constinit const struct lpss_device_desc *const lpss_descs[] = {
	&lpss_dma_desc,	    &lpt_dev_desc,	&lpt_i2c_dev_desc, &lpt_uart_dev_desc, &lpt_sdio_dev_desc,
	&byt_pwm_dev_desc, &byt_uart_dev_desc, &byt_spi_dev_desc, &byt_sdio_dev_desc, &byt_i2c_dev_desc,
};

constexpr unsigned long d(const struct lpss_device_desc *p)
{
	for (unsigned long i = 0; i < sizeof(lpss_descs) / sizeof(lpss_descs[0]); i++)
		if (lpss_descs[i] == p)
			return i + 1;
	return 0;
}

const struct lpss_device_desc *descriptor_of(const struct acpi_device_id *id)
{
	if (!id || !id->driver_data || id->driver_data > sizeof(lpss_descs) / sizeof(lpss_descs[0]))
		return nullptr;
	return lpss_descs[id->driver_data - 1];
}

constinit const struct acpi_device_id acpi_lpss_device_ids[] = {
	{"INTL9C60", d(&lpss_dma_desc)},     {"INT33C0", d(&lpt_dev_desc)},	  {"INT33C1", d(&lpt_dev_desc)},
	{"INT33C2", d(&lpt_i2c_dev_desc)},   {"INT33C3", d(&lpt_i2c_dev_desc)},   {"INT33C4", d(&lpt_uart_dev_desc)},
	{"INT33C5", d(&lpt_uart_dev_desc)},  {"INT33C6", d(&lpt_sdio_dev_desc)},  {"INT33C7", 0},
	{"80860F09", d(&byt_pwm_dev_desc)},  {"80860F0A", d(&byt_uart_dev_desc)}, {"80860F0E", d(&byt_spi_dev_desc)},
	{"80860F14", d(&byt_sdio_dev_desc)}, {"80860F41", d(&byt_i2c_dev_desc)},  {"INT33B2", 0},
	{"INT33FC", 0},			     {"INT3430", d(&lpt_dev_desc)},	  {"INT3431", d(&lpt_dev_desc)},
	{"INT3432", d(&lpt_i2c_dev_desc)},   {"INT3433", d(&lpt_i2c_dev_desc)},   {"INT3434", d(&lpt_uart_dev_desc)},
	{"INT3435", d(&lpt_uart_dev_desc)},  {"INT3436", d(&lpt_sdio_dev_desc)},  {"INT3437", 0},
	{"", 0},
};

u32 prv_read(struct lpss_private_data *pdata, unsigned int reg)
{
	return ioread32(reinterpret_cast<char __iomem *>(pdata->mmio_base) + pdata->dev_desc->prv_offset + reg);
}

void prv_write(struct lpss_private_data *pdata, unsigned int reg, u32 value)
{
	iowrite32(value, reinterpret_cast<char __iomem *>(pdata->mmio_base) + pdata->dev_desc->prv_offset + reg);
}

void lpss_uart_setup(struct lpss_private_data *pdata)
{
	prv_write(pdata, LPSS_TX_INT, prv_read(pdata, LPSS_TX_INT) | LPSS_TX_INT_MASK);
	prv_write(pdata, LPSS_GENERAL, prv_read(pdata, LPSS_GENERAL) | LPSS_GENERAL_UART_RTS_OVRD);
}

void lpss_i2c_setup(struct lpss_private_data *pdata)
{
	prv_write(pdata, LPSS_RESETS, prv_read(pdata, LPSS_RESETS) | LPSS_RESETS_RESET_FUNC | LPSS_RESETS_RESET_APB);
}

// The root clock's device, found or made.
struct platform_device *lpss_root_clock_device()
{
	if (lpss_clk_dev)
		return lpss_clk_dev;
	if (struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, "clk-lpt")) {
		lpss_clk_dev = to_platform_device(dev);
		return lpss_clk_dev;
	}
	struct platform_device *pdev = platform_device_register_simple("clk-lpt", -1, nullptr, 0);
	if (!IS_ERR_OR_NULL(pdev))
		lpss_clk_dev = pdev;
	return lpss_clk_dev;
}

int register_device_clock(struct acpi_device *adev, struct lpss_private_data *pdata)
{
	const struct lpss_device_desc *dev_desc = pdata->dev_desc;
	struct platform_device *clk_dev = lpss_root_clock_device();
	if (!clk_dev)
		return -ENODEV;
	auto *clk_data = static_cast<struct lpss_clk_data *>(platform_get_drvdata(clk_dev));
	if (!clk_data)
		return -ENODEV;
	if (dev_desc->clkdev_name)
		return clk_register_clkdev(clk_data->clk, dev_desc->clkdev_name, "%s", dev_name(&adev->dev));
	if (!pdata->mmio_base || pdata->mmio_size < dev_desc->prv_offset + 4)
		return -ENODATA;
	const char *parent = clk_data->name;
	struct clk *clk = clk_data->clk;
	if (struct lpss_shared_clock *shared = dev_desc->shared_clock) {
		if (!shared->clk) {
			struct clk *c = clk_register_fixed_rate(nullptr, shared->name, "lpss_clk", 0, shared->rate);
			if (IS_ERR(c))
				return static_cast<int>(PTR_ERR(c));
			shared->clk = c;
		}
		clk = shared->clk;
		parent = shared->name;
	}
	void __iomem *prv_base = reinterpret_cast<char __iomem *>(pdata->mmio_base) + dev_desc->prv_offset;
	const char *devname = dev_name(&adev->dev);
	if (dev_desc->clk_gate) {
		clk = clk_register_gate(nullptr, devname, parent, 0, prv_base, 0, 0, nullptr);
		if (IS_ERR(clk))
			return static_cast<int>(PTR_ERR(clk));
		parent = devname;
	}
	if (dev_desc->clk_divider) {
		if (clock_needs_default(ioread32(prv_base)))
			iowrite32(LPSS_CLK_DIVIDER_DEFAULT, prv_base);
		char *div_name = kasprintf(GFP_KERNEL, "%s-div", devname);
		char *update_name = kasprintf(GFP_KERNEL, "%s-update", devname);
		if (!div_name || !update_name) {
			kfree(div_name);
			kfree(update_name);
			return -ENOMEM;
		}
		clk = clk_register_fractional_divider(nullptr, div_name, parent, 0, prv_base, 1, 15, 16, 15, 0, nullptr);
		if (IS_ERR(clk))
			return static_cast<int>(PTR_ERR(clk));
		// Flags 0x5: the rate is set through the parent, and only while gated.
		clk = clk_register_gate(nullptr, update_name, div_name, 0x5,
					prv_base, 31, 0, nullptr);
		if (IS_ERR(clk))
			return static_cast<int>(PTR_ERR(clk));
	}
	if (IS_ERR_OR_NULL(clk))
		return -ENODEV;
	pdata->clk = clk;
	clk_register_clkdev(clk, nullptr, "%s", devname);
	return 0;
}

int acpi_lpss_create_device(struct acpi_device *adev, const struct acpi_device_id *id)
{
	const struct lpss_device_desc *dev_desc = descriptor_of(id);
	if (!dev_desc) {
		struct platform_device *pdev = acpi_create_platform_device(adev);
		if (IS_ERR(pdev))
			return static_cast<int>(PTR_ERR(pdev));
		return pdev ? 1 : 0;
	}
	auto *pdata = static_cast<struct lpss_private_data *>(kzalloc(sizeof(struct lpss_private_data), GFP_KERNEL));
	if (!pdata)
		return -ENOMEM;
	pdata->dev_desc = dev_desc;
	struct list_head resource_list;
	INIT_LIST_HEAD(&resource_list);
	if (acpi_dev_get_resources(adev, &resource_list, nullptr, nullptr) < 0) {
		kfree(pdata);
		return 0;
	}
	struct resource_list_entry *rentry;
	list_for_each_entry(rentry, &resource_list, node) {
		if (resource_type(&rentry->res) != RESF_MEM)
			continue;
		pdata->mmio_size = dev_desc->prv_size_override ? dev_desc->prv_size_override
							       : static_cast<size_t>(resource_size(&rentry->res));
		pdata->mmio_base = ioremap_nocache(rentry->res.start, pdata->mmio_size);
		pdata->mmio_mapped = pdata->mmio_base != nullptr;
		break;
	}
	acpi_dev_free_resource_list(&resource_list);
	if (dev_desc->clk_required && register_device_clock(adev, pdata)) {
		acpi_lpss_free_private_data(pdata);
		return 0;
	}
	// Firmware may leave _PS0 without a way to read the state.
	acpi_device_fix_up_power(adev);
	if (adev->power.state != ACPI_STATE_D0 && adev->power.state != ACPI_STATE_UNKNOWN &&
	    adev->flags.power_manageable) {
		acpi_lpss_free_private_data(pdata);
		return 0;
	}
	if (dev_desc->setup && pdata->mmio_base)
		dev_desc->setup(pdata);
	adev->driver_data = pdata;
	struct platform_device *pdev = acpi_create_platform_device(adev);
	if (!IS_ERR_OR_NULL(pdev))
		return 1;
	adev->driver_data = nullptr;
	acpi_lpss_free_private_data(pdata);
	return pdev ? static_cast<int>(PTR_ERR(pdev)) : 0;
}

// The LPSS data of a physical device's companion, when it has a
// descriptor and a mapping.
struct lpss_private_data *lpss_data_of(struct device *dev)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	if (!adev)
		return nullptr;
	if (!descriptor_of(__acpi_match_device(adev, acpi_lpss_device_ids)))
		return nullptr;
	auto *pdata = static_cast<struct lpss_private_data *>(acpi_driver_data(adev));
	if (!pdata || !pdata->mmio_base)
		return nullptr;
	return pdata;
}

int lpss_reg_read(struct device *dev, unsigned int reg, u32 *val)
{
	SpinLockIrqSaveGuard guard(dev->power.lock);
	if (pm_runtime_suspended(dev))
		return -EAGAIN;
	struct acpi_device *adev = ACPI_COMPANION(dev);
	auto *pdata = adev ? static_cast<struct lpss_private_data *>(acpi_driver_data(adev)) : nullptr;
	if (WARN_ON(!pdata || !pdata->mmio_base))
		return -ENODEV;
	*val = prv_read(pdata, reg);
	return 0;
}

ssize_t lpss_ltr_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	const unsigned int reg = !strcmp(attr->attr.name, "auto_ltr") ? LPSS_AUTO_LTR : LPSS_SW_LTR;
	u32 ltr_value = 0;
	if (int ret = lpss_reg_read(dev, reg, &ltr_value))
		return ret;
	return snprintf(buf, PAGE_SIZE, "%08x\n", ltr_value);
}

ssize_t lpss_ltr_mode_show(struct device *dev, struct device_attribute *, char *buf)
{
	u32 ltr_mode = 0;
	if (int ret = lpss_reg_read(dev, LPSS_GENERAL, &ltr_mode))
		return ret;
	return sprintf(buf, "%s\n", (ltr_mode & LPSS_GENERAL_LTR_MODE_SW) ? "sw" : "auto");
}

constinit struct device_attribute dev_attr_auto_ltr = {{"auto_ltr", 0400}, lpss_ltr_show, nullptr};
constinit struct device_attribute dev_attr_sw_ltr = {{"sw_ltr", 0400}, lpss_ltr_show, nullptr};
constinit struct device_attribute dev_attr_ltr_mode = {{"ltr_mode", 0400}, lpss_ltr_mode_show, nullptr};
constinit struct attribute *lpss_attrs[] = {&dev_attr_auto_ltr.attr, &dev_attr_sw_ltr.attr, &dev_attr_ltr_mode.attr,
					    nullptr};
constinit const struct attribute_group lpss_attr_group = {"lpss_ltr", nullptr, lpss_attrs, nullptr};

void acpi_lpss_save_ctx(struct device *dev, struct lpss_private_data *pdata)
{
	for (unsigned int i = 0; i < LPSS_PRV_REG_COUNT; i++) {
		const unsigned long offset = i * sizeof(u32);
		pdata->prv_reg_ctx[i] = prv_read(pdata, static_cast<unsigned int>(offset));
		dev_dbg(dev, "saving 0x%08x from LPSS reg at offset 0x%02lx\n", pdata->prv_reg_ctx[i], offset);
	}
}

void acpi_lpss_restore_ctx(struct device *dev, struct lpss_private_data *pdata)
{
	// The registers settle only some time after D0.
	msleep(10);
	for (unsigned int i = 0; i < LPSS_PRV_REG_COUNT; i++) {
		const unsigned long offset = i * sizeof(u32);
		prv_write(pdata, static_cast<unsigned int>(offset), pdata->prv_reg_ctx[i]);
		dev_dbg(dev, "restoring 0x%08x to LPSS reg at offset 0x%02lx\n", pdata->prv_reg_ctx[i], offset);
	}
}

struct lpss_private_data *companion_data(struct device *dev)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	return adev ? static_cast<struct lpss_private_data *>(acpi_driver_data(adev)) : nullptr;
}

template <int (*Generic)(struct device *), int (*Acpi)(struct device *)>
int lpss_save_then(struct device *dev)
{
	if (int ret = Generic(dev))
		return ret;
	if (struct lpss_private_data *pdata = companion_data(dev); pdata && pdata->mmio_base)
		acpi_lpss_save_ctx(dev, pdata);
	return Acpi(dev);
}

template <int (*Generic)(struct device *), int (*Acpi)(struct device *)>
int lpss_restore_then(struct device *dev)
{
	if (int ret = Acpi(dev))
		return ret;
	if (struct lpss_private_data *pdata = companion_data(dev); pdata && pdata->mmio_base)
		acpi_lpss_restore_ctx(dev, pdata);
	return Generic(dev);
}

constinit struct dev_pm_domain acpi_lpss_pm_domain = {};

void lpss_pm_domain_init()
{
	struct dev_pm_ops &ops = acpi_lpss_pm_domain.ops;
	ops.prepare = pm_generic_prepare;
	ops.complete = pm_generic_complete;
	ops.suspend = pm_generic_suspend;
	ops.resume = pm_generic_resume;
	ops.freeze = pm_generic_freeze;
	ops.thaw = pm_generic_thaw;
	ops.poweroff = pm_generic_poweroff;
	ops.restore = pm_generic_restore;
	ops.freeze_late = pm_generic_freeze_late;
	ops.thaw_early = pm_generic_thaw_early;
	ops.suspend_noirq = pm_generic_suspend_noirq;
	ops.resume_noirq = pm_generic_resume_noirq;
	ops.freeze_noirq = pm_generic_freeze_noirq;
	ops.thaw_noirq = pm_generic_thaw_noirq;
	ops.poweroff_noirq = pm_generic_poweroff_noirq;
	ops.restore_noirq = pm_generic_restore_noirq;
	ops.suspend_late = lpss_save_then<pm_generic_suspend_late, acpi_dev_suspend_late>;
	ops.poweroff_late = lpss_save_then<pm_generic_poweroff_late, acpi_dev_suspend_late>;
	ops.resume_early = lpss_restore_then<pm_generic_resume_early, acpi_dev_resume_early>;
	ops.restore_early = lpss_restore_then<pm_generic_restore_early, acpi_dev_resume_early>;
	ops.runtime_suspend = lpss_save_then<pm_generic_runtime_suspend, acpi_dev_runtime_suspend>;
	ops.runtime_resume = lpss_restore_then<pm_generic_runtime_resume, acpi_dev_runtime_resume>;
}

int acpi_lpss_platform_notify(struct notifier_block *, unsigned long action, void *data)
{
	auto *dev = static_cast<struct device *>(data);
	struct lpss_private_data *pdata = lpss_data_of(dev);
	if (!pdata)
		return 0;
	if (pdata->mmio_size < pdata->dev_desc->prv_offset + LPSS_LTR_SIZE) {
		dev_err(dev, "MMIO size insufficient to access LTR\n");
		return 0;
	}
	switch (action) {
	case BUS_EVENT_BOUND_DRIVER:
		if (pdata->dev_desc->save_ctx)
			dev->pm_domain = &acpi_lpss_pm_domain;
		break;
	case BUS_EVENT_UNBOUND_DRIVER:
		if (pdata->dev_desc->save_ctx)
			dev->pm_domain = nullptr;
		break;
	case BUS_EVENT_DEVICE_ADDED:
		if (pdata->dev_desc->ltr_required)
			return sysfs_create_group(&dev->kobj, &lpss_attr_group);
		break;
	case BUS_EVENT_DEVICE_REMOVED:
		if (pdata->dev_desc->ltr_required)
			sysfs_remove_group(&dev->kobj, &lpss_attr_group);
		break;
	default:
		break;
	}
	return 0;
}

constinit struct notifier_block acpi_lpss_nb = {acpi_lpss_platform_notify, nullptr, 0};

void acpi_lpss_bind(struct device *dev)
{
	struct lpss_private_data *pdata = lpss_data_of(dev);
	if (!pdata || !pdata->dev_desc->ltr_required)
		return;
	if (pdata->mmio_size >= pdata->dev_desc->prv_offset + LPSS_LTR_SIZE)
		dev->power.set_latency_tolerance = acpi_lpss_set_ltr;
	else
		dev_err(dev, "MMIO size insufficient to access LTR\n");
}

void acpi_lpss_unbind(struct device *dev)
{
	dev->power.set_latency_tolerance = nullptr;
}

struct acpi_scan_handler lpss_handler = {
	.ids = acpi_lpss_device_ids,
	.list_node = {},
	.match = nullptr,
	.attach = acpi_lpss_create_device,
	.detach = nullptr,
	.bind = acpi_lpss_bind,
	.unbind = acpi_lpss_unbind,
	.hotplug = {},
};

} // namespace

extern "C" void acpi_lpss_free_private_data(struct lpss_private_data *pdata)
{
	if (!pdata)
		return;
	if (pdata->mmio_base && pdata->mmio_mapped)
		iounmap(pdata->mmio_base);
	kfree(pdata);
}

extern "C" void acpi_lpss_set_ltr(struct device *dev, s32 val)
{
	struct lpss_private_data *pdata = companion_data(dev);
	if (!pdata || !pdata->mmio_base)
		return;
	const u32 general = prv_read(pdata, LPSS_GENERAL);
	if (val < 0) {
		if (general & LPSS_GENERAL_LTR_MODE_SW)
			prv_write(pdata, LPSS_GENERAL, general & ~LPSS_GENERAL_LTR_MODE_SW);
		return;
	}
	prv_write(pdata, LPSS_SW_LTR, ltr_register_value(prv_read(pdata, LPSS_SW_LTR), val));
	if (!(general & LPSS_GENERAL_LTR_MODE_SW))
		prv_write(pdata, LPSS_GENERAL, general | LPSS_GENERAL_LTR_MODE_SW);
}

extern "C" const struct lpss_device_desc *acpi_lpss_descriptor(const char *hid)
{
	for (const struct acpi_device_id *entry = acpi_lpss_device_ids; entry->id[0]; entry++)
		if (!strcmp(entry->id, hid))
			return descriptor_of(entry);
	return nullptr;
}

extern "C" void __init acpi_lpss_init(void)
{
	if (lpt_clk_init())
		return;
	lpss_pm_domain_init();
	bus_register_notifier(&platform_bus_type, &acpi_lpss_nb);
	acpi_scan_add_handler(&lpss_handler);
}
