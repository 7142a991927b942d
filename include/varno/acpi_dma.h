// ACPI DMA controller lookup: DMA controllers register a translation
// function; a peripheral's FixedDMA resource (request line and channel,
// chosen by index or by the names "tx" and "rx") is turned into a channel
// by the controller whose request lines, read from the CSRT, hold it.
#pragma once

#include <varno/dmaengine.h>
#include <varno/list.h>
#include <varno/types.h>

struct device;
struct acpi_dma;

// One request: the channel and the request line (relative to the asked
// controller's first line once a controller with a range is asked).
struct acpi_dma_spec {
	int chan_id;
	int slave_id;
	struct device *dev; // the controller asked
};

typedef struct dma_chan *(*acpi_dma_xlate_fn)(struct acpi_dma_spec *dma_spec, struct acpi_dma *adma);

// A registered controller, in acpi_dma_list under acpi_dma_lock.
struct acpi_dma {
	struct list_head dma_controllers;
	struct device *dev;
	acpi_dma_xlate_fn acpi_dma_xlate;
	void *data;
	u16 base_request_line; // both 0: no range known
	u16 end_request_line;
};

// The data of a controller that translates with acpi_dma_simple_xlate.
struct acpi_dma_filter_info {
	dma_cap_mask_t dma_cap;
	dma_filter_fn filter_fn;
};

extern "C" {
int acpi_dma_controller_register(struct device *dev, acpi_dma_xlate_fn acpi_dma_xlate, void *data);
int acpi_dma_controller_free(struct device *dev);
int devm_acpi_dma_controller_register(struct device *dev, acpi_dma_xlate_fn acpi_dma_xlate, void *data);
void devm_acpi_dma_controller_free(struct device *dev);

// The channel, or an error pointer: -ENODEV (no ACPI device, no such
// FixedDMA resource or name), -EPROBE_DEFER (no controller gave one).
struct dma_chan *acpi_dma_request_slave_chan_by_index(struct device *dev, size_t index);
struct dma_chan *acpi_dma_request_slave_chan_by_name(struct device *dev, const char *name);

// A private channel with the controller's mask and filter (its data is
// a struct acpi_dma_filter_info), the filter receiving the request.
struct dma_chan *acpi_dma_simple_xlate(struct acpi_dma_spec *dma_spec, struct acpi_dma *adma);
}
