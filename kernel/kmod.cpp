// User-mode helpers and module requests. Present form: no program can be
// started yet, so a module request fails at once and a helper is refused
// cleanly (its record and what its cleanup frees are released).
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kmod.h>
#include <varno/slab.h>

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

extern "C" struct subprocess_info *call_usermodehelper_setup(char *path, char **argv, char **envp,
							     unsigned int gfp_mask,
							     int (*init)(struct subprocess_info *, struct cred *),
							     void (*cleanup)(struct subprocess_info *), void *data)
{
	auto *info = static_cast<struct subprocess_info *>(kzalloc(sizeof(struct subprocess_info), gfp_mask));
	if (!info)
		return nullptr;
	info->path = path;
	info->argv = argv;
	info->envp = envp;
	info->init = init;
	info->cleanup = cleanup;
	info->data = data;
	return info;
}
EXPORT_SYMBOL(call_usermodehelper_setup);

// No helper program can be started yet: the request is refused with
// -ENOENT, as a missing program would be, and nothing is left behind.
extern "C" int call_usermodehelper_exec(struct subprocess_info *info, int)
{
	if (!info)
		return -EINVAL;
	if (info->cleanup)
		info->cleanup(info);
	kfree(info);
	return -ENOENT;
}
EXPORT_SYMBOL(call_usermodehelper_exec);
