// The bus helpers on definition blocks of the tests' own: the generic
// "_OSC" call against answers of each kind, the default status of a
// device without "_STA", private data on a node, and "_OSC" of the
// platform left to QEMU's tables.
#include "acpi_ktest_tables.h"

#include <acpi/acpi_bus.h>
#include <acpi/aml_ktest.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

namespace t = acpi_ktest_tables;

constexpr const char *uuid_text = "0811B06E-4A27-44F9-8D60-3CBBC22E7B48";

// Device (name) whose "_OSC" returns first_word and 0x1f (what the
// tests send as the second word), in a buffer of `length` bytes.
void osc_device(aml::Builder &b, const char *name, u32 first_word, u32 length)
{
	b.device(name, [&] {
		const u8 answer[8] = {u8(first_word), u8(first_word >> 8), u8(first_word >> 16), u8(first_word >> 24),
				      0x1f, 0, 0, 0};
		b.name("RETB", [&] { b.buffer(answer, length); });
		b.method("_OSC", 4, false, [&] { b.ret("RETB"); });
	});
}

acpi_status run_osc(const char *path, u32 query, struct acpi_osc_context *context, u32 *words)
{
	words[0] = query;
	words[1] = 0x1f;
	context->uuid_str = uuid_text;
	context->rev = 1;
	context->cap.length = 8;
	context->cap.pointer = words;
	return acpi_run_osc(t::handle_of(path), context);
}

} // namespace

// The answers of "_OSC": a copy on success, errors by the first word,
// masked capabilities passing only a query, a wrong length refused.
KTEST(acpi_bus, run_osc_reads_the_firmwares_answer)
{
	u8 room[1024];
	aml::Builder b(room, sizeof(room));
	b.table("SSDT", "KTBOSC");
	b.scope("\\_SB_", [&] {
		osc_device(b, "KBO0", 0, 8);
		osc_device(b, "KBO1", 0x10, 8);
		osc_device(b, "KBO2", 0x02, 8);
		osc_device(b, "KBO3", 0, 4);
		b.device("KBO4", [&] { b.name("_HID", aml::Str{"VKTB001"}); });
	});
	KT_ASSERT(t::load(b));
	struct acpi_osc_context context;
	u32 words[2];
	KT_ASSERT_EQ(run_osc("\\_SB_.KBO0", 1, &context, words), AE_OK);
	KT_ASSERT(context.ret.pointer != nullptr);
	KT_EXPECT_EQ(context.ret.length, 8u);
	u32 answer[2];
	memcpy(answer, context.ret.pointer, sizeof(answer));
	KT_EXPECT_EQ(answer[1], 0x1fu);
	kfree(context.ret.pointer);

	KT_EXPECT_EQ(run_osc("\\_SB_.KBO1", 1, &context, words), AE_OK);
	kfree(context.ret.pointer);
	KT_EXPECT_EQ(run_osc("\\_SB_.KBO1", 0, &context, words), AE_SUPPORT);
	KT_EXPECT(context.ret.pointer == nullptr);
	KT_EXPECT_EQ(run_osc("\\_SB_.KBO2", 1, &context, words), AE_ERROR);
	KT_EXPECT(context.ret.pointer == nullptr);
	KT_EXPECT_EQ(run_osc("\\_SB_.KBO3", 1, &context, words), AE_TYPE);
	KT_EXPECT(context.ret.pointer == nullptr);
	KT_EXPECT_EQ(run_osc("\\_SB_.KBO4", 1, &context, words), AE_NOT_FOUND);
	context.uuid_str = "not a uuid";
	KT_EXPECT_EQ(acpi_run_osc(t::handle_of("\\_SB_.KBO0"), &context), AE_ERROR);
	KT_EXPECT_EQ(acpi_run_osc(t::handle_of("\\_SB_.KBO0"), nullptr), AE_ERROR);

	// No "_STA": present, enabled, shown and functioning.
	unsigned long long sta = 0;
	KT_EXPECT_EQ(acpi_bus_get_status_handle(t::handle_of("\\_SB_.KBO4"), &sta), AE_OK);
	KT_EXPECT_EQ(sta, 0x0fu);
}

// One pointer of private data per node, fetched and detached again.
KTEST(acpi_bus, private_data_on_a_node)
{
	acpi_handle handle = t::handle_of("\\_SB_");
	if (!handle)
		KT_SKIP("no namespace");
	int cookie = 0;
	void *data = nullptr;
	KT_EXPECT_EQ(acpi_bus_get_private_data(handle, nullptr), -EINVAL);
	KT_EXPECT_EQ(acpi_bus_get_private_data(handle, &data), -ENODEV);
	KT_ASSERT_EQ(acpi_bus_attach_private_data(handle, &cookie), 0);
	KT_EXPECT_EQ(acpi_bus_attach_private_data(handle, &cookie), -ENODEV);
	KT_EXPECT_EQ(acpi_bus_get_private_data(handle, &data), 0);
	KT_EXPECT(data == &cookie);
	acpi_bus_detach_private_data(handle);
	KT_EXPECT_EQ(acpi_bus_get_private_data(handle, &data), -ENODEV);
}
