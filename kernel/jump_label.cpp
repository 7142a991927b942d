// Jump labels (static keys). Present form: no key is defined yet, so there
// is no site to patch in the image or in a module.
#include <varno/init.h>
#include <varno/module.h>

extern "C" void __init jump_label_init(void)
{
}

extern "C" void jump_label_apply_nops(struct module *)
{
}
