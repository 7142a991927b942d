// Restart paths of the core.
#include <varno/export.h>
#include <varno/kmsg_dump.h>
#include <varno/reboot.h>

extern "C" void emergency_restart(void)
{
	kmsg_dump(KMSG_DUMP_EMERG);
	machine_emergency_restart();
}
EXPORT_SYMBOL(emergency_restart);
