// Intel LPSS devices: their descriptors and private data.
#pragma once

#include <varno/iomap.h>
#include <varno/types.h>

struct acpi_device;
struct acpi_device_id;
struct clk;
struct device;

// A clock shared by several devices of one type, made on first use.
struct lpss_shared_clock {
	const char *name;
	unsigned long rate;
	struct clk *clk;
};

struct lpss_private_data;

struct lpss_device_desc {
	bool clk_required;
	const char *clkdev_name; // the root clock under this connection name, no tree
	bool ltr_required;
	unsigned int prv_offset; // of the private registers in the memory region
	size_t prv_size_override;
	bool clk_divider;
	bool clk_gate;
	bool save_ctx;
	struct lpss_shared_clock *shared_clock;
	void (*setup)(struct lpss_private_data *pdata);
};

// The ACPI device's driver_data.
struct lpss_private_data {
	void __iomem *mmio_base;
	size_t mmio_size;
	struct clk *clk;
	const struct lpss_device_desc *dev_desc;
	u32 prv_reg_ctx[9];
	bool mmio_mapped; // mmio_base is a mapping of ours, unmapped on free
};

extern "C" {
void acpi_lpss_init(void);
// The latency tolerance operation of bound devices (µs; negative: off).
void acpi_lpss_set_ltr(struct device *dev, s32 val);
void acpi_lpss_free_private_data(struct lpss_private_data *pdata);
// The descriptor of an LPSS id, null for none (in-kernel tests).
const struct lpss_device_desc *acpi_lpss_descriptor(const char *hid);
}
