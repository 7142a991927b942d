// The ACPI embedded controller: its record, the exported register access
// for other drivers, the query handlers, and the calls of the ACPI
// start-up and of system sleep.
#pragma once

#include <acpi/acpixf.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/types.h>
#include <varno/wait.h>

struct acpi_ec;
namespace acpi_ec_rules {
struct transaction;
}
using transaction = acpi_ec_rules::transaction;

// Bits of acpi_ec::flags (atomic bit operations).
enum : unsigned int {
	EC_FLAGS_QUERY_PENDING = 0,	  // a query is queued or running; held until set up
	EC_FLAGS_GPE_STORM = 1,		  // transactions run with the GPE masked, polled
	EC_FLAGS_HANDLERS_INSTALLED = 2,
	EC_FLAGS_BLOCKED = 3,		  // transactions refused during system sleep
};

// The two ports as the state machine reaches them: the hardware's unless
// an in-kernel test gives an emulated controller.
struct acpi_ec_io {
	u8 (*read_status)(struct acpi_ec *ec);
	u8 (*read_data)(struct acpi_ec *ec);
	void (*write_cmd)(struct acpi_ec *ec, u8 command);
	void (*write_data)(struct acpi_ec *ec, u8 data);
};

typedef int (*acpi_ec_query_func)(void *data);

struct acpi_ec_query_handler {
	struct list_head node; // in acpi_ec::list, newest first
	acpi_ec_query_func func; // or, when null, the method `handle` is evaluated
	acpi_handle handle;
	void *data;
	u8 query_bit;
};

struct acpi_ec {
	acpi_handle handle; // the EC device; the namespace root while only the ECDT names it
	unsigned long gpe;
	unsigned long command_addr;
	unsigned long data_addr;
	unsigned long global_lock; // non-zero: every transaction holds the global lock
	unsigned long flags;
	struct mutex mutex; // serialises transactions and the handler list
	wait_queue_head_t wait;
	struct list_head list; // query handlers, under mutex
	transaction *curr;     // under lock
	spinlock_t lock;       // every step of the state machine, interrupts saved
	const struct acpi_ec_io *io;
	bool registered_ports; // both ports were reserved at attach
};

extern "C" {
// The controller the exported functions use: the first one set up.
extern struct acpi_ec *first_ec;
// "acpi.ec_delay" (ms per round) and "acpi.ec_storm_threshold".
extern unsigned int ec_delay;
extern unsigned int ec_storm_threshold;

int ec_read(u8 addr, u8 *val);
int ec_write(u8 addr, u8 val);
int ec_transaction(u8 command, const u8 *wdata, unsigned wdata_len, u8 *rdata, unsigned rdata_len);
acpi_handle ec_get_handle(void);
int acpi_ec_add_query_handler(struct acpi_ec *ec, u8 query_bit, acpi_handle handle, acpi_ec_query_func func,
			      void *data);
void acpi_ec_remove_query_handler(struct acpi_ec *ec, u8 query_bit);

// System sleep: refuse transactions (freeze), allow them again (finish
// and thaw; drains stale events on machines that need it), and the early
// form from the sleep entry path (no mutex).
void acpi_ec_block_transactions(void);
void acpi_ec_unblock_transactions(void);
void acpi_ec_unblock_transactions_early(void);

// ACPI start-up, in this order.
int acpi_ec_ecdt_probe(void);
int acpi_boot_ec_enable(void);
int acpi_ec_init(void);

// The controller's inner steps, for the in-kernel tests.
int acpi_ec_transaction(struct acpi_ec *ec, transaction *t);
acpi_status acpi_ec_space_handler(u32 function, acpi_physical_address address, u32 bits, u64 *value,
				  void *handler_context, void *region_context);
u32 acpi_ec_gpe_handler(acpi_handle gpe_device, u32 gpe_number, void *data);
int acpi_ec_sync_query(struct acpi_ec *ec, u8 *data);
int acpi_ec_burst_enable(struct acpi_ec *ec);
int acpi_ec_burst_disable(struct acpi_ec *ec);
// Fresh controller records and their release (the ports' accessors set).
struct acpi_ec *make_acpi_ec(void);
void acpi_ec_free(struct acpi_ec *ec);
// The port accessors of the hardware.
extern const struct acpi_ec_io acpi_ec_port_io;
}
