// Dirty-page writeback. Present form: no page cache exists yet.
#include <varno/init.h>

extern "C" void __init page_writeback_init(void)
{
}
