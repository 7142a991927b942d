// The data-centre-bridging event chain.
#include <varno/dcbevent.h>
#include <varno/export.h>
#include <varno/notifier.h>

namespace {
ATOMIC_NOTIFIER_HEAD(dcbevent_notif_chain);
}

extern "C" {

int register_dcbevent_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&dcbevent_notif_chain, nb);
}
EXPORT_SYMBOL(register_dcbevent_notifier);

int unregister_dcbevent_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&dcbevent_notif_chain, nb);
}
EXPORT_SYMBOL(unregister_dcbevent_notifier);

int call_dcbevent_notifiers(unsigned long val, void *v)
{
	return atomic_notifier_call_chain(&dcbevent_notif_chain, val, v);
}
EXPORT_SYMBOL(call_dcbevent_notifiers);

} // extern "C"
