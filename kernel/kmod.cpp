// User-mode helpers. Present form: no program can be started yet.
#include <varno/init.h>

extern "C" void __init usermodehelper_init(void)
{
}
