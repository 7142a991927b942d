// Reverse mapping of anonymous pages. Present form: there are no user
// address spaces yet.
#include <varno/init.h>

extern "C" void __init anon_vma_init(void)
{
}
