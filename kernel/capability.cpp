// Capability checks.
//
// Present form: only kernel tasks run, and they hold every capability.
// Credentials, and with them refusals, come with processes.
#include <varno/capability.h>
#include <varno/export.h>

extern "C" bool capable(int)
{
	return true;
}
EXPORT_SYMBOL(capable);
