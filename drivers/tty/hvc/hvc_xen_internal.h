// The Xen console's records and routines, for its in-kernel tests.
#pragma once

#include <varno/hvc_console.h>
#include <varno/list.h>
#include <varno/types.h>
#include <varno/xen.h>
#include <varno/xen_interface.h>

// The first console's terminal number; a device-bus console whose node
// name ends in digit d has this plus d.
inline constexpr u32 XEN_FIRST_VTERMNO = 0x58656E;

// One console.
struct xencons_info {
	struct list_head list;	   // in xenconsoles, under xencons_lock
	struct xenbus_device *xbdev; // null for the first console
	struct xencons_interface *intf;
	unsigned int evtchn;
	struct hvc_struct *hvc;
	int irq; // 0: none
	u32 vtermno;
	int gntref; // 0: none
};

extern "C" {
extern struct xenbus_driver xencons_driver;
extern const struct hv_ops domU_hvc_ops;
extern const struct hv_ops dom0_hvc_ops;

int xen_cons_init(void);
int xen_hvc_init(void);

struct xencons_info *vtermno_to_xencons(u32 vtermno);
void xencons_list_add(struct xencons_info *info);
void xencons_list_del(struct xencons_info *info);
// Unlists a console and frees it with its page.
void xen_console_remove(struct xencons_info *info);

int domU_write_console(u32 vtermno, const char *data, int len);
int domU_read_console(u32 vtermno, char *buf, int len);
int dom0_write_console(u32 vtermno, const char *str, int len);
int dom0_read_console(u32 vtermno, char *buf, int len);
int xen_hvm_console_init(void);
int xen_pv_console_init(void);
void xenboot_write_console(struct console *console, const char *string, unsigned len);
// The base of Xen's CPUID leaves, or 0.
u32 xen_cpuid_base(void);
}
