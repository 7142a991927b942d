// The TOMOYO policy loader: the first execution of the trigger program
// runs the loader program, waits for it to write the policy through the
// policy files, and then starts enforcement. Until then every check treats
// its mode as disabled.
#include <varno/atomic.h>
#include <varno/init.h>
#include <varno/kmod.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/printk.h>
#include <varno/string.h>

#include "common.h"

// Set by "TOMOYO_loader=" and "TOMOYO_trigger="; the defaults apply when
// they are none. The texts stay in the kernel's copy of the command line.
const char *tomoyo_loader;
const char *tomoyo_trigger;

namespace {

// Set once the loader was started: it runs at most once per boot, even
// when several processes execute the trigger at the same time.
constinit atomic_t loader_started = ATOMIC_INIT(0);

// The handlers leave the options unconsumed, so init sees them too.
int __init tomoyo_loader_setup(char *str)
{
	tomoyo_loader = str;
	return 0;
}

int __init tomoyo_trigger_setup(char *str)
{
	tomoyo_trigger = str;
	return 0;
}

bool tomoyo_policy_loader_exists()
{
	struct path path;
	if (!tomoyo_loader)
		tomoyo_loader = "/sbin/tomoyo-init";
	if (kern_path(tomoyo_loader, LOOKUP_FOLLOW, &path)) {
		pr_info("Not activating Mandatory Access Control as %s does not exist.\n", tomoyo_loader);
		return false;
	}
	path_put(&path);
	return true;
}

} // namespace

__setup("TOMOYO_loader=", tomoyo_loader_setup);
__setup("TOMOYO_trigger=", tomoyo_trigger_setup);

extern "C" void tomoyo_load_policy(const char *filename)
{
	if (tomoyo_policy_loaded || atomic_read(&loader_started))
		return;
	if (!tomoyo_trigger)
		tomoyo_trigger = "/sbin/init";
	if (!filename || strcmp(filename, tomoyo_trigger))
		return;
	// A missing loader is looked for again at the next execution.
	if (!tomoyo_policy_loader_exists())
		return;
	if (atomic_xchg(&loader_started, 1))
		return;
	pr_info("Calling %s to load policy. Please wait.\n", tomoyo_loader);
	char *argv[2] = {const_cast<char *>(tomoyo_loader), nullptr};
	char home[] = "HOME=/";
	char search_path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
	char *envp[3] = {home, search_path, nullptr};
	call_usermodehelper(argv[0], argv, envp, UMH_WAIT_PROC);
	tomoyo_check_profile();
}
