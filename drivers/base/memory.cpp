// The memory hot-plug notifier chain: subsystems that size themselves by
// the memory present hear when blocks come online or go offline.
#include <varno/memory_hotplug.h>
#include <varno/notifier.h>

static BLOCKING_NOTIFIER_HEAD(memory_chain);

extern "C" int register_memory_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&memory_chain, nb);
}

extern "C" void unregister_memory_notifier(struct notifier_block *nb)
{
	blocking_notifier_chain_unregister(&memory_chain, nb);
}

extern "C" int memory_notify(unsigned long val, void *v)
{
	return blocking_notifier_call_chain(&memory_chain, val, v);
}
