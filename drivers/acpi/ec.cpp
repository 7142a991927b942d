// The ACPI embedded controller: a byte-wise transaction state machine
// over its data and command/status ports, advanced by the EC's GPE and by
// polling; the "EmbeddedControl" address space; queries answered by _Qxx
// methods or drivers' handlers; the boot EC from the ECDT; and the driver
// of the namespace device PNP0C09.
//
// Locks: ec->mutex orders transactions, queries and the handler list;
// ec->lock (interrupts saved) guards ec->curr and every step. The global
// lock, when "_GLK" asks for it, is taken inside the mutex.
#include "ec_rules.h"

#include <acpi/acpi_bus.h>
#include <acpi/acpiosxf.h>
#include <acpi/acpixf.h>
#include <acpi/ec.h>
#include <asm/io.h>
#include <varno/acpi.h>
#include <varno/bitops.h>
#include <varno/delay.h>
#include <varno/dmi.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/lockdep.h>
#include <varno/moduleparam.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/wait.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "acpi."

using namespace acpi_ec_rules;

extern "C" {
constinit unsigned int ec_delay = 500;
constinit unsigned int ec_storm_threshold = 8;
constinit struct acpi_ec *first_ec;
}
EXPORT_SYMBOL(first_ec);
module_param(ec_delay, uint, 0644);
module_param(ec_storm_threshold, uint, 0644);

namespace {

constexpr int ACPI_EC_MAX_QUERIES = 100;
constexpr unsigned int ACPI_EC_RETRIES = 5;
constexpr unsigned int ACPI_EC_MSI_UDELAY = 550;
constexpr u16 ACPI_EC_GLOBAL_LOCK_TIMEOUT = 1000;

constexpr const char ACPI_SIG_ECDT[] = "ECDT";

// The boot EC until the driver adopts it.
constinit struct acpi_ec *boot_ec;
// Quirks chosen by DMI.
constinit bool EC_FLAGS_MSI;
constinit bool EC_FLAGS_VALIDATE_ECDT;
constinit bool EC_FLAGS_SKIP_DSDT_SCAN;
constinit bool EC_FLAGS_CLEAR_ON_RESUME;
constinit bool EC_FLAGS_QUERY_HANDSHAKE;

u8 port_read_status(struct acpi_ec *ec)
{
	return inb(static_cast<u16>(ec->command_addr));
}

u8 port_read_data(struct acpi_ec *ec)
{
	return inb(static_cast<u16>(ec->data_addr));
}

void port_write_cmd(struct acpi_ec *ec, u8 command)
{
	outb(command, static_cast<u16>(ec->command_addr));
}

void port_write_data(struct acpi_ec *ec, u8 data)
{
	outb(data, static_cast<u16>(ec->data_addr));
}

u8 acpi_ec_read_status(struct acpi_ec *ec)
{
	const u8 x = ec->io->read_status(ec);
	pr_debug("ACPI : EC: EC_SC(R) = 0x%2.2x SCI_EVT=%d BURST=%d CMD=%d IBF=%d OBF=%d\n", x,
		 !!(x & ACPI_EC_FLAG_SCI), !!(x & ACPI_EC_FLAG_BURST), !!(x & ACPI_EC_FLAG_CMD),
		 !!(x & ACPI_EC_FLAG_IBF), !!(x & ACPI_EC_FLAG_OBF));
	return x;
}

// The accessors in the shape the state machine takes.
struct EcIo {
	struct acpi_ec *ec;
	void write_cmd(u8 command)
	{
		pr_debug("ACPI : EC: EC_SC(W) = 0x%2.2x\n", command);
		ec->io->write_cmd(ec, command);
	}
	void write_data(u8 data)
	{
		pr_debug("ACPI : EC: EC_DATA(W) = 0x%2.2x\n", data);
		ec->io->write_data(ec, data);
	}
	u8 read_data()
	{
		const u8 x = ec->io->read_data(ec);
		pr_debug("ACPI : EC: EC_DATA(R) = 0x%2.2x\n", x);
		return x;
	}
};

// One step; returns whether the issuer must be woken. Under ec->lock.
bool advance_transaction_locked(struct acpi_ec *ec, bool interrupt)
{
	lockdep_assert_held(&ec->lock);
	pr_debug("ACPI : EC: ===== %s =====\n", interrupt ? "IRQ" : "TASK");
	const u8 status = acpi_ec_read_status(ec);
	EcIo io{ec};
	bool wake = false;
	const Step step = advance(io, ec->curr, status, interrupt, EC_FLAGS_QUERY_HANDSHAKE, &wake);
	if (step == Step::software_query)
		pr_debug("ACPI : EC: software QR_EC completion\n");
	else if (step == Step::completed && ec->curr->command == ACPI_EC_COMMAND_QUERY)
		pr_debug("ACPI : EC: hardware QR_EC completion\n");
	return wake;
}

bool transaction_done(struct acpi_ec *ec)
{
	SpinLockIrqSaveGuard guard(ec->lock);
	return ec->curr && transaction_complete(ec->curr);
}

void start_transaction(struct acpi_ec *ec)
{
	SpinLockIrqSaveGuard guard(ec->lock);
	reset_transaction(ec->curr);
	advance_transaction_locked(ec, false);
}

void poll_step(struct acpi_ec *ec)
{
	SpinLockIrqSaveGuard guard(ec->lock);
	advance_transaction_locked(ec, false);
}

// Waits one round of ec_delay for completion, stepping when the GPE does
// not; 0 on completion, -ETIME when the round expired.
int ec_poll_round(struct acpi_ec *ec)
{
	const unsigned long delay = jiffies + msecs_to_jiffies(ec_delay);
	do {
		if (EC_FLAGS_MSI || irqs_disabled()) {
			udelay(ACPI_EC_MSI_UDELAY);
			if (transaction_done(ec))
				return 0;
		} else {
			const unsigned long tick = msecs_to_jiffies(1) ? msecs_to_jiffies(1) : 1;
			if (wait_event_timeout(ec->wait, transaction_done(ec), tick))
				return 0;
		}
		poll_step(ec);
	} while (time_before(jiffies, delay));
	return -ETIME;
}

int ec_poll(struct acpi_ec *ec)
{
	for (unsigned int repeat = 0; repeat < ACPI_EC_RETRIES; repeat++) {
		if (!ec_poll_round(ec))
			return 0;
		pr_debug("ACPI : EC: controller reset, restart transaction\n");
		start_transaction(ec);
	}
	return -ETIME;
}

int acpi_ec_transaction_unlocked(struct acpi_ec *ec, transaction *t)
{
	lockdep_assert_held(&ec->mutex);
	if (EC_FLAGS_MSI)
		udelay(ACPI_EC_MSI_UDELAY);
	{
		SpinLockIrqSaveGuard guard(ec->lock);
		ec->curr = t;
		reset_transaction(t);
		advance_transaction_locked(ec, false);
	}
	const int ret = ec_poll(ec);
	SpinLockIrqSaveGuard guard(ec->lock);
	if (t->command == ACPI_EC_COMMAND_QUERY)
		clear_bit(EC_FLAGS_QUERY_PENDING, &ec->flags);
	ec->curr = nullptr;
	return ret;
}

int acpi_ec_read(struct acpi_ec *ec, u8 address, u8 *data)
{
	u8 d = 0;
	transaction t = {&address, &d, 0, ACPI_EC_COMMAND_READ, 0, 0, 1, 1, 0};
	const int result = acpi_ec_transaction(ec, &t);
	*data = d;
	return result;
}

int acpi_ec_write(struct acpi_ec *ec, u8 address, u8 data)
{
	u8 wdata[2] = {address, data};
	transaction t = {wdata, nullptr, 0, ACPI_EC_COMMAND_WRITE, 0, 0, 2, 0, 0};
	return acpi_ec_transaction(ec, &t);
}

// Runs a query handler's copy, then frees it.
void acpi_ec_run(void *cxt)
{
	auto *handler = static_cast<struct acpi_ec_query_handler *>(cxt);
	if (!handler)
		return;
	pr_debug("ACPI : EC: start query execution\n");
	if (handler->func)
		handler->func(handler->data);
	else if (handler->handle)
		acpi_evaluate_object(handler->handle, nullptr, nullptr, nullptr);
	pr_debug("ACPI : EC: stop query execution\n");
	kfree(handler);
}

void acpi_ec_gpe_query(void *ec_cxt)
{
	auto *ec = static_cast<struct acpi_ec *>(ec_cxt);
	if (!ec)
		return;
	MutexGuard guard(ec->mutex);
	acpi_ec_sync_query(ec, nullptr);
}

// Drains stale events; the mutex is held.
void acpi_ec_clear(struct acpi_ec *ec)
{
	int i;
	for (i = 0; i < ACPI_EC_MAX_QUERIES; i++) {
		u8 value = 0;
		if (acpi_ec_sync_query(ec, &value) || !value)
			break;
	}
	if (i == ACPI_EC_MAX_QUERIES)
		pr_warn("ACPI : EC: Warning: Maximum of %d stale EC events cleared\n", i);
	else
		pr_info("ACPI : EC: %d stale EC events cleared\n", i);
}

acpi_status acpi_ec_register_query_methods(acpi_handle handle, u32, void *context, void **)
{
	char node_name[5] = {};
	struct acpi_buffer buffer = {sizeof(node_name), node_name};
	auto *ec = static_cast<struct acpi_ec *>(context);
	if (ACPI_FAILURE(acpi_get_name(handle, ACPI_SINGLE_NAME, &buffer)))
		return AE_OK;
	const int value = query_bit_from_name(node_name);
	if (value >= 0 && value <= 0xff)
		acpi_ec_add_query_handler(ec, static_cast<u8>(value), handle, nullptr, nullptr);
	return AE_OK;
}

acpi_status ec_parse_io_ports(struct acpi_resource *resource, void *context)
{
	auto *ec = static_cast<struct acpi_ec *>(context);
	if (resource->type != ACPI_RESOURCE_TYPE_IO)
		return AE_OK;
	// The data port comes first, then the command/status port.
	if (ec->data_addr == 0)
		ec->data_addr = resource->data.io.minimum;
	else if (ec->command_addr == 0)
		ec->command_addr = resource->data.io.minimum;
	else
		return AE_CTRL_TERMINATE;
	return AE_OK;
}

acpi_status ec_parse_device(acpi_handle handle, u32, void *context, void **)
{
	auto *ec = static_cast<struct acpi_ec *>(context);
	ec->command_addr = ec->data_addr = 0;
	acpi_walk_resources(handle, "_CRS", ec_parse_io_ports, ec);
	unsigned long long tmp = 0;
	if (acpi_status status = acpi_evaluate_integer(handle, "_GPE", nullptr, &tmp); ACPI_FAILURE(status))
		return status;
	ec->gpe = static_cast<unsigned long>(tmp);
	tmp = 0;
	if (ACPI_FAILURE(acpi_evaluate_integer(handle, "_GLK", nullptr, &tmp)))
		tmp = 0;
	ec->global_lock = static_cast<unsigned long>(tmp);
	ec->handle = handle;
	return AE_CTRL_TERMINATE;
}

int ec_install_handlers(struct acpi_ec *ec)
{
	if (test_bit(EC_FLAGS_HANDLERS_INSTALLED, &ec->flags))
		return 0;
	if (ACPI_FAILURE(acpi_install_gpe_handler(nullptr, static_cast<u32>(ec->gpe), ACPI_GPE_EDGE_TRIGGERED,
						  acpi_ec_gpe_handler, ec)))
		return -ENODEV;
	acpi_enable_gpe(nullptr, static_cast<u32>(ec->gpe));
	const acpi_status status =
		acpi_install_address_space_handler(ec->handle, ACPI_ADR_SPACE_EC, acpi_ec_space_handler, nullptr, ec);
	if (ACPI_FAILURE(status)) {
		if (status == AE_NOT_FOUND) {
			// The EC's "_REG" failed; the space still works.
			pr_err("ACPI : EC: Fail in evaluating the _REG object of EC device. Broken bios is suspected.\n");
		} else {
			acpi_disable_gpe(nullptr, static_cast<u32>(ec->gpe));
			acpi_remove_gpe_handler(nullptr, static_cast<u32>(ec->gpe), acpi_ec_gpe_handler);
			return -ENODEV;
		}
	}
	set_bit(EC_FLAGS_HANDLERS_INSTALLED, &ec->flags);
	return 0;
}

void ec_remove_handlers(struct acpi_ec *ec)
{
	acpi_disable_gpe(nullptr, static_cast<u32>(ec->gpe));
	if (ACPI_FAILURE(acpi_remove_address_space_handler(ec->handle, ACPI_ADR_SPACE_EC, acpi_ec_space_handler)))
		pr_err("ACPI : EC: failed to remove space handler\n");
	if (ACPI_FAILURE(acpi_remove_gpe_handler(nullptr, static_cast<u32>(ec->gpe), acpi_ec_gpe_handler)))
		pr_err("ACPI : EC: failed to remove gpe handler\n");
	clear_bit(EC_FLAGS_HANDLERS_INSTALLED, &ec->flags);
}

void free_query_handlers(struct acpi_ec *ec)
{
	MutexGuard guard(ec->mutex);
	struct acpi_ec_query_handler *handler, *tmp;
	list_for_each_entry_safe(handler, tmp, &ec->list, node) {
		list_del(&handler->node);
		kfree(handler);
	}
}

// DMI quirks.
constinit unsigned int storm_threshold_20 = 20;

int ec_validate_ecdt(const struct dmi_system_id *)
{
	EC_FLAGS_VALIDATE_ECDT = true;
	return 0;
}

int ec_flag_msi(const struct dmi_system_id *)
{
	pr_debug("ACPI : EC: Detected MSI hardware, enabling workarounds.\n");
	EC_FLAGS_MSI = true;
	EC_FLAGS_VALIDATE_ECDT = true;
	return 0;
}

int ec_skip_dsdt_scan(const struct dmi_system_id *)
{
	EC_FLAGS_SKIP_DSDT_SCAN = true;
	return 0;
}

int ec_set_storm_threshold(const struct dmi_system_id *id)
{
	const unsigned int threshold = *static_cast<const unsigned int *>(id->driver_data);
	pr_debug("ACPI : EC: Setting the EC GPE storm threshold to %u\n", threshold);
	ec_storm_threshold = threshold;
	return 0;
}

int ec_clear_on_resume(const struct dmi_system_id *)
{
	pr_debug("ACPI : EC: Detected system needing EC poll on resume.\n");
	EC_FLAGS_CLEAR_ON_RESUME = true;
	return 0;
}

int ec_flag_query_handshake(const struct dmi_system_id *)
{
	pr_debug("ACPI : EC: Detected the EC firmware requiring QR_EC issued when SCI_EVT set\n");
	EC_FLAGS_QUERY_HANDSHAKE = true;
	return 0;
}

constexpr struct dmi_system_id ec_row(int (*callback)(const struct dmi_system_id *), const char *ident,
				      enum dmi_field f1, const char *s1, enum dmi_field f2 = DMI_NONE,
				      const char *s2 = nullptr, unsigned long threshold = 0)
{
	return dmi_row(callback, ident, f1, s1, f2, s2, threshold ? &storm_threshold_20 : nullptr);
}

constinit const struct dmi_system_id ec_dmi_table[] = {
	ec_row(ec_skip_dsdt_scan, "Compal JFL92", DMI_BIOS_VENDOR, "COMPAL", DMI_BOARD_NAME, "JFL92"),
	ec_row(ec_flag_msi, "MSI hardware", DMI_BIOS_VENDOR, "Micro-Star"),
	ec_row(ec_flag_msi, "MSI hardware", DMI_SYS_VENDOR, "Micro-Star"),
	ec_row(ec_flag_msi, "MSI hardware", DMI_CHASSIS_VENDOR, "MICRO-Star"),
	ec_row(ec_flag_msi, "MSI hardware", DMI_CHASSIS_VENDOR, "MICRO-STAR"),
	ec_row(ec_flag_msi, "Quanta hardware", DMI_SYS_VENDOR, "Quanta", DMI_PRODUCT_NAME, "TW8/SW8/DW8"),
	ec_row(ec_flag_msi, "Quanta hardware", DMI_SYS_VENDOR, "Quanta", DMI_PRODUCT_NAME, "TW9/SW9"),
	ec_row(ec_validate_ecdt, "ASUS hardware", DMI_BIOS_VENDOR, "ASUS"),
	ec_row(ec_validate_ecdt, "ASUS hardware", DMI_BOARD_VENDOR, "ASUSTeK Computer Inc."),
	ec_row(ec_set_storm_threshold, "CLEVO hardware", DMI_SYS_VENDOR, "CLEVO Co.", DMI_PRODUCT_NAME,
	       "M720T/M730T", 20),
	ec_row(ec_skip_dsdt_scan, "HP Folio 13", DMI_SYS_VENDOR, "Hewlett-Packard", DMI_PRODUCT_NAME, "HP Folio 13"),
	ec_row(ec_validate_ecdt, "ASUS hardware", DMI_SYS_VENDOR, "ASUSTek Computer Inc.", DMI_PRODUCT_NAME, "L4R"),
	ec_row(ec_clear_on_resume, "Samsung hardware", DMI_SYS_VENDOR, "SAMSUNG ELECTRONICS CO., LTD."),
	ec_row(ec_flag_query_handshake, "Acer hardware", DMI_SYS_VENDOR, "Acer"),
	{},
};

// ECDT fields: the EC_CONTROL and EC_DATA generic addresses, the GPE and
// the EC_ID path.
struct __attribute__((packed)) acpi_table_ecdt {
	struct acpi_table_header header;
	struct acpi_generic_address control;
	struct acpi_generic_address data;
	u32 uid;
	u8 gpe;
	u8 id[1];
};
static_assert(__builtin_offsetof(struct acpi_table_ecdt, control) + 4 == 40);
static_assert(__builtin_offsetof(struct acpi_table_ecdt, data) + 4 == 52);
static_assert(__builtin_offsetof(struct acpi_table_ecdt, gpe) == 64);
static_assert(__builtin_offsetof(struct acpi_table_ecdt, id) == 65);

bool vendor_string_has_asus()
{
	static constexpr enum dmi_field vendor_fields[] = {DMI_BIOS_VENDOR, DMI_SYS_VENDOR, DMI_BOARD_VENDOR,
							   DMI_CHASSIS_VENDOR};
	for (const enum dmi_field field : vendor_fields) {
		const char *s = dmi_get_system_info(field);
		if (s && strstr(s, "ASUS"))
			return true;
	}
	return false;
}

int acpi_ec_add(struct acpi_device *device)
{
	strcpy(acpi_device_name(device), "Embedded Controller");
	strcpy(acpi_device_class(device), "embedded_controller");
	struct acpi_ec *ec;
	bool adopted = false;
	if (boot_ec && (boot_ec->handle == device->handle || boot_ec->handle == ACPI_ROOT_OBJECT)) {
		ec = boot_ec;
		boot_ec = nullptr;
		adopted = true;
	} else {
		ec = make_acpi_ec();
		if (!ec)
			return -ENOMEM;
	}
	if (ec_parse_device(device->handle, 0, ec, nullptr) != AE_CTRL_TERMINATE) {
		// An adopted record may stay first_ec with its handlers in
		// place: it is kept, never freed while installed.
		if (!adopted)
			acpi_ec_free(ec);
		else if (!test_bit(EC_FLAGS_HANDLERS_INSTALLED, &ec->flags) && first_ec != ec)
			acpi_ec_free(ec);
		return -EINVAL;
	}
	acpi_walk_namespace(ACPI_TYPE_METHOD, ec->handle, 1, acpi_ec_register_query_methods, nullptr, ec, nullptr);
	if (!first_ec)
		first_ec = ec;
	device->driver_data = ec;
	const bool data_port = request_region(ec->data_addr, 1, "EC data") != nullptr;
	WARN(!data_port, "Could not request EC data io port 0x%lx", ec->data_addr);
	const bool cmd_port = request_region(ec->command_addr, 1, "EC cmd") != nullptr;
	WARN(!cmd_port, "Could not request EC cmd io port 0x%lx", ec->command_addr);
	if (data_port && !cmd_port)
		release_region(ec->data_addr, 1);
	if (cmd_port && !data_port)
		release_region(ec->command_addr, 1);
	ec->registered_ports = data_port && cmd_port;
	pr_info("ACPI : EC: GPE = 0x%lx, I/O: command/status = 0x%lx, data = 0x%lx\n", ec->gpe, ec->command_addr,
		ec->data_addr);
	const int ret = ec_install_handlers(ec);
	clear_bit(EC_FLAGS_QUERY_PENDING, &ec->flags);
	if (EC_FLAGS_CLEAR_ON_RESUME) {
		MutexGuard guard(ec->mutex);
		acpi_ec_clear(ec);
	}
	return ret;
}

int acpi_ec_remove(struct acpi_device *device)
{
	if (!device)
		return -EINVAL;
	auto *ec = static_cast<struct acpi_ec *>(acpi_driver_data(device));
	if (!ec)
		return -EINVAL;
	ec_remove_handlers(ec);
	free_query_handlers(ec);
	if (ec->registered_ports) {
		release_region(ec->data_addr, 1);
		release_region(ec->command_addr, 1);
	}
	device->driver_data = nullptr;
	if (ec == first_ec)
		first_ec = nullptr;
	acpi_ec_free(ec);
	return 0;
}

constinit const struct acpi_device_id ec_device_ids[] = {
	{"PNP0C09", 0},
	{"", 0},
};

struct acpi_driver acpi_ec_driver = {
	.name = "ec",
	.class_ = "embedded_controller",
	.ids = ec_device_ids,
	.flags = 0,
	.ops = {.add = acpi_ec_add, .remove = acpi_ec_remove, .notify = nullptr},
	.drv = {},
	.owner = nullptr,
};

} // namespace

extern "C" {
constinit const struct acpi_ec_io acpi_ec_port_io = {
	.read_status = port_read_status,
	.read_data = port_read_data,
	.write_cmd = port_write_cmd,
	.write_data = port_write_data,
};
}

extern "C" struct acpi_ec *make_acpi_ec(void)
{
	auto *ec = static_cast<struct acpi_ec *>(kzalloc(sizeof(struct acpi_ec), GFP_KERNEL));
	if (!ec)
		return nullptr;
	// Queries wait until the controller is fully set up.
	ec->flags = 1ul << EC_FLAGS_QUERY_PENDING;
	mutex_init(&ec->mutex);
	init_waitqueue_head(&ec->wait);
	INIT_LIST_HEAD(&ec->list);
	spin_lock_init(&ec->lock);
	ec->io = &acpi_ec_port_io;
	return ec;
}

extern "C" void acpi_ec_free(struct acpi_ec *ec)
{
	if (!ec)
		return;
	free_query_handlers(ec);
	kfree(ec);
}

extern "C" int acpi_ec_transaction(struct acpi_ec *ec, transaction *t)
{
	if (!ec || !t || (t->wlen && !t->wdata) || (t->rlen && !t->rdata))
		return -EINVAL;
	if (t->rdata)
		memset(t->rdata, 0, t->rlen);
	MutexGuard guard(ec->mutex);
	if (test_bit(EC_FLAGS_BLOCKED, &ec->flags))
		return -EINVAL;
	u32 glk = 0;
	if (ec->global_lock && ACPI_FAILURE(acpi_acquire_global_lock(ACPI_EC_GLOBAL_LOCK_TIMEOUT, &glk)))
		return -ENODEV;
	pr_debug("ACPI : EC: transaction start (cmd=0x%02x, addr=0x%02x)\n", t->command,
		 t->wdata ? t->wdata[0] : 0);
	const bool storm = test_bit(EC_FLAGS_GPE_STORM, &ec->flags);
	if (storm)
		acpi_disable_gpe(nullptr, static_cast<u32>(ec->gpe));
	const int status = acpi_ec_transaction_unlocked(ec, t);
	if ((acpi_ec_read_status(ec) & ACPI_EC_FLAG_SCI) && !test_and_set_bit(EC_FLAGS_QUERY_PENDING, &ec->flags))
		acpi_ec_sync_query(ec, nullptr);
	if (storm) {
		msleep(1);
		acpi_enable_gpe(nullptr, static_cast<u32>(ec->gpe));
	} else if (t->irq_count > ec_storm_threshold) {
		pr_info("ACPI : EC: GPE storm detected(%d GPEs), transactions will use polling mode\n", t->irq_count);
		set_bit(EC_FLAGS_GPE_STORM, &ec->flags);
	}
	pr_debug("ACPI : EC: transaction end\n");
	if (ec->global_lock)
		acpi_release_global_lock(glk);
	return status;
}

extern "C" int acpi_ec_burst_enable(struct acpi_ec *ec)
{
	u8 d = 0;
	transaction t = {nullptr, &d, 0, ACPI_EC_BURST_ENABLE, 0, 0, 0, 1, 0};
	return acpi_ec_transaction(ec, &t);
}

extern "C" int acpi_ec_burst_disable(struct acpi_ec *ec)
{
	transaction t = {nullptr, nullptr, 0, ACPI_EC_BURST_DISABLE, 0, 0, 0, 0, 0};
	return (acpi_ec_read_status(ec) & ACPI_EC_FLAG_BURST) ? acpi_ec_transaction(ec, &t) : 0;
}

extern "C" int acpi_ec_sync_query(struct acpi_ec *ec, u8 *data)
{
	lockdep_assert_held(&ec->mutex);
	u8 value = 0;
	transaction t = {nullptr, &value, 0, ACPI_EC_COMMAND_QUERY, 0, 0, 0, 1, 0};
	if (int result = acpi_ec_transaction_unlocked(ec, &t))
		return result;
	if (data)
		*data = value;
	if (!value)
		return -ENODATA;
	struct acpi_ec_query_handler *handler;
	list_for_each_entry(handler, &ec->list, node) {
		if (handler->query_bit != value)
			continue;
		auto *copy =
			static_cast<struct acpi_ec_query_handler *>(kmalloc(sizeof(struct acpi_ec_query_handler), GFP_KERNEL));
		if (!copy)
			return -ENOMEM;
		memcpy(copy, handler, sizeof(*copy));
		pr_debug("ACPI : EC: push query execution (0x%2x) on queue\n", value);
		if (ACPI_FAILURE(acpi_os_execute(copy->func ? OSL_NOTIFY_HANDLER : OSL_GPE_HANDLER, acpi_ec_run, copy)))
			kfree(copy);
		return 0;
	}
	return 0;
}

extern "C" u32 acpi_ec_gpe_handler(acpi_handle, u32, void *data)
{
	auto *ec = static_cast<struct acpi_ec *>(data);
	{
		SpinLockIrqSaveGuard guard(ec->lock);
		if (advance_transaction_locked(ec, true))
			wake_up(&ec->wait);
	}
	if ((acpi_ec_read_status(ec) & ACPI_EC_FLAG_SCI) && !test_and_set_bit(EC_FLAGS_QUERY_PENDING, &ec->flags)) {
		pr_debug("ACPI : EC: push gpe query to the queue\n");
		if (ACPI_FAILURE(acpi_os_execute(OSL_NOTIFY_HANDLER, acpi_ec_gpe_query, ec)))
			clear_bit(EC_FLAGS_QUERY_PENDING, &ec->flags);
	}
	return ACPI_INTERRUPT_HANDLED | ACPI_REENABLE_GPE;
}

extern "C" acpi_status acpi_ec_space_handler(u32 function, acpi_physical_address address, u32 bits, u64 *value64,
					     void *handler_context, void *)
{
	auto *ec = static_cast<struct acpi_ec *>(handler_context);
	if (address > 0xFF || !value64 || !handler_context)
		return AE_BAD_PARAMETER;
	if (function != ACPI_READ && function != ACPI_WRITE)
		return AE_BAD_PARAMETER;
	const bool burst = EC_FLAGS_MSI || bits > 8;
	if (burst)
		acpi_ec_burst_enable(ec);
	auto *value = reinterpret_cast<u8 *>(value64);
	int result = 0;
	for (u32 i = 0; i < bits / 8; i++) {
		const u8 reg = static_cast<u8>((address + i) & 0xff);
		result = function == ACPI_READ ? acpi_ec_read(ec, reg, &value[i]) : acpi_ec_write(ec, reg, value[i]);
	}
	if (burst)
		acpi_ec_burst_disable(ec);
	switch (space_result_of(result, -EINVAL, -ENODEV, -ETIME)) {
	case SpaceResult::bad_parameter:
		return AE_BAD_PARAMETER;
	case SpaceResult::not_found:
		return AE_NOT_FOUND;
	case SpaceResult::time:
		return AE_TIME;
	default:
		return AE_OK;
	}
}

extern "C" int ec_read(u8 addr, u8 *val)
{
	if (!first_ec)
		return -ENODEV;
	u8 temp = 0;
	if (int err = acpi_ec_read(first_ec, addr, &temp))
		return err;
	*val = temp;
	return 0;
}
EXPORT_SYMBOL(ec_read);

extern "C" int ec_write(u8 addr, u8 val)
{
	if (!first_ec)
		return -ENODEV;
	return acpi_ec_write(first_ec, addr, val);
}
EXPORT_SYMBOL(ec_write);

extern "C" int ec_transaction(u8 command, const u8 *wdata, unsigned wdata_len, u8 *rdata, unsigned rdata_len)
{
	if (!first_ec)
		return -ENODEV;
	if (wdata_len > 0xff || rdata_len > 0xff)
		return -EINVAL;
	transaction t = {wdata, rdata, 0, command, 0, 0, static_cast<u8>(wdata_len), static_cast<u8>(rdata_len), 0};
	return acpi_ec_transaction(first_ec, &t);
}
EXPORT_SYMBOL(ec_transaction);

extern "C" acpi_handle ec_get_handle(void)
{
	return first_ec ? first_ec->handle : nullptr;
}
EXPORT_SYMBOL(ec_get_handle);

extern "C" int acpi_ec_add_query_handler(struct acpi_ec *ec, u8 query_bit, acpi_handle handle,
					 acpi_ec_query_func func, void *data)
{
	auto *handler =
		static_cast<struct acpi_ec_query_handler *>(kzalloc(sizeof(struct acpi_ec_query_handler), GFP_KERNEL));
	if (!handler)
		return -ENOMEM;
	handler->query_bit = query_bit;
	handler->handle = handle;
	handler->func = func;
	handler->data = data;
	MutexGuard guard(ec->mutex);
	list_add(&handler->node, &ec->list);
	return 0;
}
EXPORT_SYMBOL_GPL(acpi_ec_add_query_handler);

extern "C" void acpi_ec_remove_query_handler(struct acpi_ec *ec, u8 query_bit)
{
	MutexGuard guard(ec->mutex);
	struct acpi_ec_query_handler *handler, *tmp;
	list_for_each_entry_safe(handler, tmp, &ec->list, node) {
		if (handler->query_bit == query_bit) {
			list_del(&handler->node);
			kfree(handler);
		}
	}
}
EXPORT_SYMBOL_GPL(acpi_ec_remove_query_handler);

extern "C" void acpi_ec_block_transactions(void)
{
	struct acpi_ec *ec = first_ec;
	if (!ec)
		return;
	MutexGuard guard(ec->mutex);
	set_bit(EC_FLAGS_BLOCKED, &ec->flags);
}

extern "C" void acpi_ec_unblock_transactions(void)
{
	struct acpi_ec *ec = first_ec;
	if (!ec)
		return;
	MutexGuard guard(ec->mutex);
	clear_bit(EC_FLAGS_BLOCKED, &ec->flags);
	if (EC_FLAGS_CLEAR_ON_RESUME)
		acpi_ec_clear(ec);
}

extern "C" void acpi_ec_unblock_transactions_early(void)
{
	// The machine is back from sleep with one processor: no mutex.
	if (first_ec)
		clear_bit(EC_FLAGS_BLOCKED, &first_ec->flags);
}

extern "C" int __init acpi_ec_ecdt_probe(void)
{
	boot_ec = make_acpi_ec();
	if (!boot_ec)
		return -ENOMEM;
	dmi_check_system(ec_dmi_table);
	struct acpi_ec *saved_ec = nullptr;
	struct acpi_table_header *header = nullptr;
	if (ACPI_SUCCESS(acpi_get_table(ACPI_SIG_ECDT, 1, &header)) && header &&
	    header->length >= sizeof(struct acpi_table_ecdt)) {
		auto *ecdt = reinterpret_cast<struct acpi_table_ecdt *>(header);
		pr_info("ACPI : EC: EC description table is found, configuring boot EC\n");
		boot_ec->command_addr = static_cast<unsigned long>(ecdt->control.address);
		boot_ec->data_addr = static_cast<unsigned long>(ecdt->data.address);
		boot_ec->gpe = ecdt->gpe;
		boot_ec->handle = ACPI_ROOT_OBJECT;
		// The EC_ID path must end inside the table.
		const size_t id_room = header->length - __builtin_offsetof(struct acpi_table_ecdt, id);
		if (id_room > 0 && memchr(ecdt->id, 0, id_room))
			acpi_get_handle(ACPI_ROOT_OBJECT, reinterpret_cast<const char *>(ecdt->id), &boot_ec->handle);
		if (!EC_FLAGS_VALIDATE_ECDT) {
			if (!ec_install_handlers(boot_ec)) {
				first_ec = boot_ec;
				return 0;
			}
			acpi_ec_free(boot_ec);
			boot_ec = nullptr;
			return -ENODEV;
		}
		saved_ec = static_cast<struct acpi_ec *>(kmemdup(boot_ec, sizeof(struct acpi_ec), GFP_KERNEL));
		if (!saved_ec)
			return -ENOMEM;
	}
	if (EC_FLAGS_SKIP_DSDT_SCAN) {
		kfree(saved_ec);
		return -ENODEV;
	}
	pr_debug("ACPI : EC: Look up EC in DSDT\n");
	const acpi_status status = acpi_get_devices("PNP0C09", ec_parse_device, boot_ec, nullptr);
	if (ACPI_SUCCESS(status) && boot_ec->handle) {
		if (saved_ec) {
			if (saved_ec->command_addr != boot_ec->command_addr || saved_ec->data_addr != boot_ec->data_addr ||
			    saved_ec->gpe != boot_ec->gpe || saved_ec->handle != boot_ec->handle)
				pr_info("ACPI : EC: ASUSTek keeps feeding us with broken ECDT tables, which are very hard "
					"to workaround. Trying to use DSDT EC info instead.\n");
			kfree(saved_ec);
			saved_ec = nullptr;
		} else if (!(vendor_string_has_asus() && acpi_has_method(boot_ec->handle, "_INI"))) {
			// The namespace EC is used this early only on such boards.
			return -ENODEV;
		}
		if (!ec_install_handlers(boot_ec)) {
			first_ec = boot_ec;
			return 0;
		}
	}
	kfree(saved_ec);
	acpi_ec_free(boot_ec);
	boot_ec = nullptr;
	return -ENODEV;
}

extern "C" int __init acpi_boot_ec_enable(void)
{
	if (!boot_ec || test_bit(EC_FLAGS_HANDLERS_INSTALLED, &boot_ec->flags))
		return 0;
	if (!ec_install_handlers(boot_ec)) {
		first_ec = boot_ec;
		return 0;
	}
	return -EFAULT;
}

extern "C" int __init acpi_ec_init(void)
{
	if (acpi_bus_register_driver(&acpi_ec_driver) < 0)
		return -ENODEV;
	return 0;
}
