// Hardware error records: checking the blocks the firmware hands over,
// printing them to the log, and numbering the records this system writes
// into persistent error storage.
#include <varno/atomic.h>
#include <varno/cper.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/timekeeping.h>

#include "cper_print.h"

extern "C" {

const char *const cper_severity_strs[4] = {"recoverable", "fatal", "corrected", "info"};
EXPORT_SYMBOL_GPL(cper_severity_strs);

const char *const cper_proc_type_strs[2] = {"IA32/X64", "IA64"};
const char *const cper_proc_isa_strs[3] = {"IA32", "IA64", "X64"};
const char *const cper_proc_error_type_strs[4] = {"cache error", "TLB error", "bus error",
						  "micro-architectural error"};
const char *const cper_proc_op_strs[4] = {"unknown or generic", "data read", "data write",
					  "instruction execution"};
const char *const cper_proc_flag_strs[4] = {"restartable", "precise IP", "overflow", "corrected"};

const char *const cper_mem_err_type_strs[16] = {
	"unknown",
	"no error",
	"single-bit ECC",
	"multi-bit ECC",
	"single-symbol chipkill ECC",
	"multi-symbol chipkill ECC",
	"master abort",
	"target abort",
	"parity error",
	"watchdog timeout",
	"invalid address",
	"mirror Broken",
	"memory sparing",
	"scrub corrected error",
	"scrub uncorrected error",
	"physical memory map-out event",
};

const char *const cper_pcie_port_type_strs[11] = {
	"PCIe end point",
	"legacy PCI end point",
	"unknown",
	"unknown",
	"root port",
	"upstream switch port",
	"downstream switch port",
	"PCIe to PCI/PCI-X bridge",
	"PCI/PCI-X to PCIe bridge",
	"root complex integrated endpoint device",
	"root complex event collector",
};

} // extern "C"

namespace {

// The log as a sink: each piece goes to printk with the level its format
// or prefix carries.
struct LogOut {
	__printf(2, 3) void operator()(const char *fmt, ...) const
	{
		va_list args;
		va_start(args, fmt);
		vprintk(fmt, args);
		va_end(args);
	}
};

// Seconds << 32 at first use, then one more per record; 0 until then.
constinit atomic64_t cper_record_id = ATOMIC64_INIT(0);

} // namespace

extern "C" {

int cper_estatus_check_header(const struct acpi_generic_status *estatus)
{
	if (estatus->data_length && estatus->data_length < sizeof(struct acpi_generic_data))
		return -EINVAL;
	if (estatus->raw_data_length &&
	    estatus->raw_data_offset < sizeof(*estatus) + static_cast<u64>(estatus->data_length))
		return -EINVAL;
	return 0;
}
EXPORT_SYMBOL_GPL(cper_estatus_check_header);

int cper_estatus_check(const struct acpi_generic_status *estatus)
{
	int rc = cper_estatus_check_header(estatus);
	if (rc)
		return rc;
	u32 data_len = estatus->data_length;
	const auto *gdata = reinterpret_cast<const struct acpi_generic_data *>(estatus + 1);
	while (data_len >= sizeof(*gdata)) {
		const u32 body = gdata->error_data_length;
		if (body > data_len - sizeof(*gdata))
			return -EINVAL;
		const u32 step = static_cast<u32>(sizeof(*gdata)) + body;
		data_len -= step;
		gdata = reinterpret_cast<const struct acpi_generic_data *>(reinterpret_cast<const u8 *>(gdata) + step);
	}
	if (data_len)
		return -EINVAL;
	return 0;
}
EXPORT_SYMBOL_GPL(cper_estatus_check);

void cper_estatus_print(const char *pfx, const struct acpi_generic_status *estatus)
{
	LogOut out;
	cper::print_estatus(out, pfx, estatus);
}
EXPORT_SYMBOL_GPL(cper_estatus_print);

void cper_print_bits(const char *pfx, unsigned int bits, const char *const strs[], unsigned int strs_size)
{
	LogOut out;
	cper::print_bits(out, pfx, bits, strs, strs_size);
}

u64 cper_next_record_id(void)
{
	// Only the first seed counts: a second first caller that stored its
	// own over it would hand out an identifier again.
	if (!atomic64_read(&cper_record_id))
		atomic64_cmpxchg(&cper_record_id, 0, static_cast<long>(static_cast<u64>(get_seconds()) << 32));
	return static_cast<u64>(atomic64_inc_return(&cper_record_id));
}
EXPORT_SYMBOL_GPL(cper_next_record_id);

} // extern "C"
