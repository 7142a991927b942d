// The per-processor ACPI records shared by the processor driver and its
// users (the frequency drivers look up "_PSS" through them). No processor
// driver binds yet, so every entry stays NULL and users treat each
// processor as one without firmware methods.
#include <acpi/processor.h>

DEFINE_PER_CPU(struct acpi_processor *, processors);
