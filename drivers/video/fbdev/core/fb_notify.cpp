// The framebuffer event chain: the framebuffer core posts every mode,
// blank, suspend and registration change here, and the console and the
// backlight class listen.
#include <varno/export.h>
#include <varno/fb.h>
#include <varno/notifier.h>

// Listeners run in the poster's context and may sleep; they must not take
// registration_lock or a lock the poster holds.
static constinit BLOCKING_NOTIFIER_HEAD(fb_notifier_list);

extern "C" int fb_register_client(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&fb_notifier_list, nb);
}
EXPORT_SYMBOL(fb_register_client);

extern "C" int fb_unregister_client(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&fb_notifier_list, nb);
}
EXPORT_SYMBOL(fb_unregister_client);

// Calls the listeners in priority order with a struct fb_event; the
// result is the last listener's as the chain reports it.
extern "C" int fb_notifier_call_chain(unsigned long val, void *v)
{
	return blocking_notifier_call_chain(&fb_notifier_list, val, v);
}
EXPORT_SYMBOL(fb_notifier_call_chain);
