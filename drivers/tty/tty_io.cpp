// The terminal layer's start-up.
#include <varno/console.h>
#include <varno/init.h>

// Runs the console initcalls, before the ordinary initcall levels. The
// line disciplines they will need do not exist yet.
extern "C" void __init console_init(void)
{
	for (initcall_t *call = __con_initcall_start; call < __con_initcall_end; call++)
		(*call)();
}
