// The messages that describe PCIe errors: the line a root port logs for
// each error message it received, the block of each reporting device
// with its decoded status bits, the same for the register snapshots the
// firmware hands over, and the "aer_event" trace event of each.
#include <trace/events/aer.h>
#include <varno/cper.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/trace_seq.h>

#include "aer_rules.h"
#include "aerdrv.h"

using aer_rules::aer_severity_name;
using aer_rules::aer_error_layer_of;
using aer_rules::aer_error_agent_of;
using aer_rules::aer_error_layer;
using aer_rules::aer_agent_string;
using aer_rules::aer_status_bit_name;
using aer_rules::cper_severity_to_aer;
using aer_rules::array_length;
using aer_rules::aer_correctable_error_string;
using aer_rules::aer_uncorrectable_error_string;
using aer_rules::aer_event_status_text;
using aer_rules::aer_event_severity_text;

namespace {

void emit_aer_event(struct pci_dev *dev, u32 status, int severity)
{
	trace_aer_event(dev_name(&dev->dev), status, static_cast<u8>(severity));
}

} // namespace

extern "C" {

void aer_print_error(struct pci_dev *dev, struct aer_err_info *info)
{
	const int id = (dev->bus->number << 8) | static_cast<int>(dev->devfn);
	const int severity = info->severity;
	if (!info->status) {
		dev_err(&dev->dev, "PCIe Bus Error: severity=%s, type=Unaccessible, id=%04x(Unregistered Agent ID)\n",
			aer_severity_name(severity), id);
	} else {
		const int layer = aer_error_layer_of(severity, info->status);
		const int agent = aer_error_agent_of(severity, info->status);
		dev_err(&dev->dev, "PCIe Bus Error: severity=%s, type=%s, id=%04x(%s)\n", aer_severity_name(severity),
			aer_error_layer[layer], id, aer_agent_string[agent]);
		dev_err(&dev->dev, "  device [%04x:%04x] error status/mask=%08x/%08x\n", dev->vendor, dev->device,
			info->status, info->mask);
		const u32 status = info->status & ~info->mask;
		for (unsigned int i = 0; i < 32; i++) {
			if (!(status & (1u << i)))
				continue;
			const char *first = info->first_error == i ? " (First)" : "";
			if (const char *name = aer_status_bit_name(severity, i))
				dev_err(&dev->dev, "   [%2d] %-22s%s\n", i, name, first);
			else
				dev_err(&dev->dev, "   [%2d] Unknown Error Bit%s\n", i, first);
		}
		if (info->tlp_header_valid)
			dev_err(&dev->dev, "  TLP Header: %08x %08x %08x %08x\n", info->tlp.dw0, info->tlp.dw1,
				info->tlp.dw2, info->tlp.dw3);
	}
	if (info->id && info->error_dev_num > 1 && info->id == static_cast<unsigned int>(id))
		dev_err(&dev->dev, "  Error of this Agent(%04x) is reported first\n", id);
	emit_aer_event(dev, info->status & ~info->mask, severity);
}

void aer_print_port_info(struct pci_dev *dev, struct aer_err_info *info)
{
	dev_info(&dev->dev, "AER: %s%s error received: id=%04x\n", info->multi_error_valid ? "Multiple " : "",
		 aer_severity_name(info->severity), info->id);
}

void cper_print_aer(struct pci_dev *dev, int cper_severity, struct aer_capability_regs *aer)
{
	const int severity = cper_severity_to_aer(cper_severity);
	u32 status, mask;
	if (severity == AER_CORRECTABLE) {
		status = aer->cor_status;
		mask = aer->cor_mask;
	} else {
		status = aer->uncor_status;
		mask = aer->uncor_mask;
	}
	const int layer = aer_error_layer_of(severity, status);
	const int agent = aer_error_agent_of(severity, status);
	dev_err(&dev->dev, "aer_status: 0x%08x, aer_mask: 0x%08x\n", status, mask);
	if (severity == AER_CORRECTABLE)
		cper_print_bits("", status, aer_correctable_error_string, array_length(aer_correctable_error_string));
	else
		cper_print_bits("", status, aer_uncorrectable_error_string,
				array_length(aer_uncorrectable_error_string));
	dev_err(&dev->dev, "aer_layer=%s, aer_agent=%s\n", aer_error_layer[layer], aer_agent_string[agent]);
	if (severity != AER_CORRECTABLE) {
		dev_err(&dev->dev, "aer_uncor_severity: 0x%08x\n", aer->uncor_severity);
		if (aer->uncor_status & AER_LOG_TLP_MASKS)
			dev_err(&dev->dev, "  TLP Header: %08x %08x %08x %08x\n", aer->header_log.dw0,
				aer->header_log.dw1, aer->header_log.dw2, aer->header_log.dw3);
	}
	emit_aer_event(dev, status & ~mask, severity);
}
EXPORT_SYMBOL_GPL(cper_print_aer);

// The trace point, defined once here.
constinit struct tracepoint __tracepoint_aer_event = tracepoint_init("aer_event");
EXPORT_SYMBOL_GPL(__tracepoint_aer_event);

} // extern "C"

size_t aer_event_record::dynamic_size(const char *name, u32, u8) { return ftrace_str_size(name); }

void aer_event_record::assign(const char *name, u32 st, u8 sev)
{
	u32 loc = 0;
	ftrace_str_packer(this, sizeof(*this)).assign(&loc, name);
	dev_name = loc;
	status = st;
	severity = sev;
}

namespace {

constexpr struct ftrace_field_desc aer_event_fields[] = {
	{"__data_loc char[]", "dev_name", 8, 4, 1},
	{"u32", "status", 12, 4, 0},
	{"u8", "severity", 16, 1, 0},
};

// The text of a record: the severity word and the names of the set bits.
void print_aer_event(struct trace_seq *s, struct trace_seq *, const aer_event_record *r)
{
	char names[256];
	u32 status = 0;
	u32 loc = 0;
	__builtin_memcpy(&status, &r->status, sizeof(status));
	__builtin_memcpy(&loc, &r->dev_name, sizeof(loc));
	aer_event_status_text(names, sizeof(names), r->severity, status);
	trace_seq_printf(s, "%s PCIe Bus Error: severity=%s, %s\n", ftrace_get_str(r, loc),
			 aer_event_severity_text(r->severity), names);
}

constexpr char fmt_aer_event[] =
	"\"%s PCIe Bus Error: severity=%s, %s\\n\", __get_str(dev_name), REC->severity == 2 ? \"Corrected\" : "
	"REC->severity == 1 ? \"Fatal\" : \"Uncorrected, non-fatal\", REC->severity == 2 ? "
	"__print_flags(REC->status, \"|\", {0x00000001, \"Receiver Error\"}, {0x00000040, \"Bad TLP\"}, "
	"{0x00000080, \"Bad DLLP\"}, {0x00000100, \"RELAY_NUM Rollover\"}, {0x00001000, \"Replay Timer Timeout\"}, "
	"{0x00002000, \"Advisory Non-Fatal\"}) : __print_flags(REC->status, \"|\", {0x00000010, \"Data Link "
	"Protocol\"}, {0x00001000, \"Poisoned TLP\"}, {0x00002000, \"Flow Control Protocol\"}, {0x00004000, "
	"\"Completion Timeout\"}, {0x00008000, \"Completer Abort\"}, {0x00010000, \"Unexpected Completion\"}, "
	"{0x00020000, \"Receiver Overflow\"}, {0x00040000, \"Malformed TLP\"}, {0x00080000, \"ECRC\"}, "
	"{0x00100000, \"Unsupported Request\"})";

constexpr ftrace_event_kind<print_aer_event> aer_event_events{
	ftrace_event_class_of<"aer", aer_event_fields, aer_event_record, const char *, u32, u8>, fmt_aer_event};

} // namespace

[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<aer_event_events, __tracepoint_aer_event>>
	events_defined_here{};

[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_aer_event,
};
