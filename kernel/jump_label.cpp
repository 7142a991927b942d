// Jump labels (static keys). Present form: no key is defined yet, so there
// is no site to patch.
#include <varno/init.h>

extern "C" void __init jump_label_init(void)
{
}
