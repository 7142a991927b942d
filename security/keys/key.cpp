// Key retention. Present form: there is no key type yet, so no key exists:
// credentials never hold a key ring and the entry points have nothing to
// act on.
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/key.h>

extern "C" void __init key_init(void)
{
}

extern "C" void key_put(struct key *)
{
}

extern "C" int install_thread_keyring_to_cred(struct cred *)
{
	return -ENOKEY;
}

extern "C" void key_fsuid_changed(struct task_struct *)
{
}

extern "C" void key_fsgid_changed(struct task_struct *)
{
}
