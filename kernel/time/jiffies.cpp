// The tick counter. It stays 0 until a tick device drives it.
#include <varno/export.h>
#include <varno/jiffies.h>

extern "C" {
unsigned long volatile jiffies;
}
EXPORT_SYMBOL(jiffies);
