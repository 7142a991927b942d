// The OS services of the ACPI kit for ports, PCI configuration space, the
// SCI, time, output and the hooks of sleep entry; and the start-up and
// shut-down of the layer, which pre-map the fixed event and GPE blocks so
// that the SCI path finds them mapped.
#include "osl_internal.h"

#include <acpi/acpiosxf.h>
#include <acpi/acpixf.h>
#include <acpi/osl_rules.h>
#include <asm/io.h>
#include <asm/pci_x86.h>
#include <stdarg.h>
#include <varno/acpi.h>
#include <varno/delay.h>
#include <varno/export.h>
#include <varno/interrupt.h>
#include <varno/ktime.h>
#include <varno/nmi.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/timekeeping.h>
#include <varno/timer.h>

extern "C" {
u32 acpi_irq_handled;
u32 acpi_irq_not_handled;
}

namespace {

// The kit's SCI handler and its argument; one SCI runs at a time.
acpi_osd_handler acpi_irq_handler;
void *acpi_irq_context;
unsigned int acpi_sci_irq;

int (*__acpi_os_prepare_sleep)(u8 sleep_state, u32 pm1a_ctrl, u32 pm1b_ctrl);
int (*__acpi_os_prepare_extended_sleep)(u8 sleep_state, u32 val_a, u32 val_b);

irqreturn_t acpi_irq(int, void *)
{
	if (acpi_irq_handler(acpi_irq_context)) {
		acpi_irq_handled++;
		return IRQ_HANDLED;
	}
	acpi_irq_not_handled++;
	return IRQ_NONE;
}

// The output of acpi_os_vprintf; the kit serialises its own output.
char acpi_os_vprintf_buffer[512];

} // namespace

extern "C" {

acpi_status acpi_os_read_port(u64 port, u32 *value, u32 width)
{
	u32 scratch;
	if (!value)
		value = &scratch;
	*value = 0;
	const u16 p = static_cast<u16>(port);
	switch (osl_rules::port_bytes(width)) {
	case 1:
		*value = inb(p);
		break;
	case 2:
		*value = inw(p);
		break;
	case 4:
		*value = inl(p);
		break;
	default:
		return AE_BAD_PARAMETER;
	}
	return AE_OK;
}
EXPORT_SYMBOL(acpi_os_read_port);

acpi_status acpi_os_write_port(u64 port, u32 value, u32 width)
{
	const u16 p = static_cast<u16>(port);
	switch (osl_rules::port_bytes(width)) {
	case 1:
		outb(static_cast<u8>(value), p);
		break;
	case 2:
		outw(static_cast<u16>(value), p);
		break;
	case 4:
		outl(value, p);
		break;
	default:
		return AE_BAD_PARAMETER;
	}
	return AE_OK;
}
EXPORT_SYMBOL(acpi_os_write_port);

acpi_status acpi_os_read_pci_configuration(struct acpi_pci_id *pci_id, u32 reg, u64 *value, u32 width)
{
	if (!value || !pci_id)
		return AE_BAD_PARAMETER;
	const int size = osl_rules::pci_config_bytes(width);
	if (!size)
		return AE_ERROR;
	u32 value32 = 0;
	const int result = raw_pci_read(pci_id->segment, pci_id->bus,
					osl_rules::pci_devfn(pci_id->device, pci_id->function),
					static_cast<int>(reg), size, &value32);
	*value = value32;
	return result ? AE_ERROR : AE_OK;
}

acpi_status acpi_os_write_pci_configuration(struct acpi_pci_id *pci_id, u32 reg, u64 value, u32 width)
{
	if (!pci_id)
		return AE_BAD_PARAMETER;
	const int size = osl_rules::pci_config_bytes(width);
	if (!size)
		return AE_ERROR;
	const int result = raw_pci_write(pci_id->segment, pci_id->bus,
					 osl_rules::pci_devfn(pci_id->device, pci_id->function),
					 static_cast<int>(reg), size, static_cast<u32>(value));
	return result ? AE_ERROR : AE_OK;
}

acpi_status acpi_os_install_interrupt_handler(u32 gsi, acpi_osd_handler handler, void *context)
{
	acpi_irq_stats_init();
	// Only the SCI is ever installed by the kit.
	if (gsi != acpi_gbl_FADT.sci_interrupt)
		return AE_BAD_PARAMETER;
	if (acpi_irq_handler)
		return AE_ALREADY_ACQUIRED;
	unsigned int irq;
	if (acpi_gsi_to_irq(gsi, &irq) < 0) {
		printk(KERN_ERR "ACPI: SCI (ACPI GSI %d) not registered\n", gsi);
		return AE_OK;
	}
	acpi_irq_handler = handler;
	acpi_irq_context = context;
	// The SCI line may be shared, and stays on across system suspend.
	if (request_irq(irq, acpi_irq, IRQH_SHARED | IRQH_NO_SUSPEND, "acpi", reinterpret_cast<void *>(acpi_irq))) {
		printk(KERN_ERR "ACPI: SCI (IRQ%d) allocation failed\n", irq);
		acpi_irq_handler = nullptr;
		return AE_NOT_ACQUIRED;
	}
	acpi_sci_irq = irq;
	return AE_OK;
}

acpi_status acpi_os_remove_interrupt_handler(u32 gsi, acpi_osd_handler)
{
	if (gsi != acpi_gbl_FADT.sci_interrupt)
		return AE_BAD_PARAMETER;
	if (acpi_irq_handler)
		free_irq(acpi_sci_irq, reinterpret_cast<void *>(acpi_irq));
	acpi_irq_handler = nullptr;
	return AE_OK;
}

bool acpi_os_sci_installed(void)
{
	return acpi_irq_handler != nullptr;
}

u64 acpi_os_get_timer(void)
{
	return static_cast<u64>(ktime_to_ns(ktime_get())) / 100;
}

// Long stalls are cut in slices with the watchdog touched between them,
// so that firmware asking for one does not look like a lock-up.
void acpi_os_stall(u32 us)
{
	while (us) {
		const u32 delay = osl_rules::stall_slice(us);
		udelay(delay);
		touch_nmi_watchdog();
		us -= delay;
	}
}
EXPORT_SYMBOL(acpi_os_stall);

void acpi_os_sleep(u64 ms)
{
	msleep(static_cast<unsigned int>(ms));
}

void acpi_os_vprintf(const char *fmt, va_list args)
{
	vsnprintf(acpi_os_vprintf_buffer, sizeof(acpi_os_vprintf_buffer), fmt, args);
	// No level of its own: the kit's messages come in parts that join.
	printk("%s", acpi_os_vprintf_buffer);
}

void acpi_os_printf(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	acpi_os_vprintf(fmt, args);
	va_end(args);
}
EXPORT_SYMBOL(acpi_os_printf);

acpi_status acpi_os_signal(u32 function, void *)
{
	if (function == ACPI_SIGNAL_FATAL)
		printk(KERN_ERR "ACPI: Fatal opcode executed\n");
	return AE_OK;
}

acpi_status acpi_os_prepare_sleep(u8 sleep_state, u32 pm1a_control, u32 pm1b_control)
{
	if (!__acpi_os_prepare_sleep)
		return AE_OK;
	return osl_rules::prepare_sleep_status(__acpi_os_prepare_sleep(sleep_state, pm1a_control, pm1b_control));
}

void acpi_os_set_prepare_sleep(int (*func)(u8 sleep_state, u32 pm1a_ctrl, u32 pm1b_ctrl))
{
	__acpi_os_prepare_sleep = func;
}

acpi_status acpi_os_prepare_extended_sleep(u8 sleep_state, u32 val_a, u32 val_b)
{
	if (!__acpi_os_prepare_extended_sleep)
		return AE_OK;
	return osl_rules::prepare_sleep_status(__acpi_os_prepare_extended_sleep(sleep_state, val_a, val_b));
}

void acpi_os_set_prepare_extended_sleep(int (*func)(u8 sleep_state, u32 val_a, u32 val_b))
{
	__acpi_os_prepare_extended_sleep = func;
}

acpi_status acpi_os_initialize(void)
{
	acpi_os_map_generic_address(&acpi_gbl_FADT.xpm1a_event_block);
	acpi_os_map_generic_address(&acpi_gbl_FADT.xpm1b_event_block);
	acpi_os_map_generic_address(&acpi_gbl_FADT.xgpe0_block);
	acpi_os_map_generic_address(&acpi_gbl_FADT.xgpe1_block);
	if (acpi_gbl_FADT.flags & ACPI_FADT_RESET_REGISTER) {
		const int rv = acpi_os_map_generic_address(&acpi_gbl_FADT.reset_register);
		printk(KERN_DEBUG "ACPI: %s: map reset_reg status %d\n", "acpi_os_initialize", rv);
	}
	return AE_OK;
}

acpi_status acpi_os_terminate(void)
{
	if (acpi_irq_handler)
		acpi_os_remove_interrupt_handler(acpi_gbl_FADT.sci_interrupt, acpi_irq_handler);
	acpi_os_unmap_generic_address(&acpi_gbl_FADT.xgpe1_block);
	acpi_os_unmap_generic_address(&acpi_gbl_FADT.xgpe0_block);
	acpi_os_unmap_generic_address(&acpi_gbl_FADT.xpm1b_event_block);
	acpi_os_unmap_generic_address(&acpi_gbl_FADT.xpm1a_event_block);
	if (acpi_gbl_FADT.flags & ACPI_FADT_RESET_REGISTER)
		acpi_os_unmap_generic_address(&acpi_gbl_FADT.reset_register);
	acpi_os_destroy_queues();
	return AE_OK;
}

} // extern "C"
