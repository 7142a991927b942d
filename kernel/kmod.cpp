// User-mode helpers and module requests. Present form: no program can be
// started yet, so a module request fails at once.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kmod.h>

extern "C" void __init usermodehelper_init(void)
{
}

// Asks the module loader program for the module that provides the alias
// `fmt` names. Nothing can be loaded yet: the request fails without
// waiting, and callers go on as if the module did not exist.
extern "C" int __request_module(bool, const char *, ...)
{
	return -ENOENT;
}
EXPORT_SYMBOL(__request_module);
