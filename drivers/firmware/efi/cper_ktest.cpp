// Hardware error records: the checks that stand between firmware memory
// and the walkers, the exact text a block prints (through the same
// printing code as the log, into a buffer), and record identifiers.
#include <varno/cper.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "cper_print.h"

namespace {

// Collects what would go to the log, level markers left out.
struct Capture {
	char text[2048] = {};
	size_t len = 0;

	__printf(2, 3) void operator()(const char *fmt, ...)
	{
		char piece[256];
		va_list args;
		va_start(args, fmt);
		vsnprintf(piece, sizeof(piece), fmt, args);
		va_end(args);
		for (const char *p = piece; *p; p++) {
			if (*p == KERN_SOH_ASCII && p[1]) {
				p++;
				continue;
			}
			if (len + 1 < sizeof(text))
				text[len++] = *p;
		}
		text[len] = '\0';
	}
};

// A block with room for sections behind it.
struct Block {
	struct acpi_generic_status status;
	u8 data[1024];
};

// Appends a section of the given type and body length; the body is
// returned zeroed for the caller to fill.
void *add_section(Block &b, const u8 (&type)[16], u32 body_len, u32 severity = CPER_SEV_FATAL)
{
	auto *gdata = reinterpret_cast<struct acpi_generic_data *>(b.data + b.status.data_length);
	memset(gdata, 0, sizeof(*gdata) + body_len);
	memcpy(gdata->section_type, type, 16);
	gdata->error_severity = severity;
	gdata->error_data_length = body_len;
	b.status.data_length += static_cast<u32>(sizeof(*gdata)) + body_len;
	return gdata + 1;
}

// The block of a test, emptied: one at a time, too large for the stack.
Block &empty_block()
{
	static Block b;
	memset(&b, 0, sizeof(b));
	return b;
}

// Checks that the block passes the check and prints as expected.
void expect_printed(struct ktest *__kt, const struct acpi_generic_status *status, const char *expected)
{
	KT_ASSERT_EQ(cper_estatus_check(status), 0);
	Capture out;
	cper::print_estatus(out, "hw: ", status);
	KT_EXPECT_STREQ(out.text, expected);
}

} // namespace

KTEST(cper, header_check_refuses_a_partial_section_and_misplaced_raw_data)
{
	struct acpi_generic_status s = {};
	KT_EXPECT_EQ(cper_estatus_check_header(&s), 0);
	s.data_length = 10;
	KT_EXPECT_EQ(cper_estatus_check_header(&s), -EINVAL);
	s.data_length = 64;
	KT_EXPECT_EQ(cper_estatus_check_header(&s), 0);
	// Raw data must start after the sections.
	s.raw_data_length = 8;
	s.raw_data_offset = 20 + 64 - 1;
	KT_EXPECT_EQ(cper_estatus_check_header(&s), -EINVAL);
	s.raw_data_offset = 20 + 64;
	KT_EXPECT_EQ(cper_estatus_check_header(&s), 0);
}

KTEST(cper, sections_must_fill_the_data_length_exactly)
{
	Block &b = empty_block();
	add_section(b, cper::sec_platform_mem, sizeof(struct cper_sec_mem_err));
	add_section(b, cper::sec_pcie, 8);
	KT_EXPECT_EQ(cper_estatus_check(&b.status), 0);

	// Bytes left over that cannot hold a section header.
	b.status.data_length += 5;
	KT_EXPECT_EQ(cper_estatus_check(&b.status), -EINVAL);
	b.status.data_length -= 5;

	// The last body runs past the end.
	b.status.data_length -= 1;
	KT_EXPECT_EQ(cper_estatus_check(&b.status), -EINVAL);
	b.status.data_length += 1;

	// A body length that would wrap the arithmetic.
	auto *first = reinterpret_cast<struct acpi_generic_data *>(b.data);
	first->error_data_length = 0xffffffc0U;
	KT_EXPECT_EQ(cper_estatus_check(&b.status), -EINVAL);
}

KTEST(cper, empty_corrected_block_prints_its_severity_and_no_section)
{
	struct acpi_generic_status s = {};
	s.error_severity = CPER_SEV_CORRECTED;
	expect_printed(KT_CURRENT, &s, "hw: It has been corrected by h/w and requires no further action\n"
				       "hw: event severity: corrected\n");
}

KTEST(cper, short_memory_section_prints_only_its_type_and_a_warning)
{
	Block &b = empty_block();
	b.status.error_severity = CPER_SEV_RECOVERABLE;
	add_section(b, cper::sec_platform_mem, sizeof(struct cper_sec_mem_err) - 1);
	expect_printed(KT_CURRENT, &b.status, "hw: event severity: recoverable\n"
					      "hw:  Error 0, type: fatal\n"
					      "hw:   section_type: memory error\n"
					      "[Firmware Warn]: error section length is too small\n");
}

KTEST(cper, processor_error_bits_print_as_one_named_list)
{
	Block &b = empty_block();
	b.status.error_severity = 7; // no such severity
	auto *proc = static_cast<struct cper_sec_proc_generic *>(
		add_section(b, cper::sec_proc_generic, sizeof(struct cper_sec_proc_generic), CPER_SEV_CORRECTED));
	proc->validation_bits = (1U << 2) | (1U << 5) | (1U << 12);
	proc->proc_error_type = 0x05;
	proc->level = 2;
	proc->ip = 0xffffffff81000000ULL;
	expect_printed(KT_CURRENT, &b.status, "hw: event severity: unknown\n"
					      "hw:  Error 0, type: corrected\n"
					      "hw:   section_type: general processor error\n"
					      "hw:   error_type: 0x05\n"
					      "hw:   cache error, bus error\n"
					      "hw:   level: 2\n"
					      "hw:   IP: 0xffffffff81000000\n");
}

KTEST(cper, memory_and_pcie_bodies_print_their_valid_fields)
{
	Block &b = empty_block();
	auto *mem = static_cast<struct cper_sec_mem_err *>(
		add_section(b, cper::sec_platform_mem, sizeof(struct cper_sec_mem_err)));
	mem->validation_bits = (1U << 1) | (1U << 3) | (1U << 12) | (1U << 14) | (1U << 17);
	mem->physical_addr = 0x12345000;
	mem->node = 1;
	mem->responder_id = 0xabc;
	mem->error_type = 16; // past the table
	mem->mem_dev_handle = 0xfffe; // no device has it
	auto *pcie = static_cast<struct cper_sec_pcie *>(add_section(b, cper::sec_pcie, sizeof(struct cper_sec_pcie)));
	pcie->validation_bits = (1U << 0) | (1U << 1) | (1U << 3);
	pcie->port_type = 4;
	pcie->version.major = 2;
	pcie->version.minor = 1;
	pcie->device_id.segment = 0;
	pcie->device_id.bus = 0x3a;
	pcie->device_id.device = 2;
	pcie->device_id.function = 1;
	pcie->device_id.slot = 5 << 3;
	pcie->device_id.secondary_bus = 0x3b;
	pcie->device_id.vendor_id = 0x8086;
	pcie->device_id.device_id = 0x1234;
	pcie->device_id.class_code[0] = 0x06;
	pcie->device_id.class_code[1] = 0x04;
	pcie->device_id.class_code[2] = 0x00;
	expect_printed(KT_CURRENT, &b.status, "hw: event severity: recoverable\n"
					      "hw:  Error 0, type: fatal\n"
					      "hw:   section_type: memory error\n"
					      "hw:   physical_address: 0x0000000012345000\n"
					      "node: 1\n"
					      "responder_id: 0x0000000000000abc\n"
					      "hw:   error_type: 16, unknown\n"
					      "hw:   DIMM DMI handle: 0xfffe"
					      "hw:  Error 1, type: fatal\n"
					      "hw:   section_type: PCIe error\n"
					      "hw:   port_type: 4, root port\n"
					      "hw:   version: 2.1\n"
					      "hw:   device_id: 0000:3a:02.1\n"
					      "hw:   slot: 5\n"
					      "hw:   secondary_bus: 0x3b\n"
					      "hw:   vendor_id: 0x8086, device_id: 0x1234\n"
					      "hw:   class_code: 060400\n");
}

KTEST(cper, unknown_section_type_prints_its_guid)
{
	Block &b = empty_block();
	static constexpr u8 other[16] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
					 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};
	add_section(b, other, 0, CPER_SEV_INFORMATIONAL);
	auto *gdata = reinterpret_cast<struct acpi_generic_data *>(b.data);
	gdata->validation_bits = CPER_SEC_VALID_FRU_TEXT;
	memcpy(gdata->fru_text, "DIMM_A1", 8);
	expect_printed(KT_CURRENT, &b.status, "hw: event severity: recoverable\n"
					      "hw:  Error 0, type: info\n"
					      "hw:  fru_text: DIMM_A1\n"
					      "hw:   section type: unknown, 04030201-0605-0807-090a-0b0c0d0e0f10\n");
}

KTEST(cper, bit_names_wrap_before_eighty_characters)
{
	static const char *const names[] = {
		"aaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbb", "cccccccccccccccccccc",
		nullptr,		"dddddddddddddddddddd",
	};
	Capture out;
	// "p: " and three names with separators make 3 + 20 + 2 + 20 + 2 + 20
	// = 67; the fourth would make 89.
	cper::print_bits(out, "p: ", 0x1f, names, 5);
	KT_EXPECT_STREQ(out.text, "p: aaaaaaaaaaaaaaaaaaaa, bbbbbbbbbbbbbbbbbbbb, cccccccccccccccccccc\n"
				  "p: dddddddddddddddddddd\n");
	Capture none;
	cper::print_bits(none, "p: ", 0x08, names, 5);
	KT_EXPECT_STREQ(none.text, "");
}

KTEST(cper, record_identifiers_follow_each_other)
{
	const u64 first = cper_next_record_id();
	const u64 second = cper_next_record_id();
	KT_EXPECT_EQ(second, first + 1);
	// Seeded from the clock: seconds in the upper half.
	KT_EXPECT((first >> 32) != 0 || first == 1);
}
