// The data-centre-bridging event chain: changes of a device's application
// priority table announced to drivers and protocols that follow them.
// Callable from any context.
#pragma once

struct notifier_block;

enum dcbevent_notif_type : unsigned long {
	DCB_APP_EVENT = 1, // data: the application-table change
};

extern "C" {
int register_dcbevent_notifier(struct notifier_block *nb);
int unregister_dcbevent_notifier(struct notifier_block *nb);
int call_dcbevent_notifiers(unsigned long val, void *v);
}
