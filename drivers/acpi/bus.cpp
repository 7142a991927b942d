// ACPI core. Present form: the interpreter is not built yet.
#include <varno/init.h>

extern "C" void __init acpi_early_init(void)
{
}
