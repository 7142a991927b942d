// The debugfs directory "acpi", kept for the ACPI components that add
// their files there.
#include <varno/debugfs.h>
#include <varno/init.h>

extern "C" {
// The directory, or null when debugfs could not make it.
struct dentry *acpi_debugfs_dir;
}

extern "C" void __init acpi_debugfs_init(void)
{
	acpi_debugfs_dir = debugfs_create_dir("acpi", nullptr);
}
