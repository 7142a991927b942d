// The PnP ACPI protocol's own declarations.
#pragma once

#include <acpi/acpi_bus.h>
#include <varno/pnp.h>

extern "C" {
extern struct pnp_protocol pnpacpi_protocol;
extern int pnpacpi_disabled;
// Rebuilds the resource list from "_CRS": 0, or -EPERM when it cannot be
// walked.
int pnpacpi_parse_allocated_resource(struct pnp_dev *dev);
// Builds the option list from "_PRS": 0, or -EPERM.
int pnpacpi_parse_resource_option_data(struct pnp_dev *dev);
// The "_SRS" buffer: a record for each settable "_CRS" descriptor and an
// end tag; the caller frees buffer->pointer.
int pnpacpi_build_resource_template(struct pnp_dev *dev, struct acpi_buffer *buffer);
int pnpacpi_encode_resources(struct pnp_dev *dev, struct acpi_buffer *buffer);
// Makes a PnP device of one ACPI device, if it is one; 0 or an error.
int pnpacpi_add_device(struct acpi_device *device);
}
