// LPSS latency tolerance through the private registers of a device whose
// register block is a buffer of the test's, and the id table.
#include "acpi_lpss_rules.h"

#include <acpi/acpi_bus.h>
#include <acpi/acpi_lpss.h>
#include <varno/device.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/string.h>

using namespace acpi_lpss_rules;

namespace {

const struct lpss_device_desc *descriptor_of(const char *id)
{
	return acpi_lpss_descriptor(id);
}

} // namespace

KTEST(acpi_lpss, id_table_names_the_descriptors)
{
	const struct lpss_device_desc *uart = descriptor_of("INT33C4");
	KT_ASSERT(uart);
	KT_EXPECT(uart->ltr_required && uart->clk_divider && uart->clk_gate && uart->setup);
	KT_EXPECT_EQ(uart->prv_offset, 0x800u);
	const struct lpss_device_desc *sdio = descriptor_of("INT33C6");
	KT_ASSERT(sdio);
	KT_EXPECT(!sdio->clk_required);
	KT_EXPECT_EQ(sdio->prv_size_override, 0x1018u);
	const struct lpss_device_desc *i2c = descriptor_of("80860F41");
	KT_ASSERT(i2c && i2c->shared_clock);
	KT_EXPECT_STREQ(i2c->shared_clock->name, "i2c_clk");
	KT_EXPECT_EQ(i2c->shared_clock->rate, 100000000ul);
	KT_EXPECT(descriptor_of("INT33C7") == nullptr);
	KT_EXPECT(descriptor_of("INTL9C60") && !strcmp(descriptor_of("INTL9C60")->clkdev_name, "hclk"));
}

KTEST(acpi_lpss, latency_tolerance_is_written_to_the_software_register)
{
	const struct lpss_device_desc *desc = descriptor_of("INT33C4");
	KT_ASSERT(desc);
	auto *regs = static_cast<u8 *>(kzalloc(0x1000, GFP_KERNEL));
	auto *adev = static_cast<struct acpi_device *>(kzalloc(sizeof(struct acpi_device), GFP_KERNEL));
	auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
	auto *pdata = static_cast<struct lpss_private_data *>(kzalloc(sizeof(struct lpss_private_data), GFP_KERNEL));
	const bool made = regs && adev && dev && pdata;
	if (made) {
		pdata->mmio_base = regs;
		pdata->mmio_size = 0x1000;
		pdata->dev_desc = desc;
		adev->driver_data = pdata;
		dev->acpi_node = adev;
	}
	auto reg = [&](unsigned int offset) {
		u32 v;
		memcpy(&v, regs + desc->prv_offset + offset, sizeof(v));
		return v;
	};
	u32 ltr5000 = 0, ltr2000 = 0, ltr500 = 0, mode_on = 0, mode_off = 0;
	if (made) {
		// The upper half of the register is kept.
		const u32 upper = 0xabcd0000u;
		memcpy(regs + desc->prv_offset + LPSS_SW_LTR, &upper, sizeof(upper));
		acpi_lpss_set_ltr(dev, 5000);
		ltr5000 = reg(LPSS_SW_LTR);
		mode_on = reg(LPSS_GENERAL);
		acpi_lpss_set_ltr(dev, 2000);
		ltr2000 = reg(LPSS_SW_LTR);
		acpi_lpss_set_ltr(dev, 500);
		ltr500 = reg(LPSS_SW_LTR);
		acpi_lpss_set_ltr(dev, -1);
		mode_off = reg(LPSS_GENERAL);
	}
	kfree(pdata);
	kfree(dev);
	kfree(adev);
	kfree(regs);
	KT_ASSERT(made);
	KT_EXPECT_EQ(ltr5000, 0xabcd0000u | 0xc00u | 1023u);
	KT_EXPECT_EQ(ltr2000, 0xabcd0000u | 0xc00u | 0x8000u | 62u);
	KT_EXPECT_EQ(ltr500, 0xabcd0000u | 0x800u | 0x8000u | 500u);
	KT_EXPECT(mode_on & LPSS_GENERAL_LTR_MODE_SW);
	KT_EXPECT(!(mode_off & LPSS_GENERAL_LTR_MODE_SW));
}
