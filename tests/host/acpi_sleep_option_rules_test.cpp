// The words of "acpi_sleep=": each matched by a fixed-length prefix, so
// that one word may set several options, with commas, spaces and tabs
// between them.
#include <gtest/gtest.h>

#include <asm/acpi_sleep_option_rules.h>

using namespace acpi_sleep_option_rules;

namespace {

acpi_sleep_options parse(const char *str)
{
	acpi_sleep_options opts{};
	parse_acpi_sleep(str, opts);
	return opts;
}

TEST(AcpiSleepOptionRules, WordsSetTheirOptions)
{
	const struct {
		const char *option;
		unsigned long flags;
		bool s4_nohwsig, nonvs, nonvs_s3, old_ordering;
	} cases[] = {
		{"s3_bios", REALMODE_S3_BIOS, false, false, false, false},
		{"s3_bios,s3_mode", REALMODE_S3_BIOS | REALMODE_S3_MODE, false, false, false, false},
		{"s3_beep, \t,s3_mode", REALMODE_S3_BEEP | REALMODE_S3_MODE, false, false, false, false},
		{"nonvs_s3", 0, false, true, true, false},
		{"nonvs", 0, false, true, false, false},
		{"s4_nohwsig,old_ordering", 0, true, false, false, true},
		{"s3_biosXYZ", REALMODE_S3_BIOS, false, false, false, false},
		{"s3", 0, false, false, false, false},
		{"", 0, false, false, false, false},
		{",,,", 0, false, false, false, false},
		{"unknown,s3_mode", REALMODE_S3_MODE, false, false, false, false},
	};
	for (const auto &c : cases) {
		const acpi_sleep_options o = parse(c.option);
		EXPECT_EQ(o.realmode_flags, c.flags) << c.option;
		EXPECT_EQ(o.s4_nohwsig, c.s4_nohwsig) << c.option;
		EXPECT_EQ(o.nonvs, c.nonvs) << c.option;
		EXPECT_EQ(o.nonvs_s3, c.nonvs_s3) << c.option;
		EXPECT_EQ(o.old_ordering, c.old_ordering) << c.option;
	}
}

TEST(AcpiSleepOptionRules, NoOptionsAtAll)
{
	acpi_sleep_options o{};
	parse_acpi_sleep(nullptr, o);
	EXPECT_EQ(o.realmode_flags, 0ul);
}

} // namespace
