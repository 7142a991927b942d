// The CompactPCI hotplug core's interface to chassis controller drivers:
// the controller record and its operations (ENUM# query and masking,
// slot power), the core's per-slot record, and the registration of the
// controller and of a bus's slots. The core knows nothing of the chassis:
// its driver registers here, then calls cpci_hp_start.
#pragma once

#include <varno/compiler.h>
#include <varno/list.h>
#include <varno/pci.h>
#include <varno/pci_hotplug.h>
#include <varno/types.h>

// Each hot-plug driver has a `struct slot` of its own: this one lives in
// the core's namespace so that the drivers' records stay apart.
namespace cpci {

// One per registered device number.
struct slot {
	u8 number;	     // the device number
	unsigned int devfn;  // function 0 of it
	struct pci_bus *bus;
	struct pci_dev *dev; // function 0 once configured (referenced), else null
	unsigned int extracting; // an extraction request is pending
	struct hotplug_slot *hotplug_slot;
	struct list_head slot_list; // in the core's list, under list_rwsem
};

} // namespace cpci

// The controller's operations, supplied by its driver.
struct cpci_hp_controller_ops {
	int (*query_enum)(void);	     // nonzero while ENUM# is asserted
	int (*enable_irq)(void);	     // unmask the ENUM# interrupt
	int (*disable_irq)(void);	     // mask it
	int (*check_irq)(void *dev_id);	     // nonzero when a shared interrupt is ours
	int (*hardware_test)(cpci::slot *slot, u32 value);
	u8 (*get_power)(cpci::slot *slot);
	int (*set_power)(cpci::slot *slot, int value); // 0 or an error
};

struct cpci_hp_controller {
	unsigned int irq; // 0: no ENUM# interrupt, the core polls
	unsigned long irq_flags; // with IRQH_SHARED the handler asks check_irq first
	char *devname;
	char *name;
	void *dev_id; // given to the interrupt handler and to check_irq
	struct cpci_hp_controller_ops *ops;
};

extern "C" {
int cpci_hp_register_controller(struct cpci_hp_controller *controller);
int cpci_hp_unregister_controller(struct cpci_hp_controller *controller);
// Registers a slot for each device number first..last of bus.
int cpci_hp_register_bus(struct pci_bus *bus, u8 first, u8 last);
int cpci_hp_unregister_bus(struct pci_bus *bus);
int cpci_hp_start(void);
int cpci_hp_stop(void);
}

// Between the core (cpci_hotplug_core.cpp) and its PCI side
// (cpci_hotplug_pci.cpp): the HS_CSR routines, each of which finds the
// hot-swap capability on the slot's function 0 first, and the board set-up.
namespace cpci {

// The CompactPCI debug flag (the hotplug core's "pci_hotplug.debug"),
// and a debug message printed only while it is set.
extern bool cpci_debug;
__printf(1, 2) void dbg(const char *fmt, ...);
// The name messages carry.
inline constexpr const char *MY_NAME = "cpci_hotplug";

u16 cpci_get_hs_csr(slot *slot);     // 0xffff without a capability or on a failed read
int cpci_check_and_clear_ins(slot *slot); // 1 when INS was set and written back
int cpci_check_ext(slot *slot);	     // 0 without a capability or on a failed read
int cpci_clear_ext(slot *slot);	     // 0, or -ENODEV
int cpci_led_on(slot *slot);	     // LOO on: 0 or -ENODEV
int cpci_led_off(slot *slot);	     // LOO off: 0 or -ENODEV
u8 cpci_get_attention_status(slot *slot); // the LOO bit
int cpci_set_attention_status(slot *slot, int status);
int cpci_configure_slot(slot *slot);
int cpci_unconfigure_slot(slot *slot);

// For the in-kernel tests: whether the service thread's work has ended,
// and how many extractions are pending.
bool cpci_thread_finished();
int cpci_extracting_count();

} // namespace cpci
