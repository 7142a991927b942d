// Printing error status blocks, line by line, into any sink: the log
// (cper.cpp) or a test's buffer. A sink is called as out(format, ...) once
// per piece of text; the format carries the log level when it has one.
// Every routine here expects a block that cper_estatus_check accepted, and
// never reads a section body shorter than its record.
#pragma once

#include <varno/cper.h>
#include <varno/dmi.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace cper {

inline constexpr char firmware_warning[] = "[Firmware Warn]: ";
inline constexpr size_t line_limit = 80;

inline constexpr u8 sec_proc_generic[16] = {0xad, 0xcc, 0x76, 0x98, 0xb4, 0x47, 0xdb, 0x4b,
					     0xb6, 0x5e, 0x16, 0xf1, 0x93, 0xc4, 0xf3, 0xdb};
inline constexpr u8 sec_platform_mem[16] = {0x14, 0x11, 0xbc, 0xa5, 0x64, 0x6f, 0xde, 0x4e,
					    0xb8, 0x63, 0x3e, 0x83, 0xed, 0x7c, 0x83, 0xb1};
inline constexpr u8 sec_pcie[16] = {0x54, 0xe9, 0x95, 0xd9, 0xc1, 0xbb, 0x0f, 0x43,
				    0xad, 0x91, 0xb4, 0x4d, 0xcb, 0x3c, 0x6f, 0x35};

template <size_t N>
const char *name_of(const char *const (&strs)[N], unsigned long index)
{
	return index < N ? strs[index] : "unknown";
}

inline bool bit(u64 bits, unsigned int n)
{
	return (bits >> n) & 1;
}

template <typename Out>
void print_bits(Out &out, const char *pfx, unsigned int bits, const char *const strs[], unsigned int strs_size)
{
	char buf[84];
	size_t len = 0;
	for (unsigned int i = 0; i < strs_size && i < 32; i++) {
		if (!(bits & (1U << i)) || !strs[i])
			continue;
		const char *str = strs[i];
		if (len && len + strlen(str) + 2 > line_limit) {
			out("%s\n", buf);
			len = 0;
		}
		if (!len)
			len = static_cast<size_t>(snprintf(buf, sizeof(buf), "%s%s", pfx, str));
		else
			len += static_cast<size_t>(snprintf(buf + len, sizeof(buf) - len, ", %s", str));
		len = min(len, sizeof(buf) - 1);
	}
	if (len)
		out("%s\n", buf);
}

// A field of a section body that a validation bit makes valid: a 64-bit
// one (wide) or a 16-bit one (narrow).
template <typename Record>
struct valid_field {
	unsigned int bit;
	const char *name;
	u64 Record::*wide;
	u16 Record::*narrow = nullptr;
};

// Prints the valid 64-bit fields of rec in the table's order, in
// hexadecimal after the prefix.
template <typename Out, typename Record, size_t N>
void print_hex_fields(Out &out, const char *pfx, const Record *rec, const valid_field<Record> (&fields)[N])
{
	for (const auto &f : fields) {
		if (bit(rec->validation_bits, f.bit))
			out("%s%s: 0x%016llx\n", pfx, f.name, static_cast<unsigned long long>(rec->*f.wide));
	}
}

// Prints the valid fields of rec in the table's order, at debug level and
// without a prefix: 64-bit ones in hexadecimal, 16-bit ones in decimal.
template <typename Out, typename Record, size_t N>
void print_debug_fields(Out &out, const Record *rec, const valid_field<Record> (&fields)[N])
{
	for (const auto &f : fields) {
		if (!bit(rec->validation_bits, f.bit))
			continue;
		if (f.wide)
			out(KERN_DEBUG "%s: 0x%016llx\n", f.name, static_cast<unsigned long long>(rec->*f.wide));
		else
			out(KERN_DEBUG "%s: %d\n", f.name, rec->*f.narrow);
	}
}

template <typename Out>
void print_proc_generic(Out &out, const char *pfx, const struct cper_sec_proc_generic *proc)
{
	const u64 v = proc->validation_bits;
	if (bit(v, 0))
		out("%sprocessor_type: %d, %s\n", pfx, proc->proc_type, name_of(cper_proc_type_strs, proc->proc_type));
	if (bit(v, 1))
		out("%sprocessor_isa: %d, %s\n", pfx, proc->proc_isa, name_of(cper_proc_isa_strs, proc->proc_isa));
	if (bit(v, 2)) {
		out("%serror_type: 0x%02x\n", pfx, proc->proc_error_type);
		print_bits(out, pfx, proc->proc_error_type, cper_proc_error_type_strs,
			   ARRAY_SIZE(cper_proc_error_type_strs));
	}
	if (bit(v, 3))
		out("%soperation: %d, %s\n", pfx, proc->operation, name_of(cper_proc_op_strs, proc->operation));
	if (bit(v, 4)) {
		out("%sflags: 0x%02x\n", pfx, proc->flags);
		print_bits(out, pfx, proc->flags, cper_proc_flag_strs, ARRAY_SIZE(cper_proc_flag_strs));
	}
	if (bit(v, 5))
		out("%slevel: %d\n", pfx, proc->level);
	// Bit 7, the brand string, is left out: the processor's own name is
	// in the log already.
	using field = valid_field<struct cper_sec_proc_generic>;
	static constexpr field hex_fields[] = {
		{6, "version_info", &cper_sec_proc_generic::cpu_version},
		{8, "processor_id", &cper_sec_proc_generic::proc_id},
		{9, "target_address", &cper_sec_proc_generic::target_addr},
		{10, "requestor_id", &cper_sec_proc_generic::requestor_id},
		{11, "responder_id", &cper_sec_proc_generic::responder_id},
		{12, "IP", &cper_sec_proc_generic::ip},
	};
	print_hex_fields(out, pfx, proc, hex_fields);
}

template <typename Out>
void print_mem(Out &out, const char *pfx, const struct cper_sec_mem_err *mem)
{
	using field = valid_field<struct cper_sec_mem_err>;
	using mem_err = struct cper_sec_mem_err;
	static constexpr field address_fields[] = {
		{0, "error_status", &mem_err::error_status},
		{1, "physical_address", &mem_err::physical_addr},
		{2, "physical_address_mask", &mem_err::physical_addr_mask},
	};
	// Where in the memory it lies and who took part, for whoever reads
	// the debug level.
	static constexpr field debug_fields[] = {
		{3, "node", nullptr, &mem_err::node},
		{4, "card", nullptr, &mem_err::card},
		{5, "module", nullptr, &mem_err::module},
		{15, "rank", nullptr, &mem_err::rank},
		{6, "bank", nullptr, &mem_err::bank},
		{7, "device", nullptr, &mem_err::device},
		{8, "row", nullptr, &mem_err::row},
		{9, "column", nullptr, &mem_err::column},
		{10, "bit_position", nullptr, &mem_err::bit_pos},
		{11, "requestor_id", &mem_err::requestor_id},
		{12, "responder_id", &mem_err::responder_id},
		{13, "target_id", &mem_err::target_id},
	};
	print_hex_fields(out, pfx, mem, address_fields);
	print_debug_fields(out, mem, debug_fields);
	const u64 v = mem->validation_bits;
	if (bit(v, 14))
		out("%serror_type: %d, %s\n", pfx, mem->error_type, name_of(cper_mem_err_type_strs, mem->error_type));
	if (bit(v, 17)) {
		const char *bank = nullptr, *device = nullptr;
		dmi_memdev_name(mem->mem_dev_handle, &bank, &device);
		if (bank && device)
			out("%sDIMM location: %s %s", pfx, bank, device);
		else
			out("%sDIMM DMI handle: 0x%.4x", pfx, mem->mem_dev_handle);
	}
}

template <typename Out>
void print_pcie(Out &out, const char *pfx, const struct cper_sec_pcie *pcie)
{
	const u64 v = pcie->validation_bits;
	if (bit(v, 0))
		out("%sport_type: %d, %s\n", pfx, pcie->port_type, name_of(cper_pcie_port_type_strs, pcie->port_type));
	if (bit(v, 1))
		out("%sversion: %d.%d\n", pfx, pcie->version.major, pcie->version.minor);
	if (bit(v, 2))
		out("%scommand: 0x%04x, status: 0x%04x\n", pfx, pcie->command, pcie->status);
	if (bit(v, 3)) {
		const auto &id = pcie->device_id;
		out("%sdevice_id: %04x:%02x:%02x.%x\n", pfx, id.segment, id.bus, id.device, id.function);
		out("%sslot: %d\n", pfx, id.slot >> 3);
		out("%ssecondary_bus: 0x%02x\n", pfx, id.secondary_bus);
		out("%svendor_id: 0x%04x, device_id: 0x%04x\n", pfx, id.vendor_id, id.device_id);
		out("%sclass_code: %02x%02x%02x\n", pfx, id.class_code[0], id.class_code[1], id.class_code[2]);
	}
	if (bit(v, 4))
		out("%sserial number: 0x%04x, 0x%04x\n", pfx, pcie->serial_number.lower, pcie->serial_number.upper);
	if (bit(v, 5))
		out("%sbridge: secondary_status: 0x%04x, control: 0x%04x\n", pfx, pcie->bridge.secondary_status,
		    pcie->bridge.control);
}

template <typename Out>
void print_section(Out &out, const char *pfx, const struct acpi_generic_data *gdata, int sec_no)
{
	out("%sError %d, type: %s\n", pfx, sec_no, name_of(cper_severity_strs, gdata->error_severity));
	if (gdata->validation_bits & CPER_SEC_VALID_FRU_ID)
		out("%sfru_id: %pUl\n", pfx, gdata->fru_id);
	if (gdata->validation_bits & CPER_SEC_VALID_FRU_TEXT)
		out("%sfru_text: %.20s\n", pfx, reinterpret_cast<const char *>(gdata->fru_text));

	char newpfx[64];
	snprintf(newpfx, sizeof(newpfx), "%s ", pfx);
	const void *body = gdata + 1;
	const u32 len = gdata->error_data_length;
	const char *kind = nullptr;
	size_t minimum = 0;
	if (!memcmp(gdata->section_type, sec_proc_generic, 16)) {
		kind = "general processor error";
		minimum = sizeof(struct cper_sec_proc_generic);
	} else if (!memcmp(gdata->section_type, sec_platform_mem, 16)) {
		kind = "memory error";
		minimum = sizeof(struct cper_sec_mem_err);
	} else if (!memcmp(gdata->section_type, sec_pcie, 16)) {
		kind = "PCIe error";
		minimum = sizeof(struct cper_sec_pcie);
	} else {
		out("%ssection type: unknown, %pUl\n", newpfx, gdata->section_type);
		return;
	}
	out("%ssection_type: %s\n", newpfx, kind);
	if (len < minimum) {
		out(KERN_ERR "%serror section length is too small\n", firmware_warning);
		return;
	}
	if (minimum == sizeof(struct cper_sec_proc_generic))
		print_proc_generic(out, newpfx, static_cast<const struct cper_sec_proc_generic *>(body));
	else if (minimum == sizeof(struct cper_sec_mem_err))
		print_mem(out, newpfx, static_cast<const struct cper_sec_mem_err *>(body));
	else
		print_pcie(out, newpfx, static_cast<const struct cper_sec_pcie *>(body));
}

template <typename Out>
void print_estatus(Out &out, const char *pfx, const struct acpi_generic_status *estatus)
{
	if (estatus->error_severity == CPER_SEV_CORRECTED)
		out("%s%s\n", pfx, "It has been corrected by h/w and requires no further action");
	out("%sevent severity: %s\n", pfx, name_of(cper_severity_strs, estatus->error_severity));

	char newpfx[64];
	snprintf(newpfx, sizeof(newpfx), "%s ", pfx);
	u32 data_len = estatus->data_length;
	const auto *gdata = reinterpret_cast<const struct acpi_generic_data *>(estatus + 1);
	int sec_no = 0;
	while (data_len >= sizeof(*gdata)) {
		print_section(out, newpfx, gdata, sec_no);
		// A checked block never overruns; an unchecked one stops here
		// rather than walk past its end.
		const u64 step = sizeof(*gdata) + static_cast<u64>(gdata->error_data_length);
		if (step > data_len)
			break;
		data_len -= static_cast<u32>(step);
		gdata = reinterpret_cast<const struct acpi_generic_data *>(reinterpret_cast<const u8 *>(gdata) + step);
		sec_no++;
	}
}

} // namespace cper
