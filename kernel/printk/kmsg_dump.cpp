// Log dumpers. No dumper can register yet, so a dump calls nobody.
#include <varno/kmsg_dump.h>

extern "C" void kmsg_dump(enum kmsg_dump_reason)
{
}
