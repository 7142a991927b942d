// The network-event chain.

#include <varno/export.h>
#include <varno/netevent.h>
#include <varno/notifier.h>

namespace {
ATOMIC_NOTIFIER_HEAD(netevent_notif_chain);
}

extern "C" {

int register_netevent_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&netevent_notif_chain, nb);
}
EXPORT_SYMBOL(register_netevent_notifier);

int unregister_netevent_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&netevent_notif_chain, nb);
}
EXPORT_SYMBOL(unregister_netevent_notifier);

int call_netevent_notifiers(unsigned long val, void *v)
{
	return atomic_notifier_call_chain(&netevent_notif_chain, val, v);
}
EXPORT_SYMBOL(call_netevent_notifiers);

} // extern "C"
