// In-kernel tests of the nodes a method run makes: they go when it
// returns, wherever in the namespace they were made, while the nodes of a
// run that made none, and of the table, stay.
#include <acpi/acpixf.h>
#include <acpi/aml_ktest.h>
#include <acpi/aml_ktest_block.h>
#include <varno/ktest.h>

namespace {

u32 children_of(acpi_handle scope)
{
	u32 count = 0;
	acpi_handle child = nullptr;
	while (ACPI_SUCCESS(acpi_get_next_object(ACPI_TYPE_ANY, scope, child, &child)))
		count++;
	return count;
}

} // namespace

KTEST(acpi_aml, names_a_method_makes_go_when_it_returns)
{
	aml::TestBlock block("\\AMLO");
	KT_ASSERT(block.ready());
	aml::Builder &b = block.b();
	b.table("SSDT", "AMLTEST");
	b.device("\\AMLO", [&] {
		b.name("KEEP", 1);
		b.device("HOLD", [] {});
		// Makes a name in its own scope and a device elsewhere.
		b.method("MAKE", 0, false, [&] {
			b.name("TMP1", 7);
			b.device("\\AMLO.HOLD.TDEV", [] {});
			b.ret("TMP1");
		});
		b.method("NONE", 0, false, [&] { b.ret("KEEP"); });
	});
	KT_ASSERT_EQ(block.load(), AE_OK);
	acpi_handle hold = nullptr, make = nullptr, anchor = nullptr, h = nullptr;
	KT_ASSERT_EQ(acpi_get_handle(nullptr, "\\AMLO", &anchor), AE_OK);
	KT_ASSERT_EQ(acpi_get_handle(nullptr, "\\AMLO.HOLD", &hold), AE_OK);
	KT_ASSERT_EQ(acpi_get_handle(nullptr, "\\AMLO.MAKE", &make), AE_OK);
	const u32 anchor_children = children_of(anchor);

	for (int run = 0; run < 3; run++) {
		union acpi_object object;
		struct acpi_buffer buffer = {sizeof(object), &object};
		KT_ASSERT_EQ(acpi_evaluate_object(nullptr, "\\AMLO.MAKE", nullptr, &buffer), AE_OK);
		KT_EXPECT_EQ(object.integer.value, 7u);
		KT_EXPECT_EQ(acpi_get_handle(nullptr, "\\AMLO.MAKE.TMP1", &h), AE_NOT_FOUND);
		KT_EXPECT_EQ(acpi_get_handle(nullptr, "\\AMLO.HOLD.TDEV", &h), AE_NOT_FOUND);
		KT_EXPECT_EQ(children_of(make), 0u);
		KT_EXPECT_EQ(children_of(hold), 0u);
		// A run that makes nothing takes nothing.
		buffer = {sizeof(object), &object};
		KT_ASSERT_EQ(acpi_evaluate_object(nullptr, "\\AMLO.NONE", nullptr, &buffer), AE_OK);
		KT_EXPECT_EQ(object.integer.value, 1u);
		KT_EXPECT_EQ(children_of(anchor), anchor_children);
	}
}
