// The frequency-table functions on policies: limits from a table, their
// verification, target and index lookups, and the table files.
#include <varno/cpufreq.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/string.h>

namespace {

constinit struct cpufreq_frequency_table table[] = {
	{0, 0, 800000},
	{0, 0, ENTRY_INVALID},
	{0, 0, 1600000},
	{0, 0, 2400000},
	{BOOST_FREQ, 0, 3000000},
	{0, 0, TABLE_END},
};

} // namespace

KTEST(freq_table, limits_come_from_the_counted_entries)
{
	struct cpufreq_policy policy = {};
	KT_EXPECT_EQ(cpufreq_table_validate_and_show(&policy, table), 0);
	KT_EXPECT(policy.freq_table == table);
	KT_EXPECT_EQ(policy.cpuinfo.min_freq, 800000u);
	KT_EXPECT_EQ(policy.cpuinfo.max_freq, 2400000u);
	KT_EXPECT_EQ(policy.min, 800000u);
	KT_EXPECT_EQ(policy.max, 2400000u);

	struct cpufreq_frequency_table boost_only[] = {{BOOST_FREQ, 0, 3000000}, {0, 0, TABLE_END}};
	struct cpufreq_policy other = {};
	KT_EXPECT_EQ(cpufreq_table_validate_and_show(&other, boost_only), -EINVAL);
	KT_EXPECT(other.freq_table == nullptr);
	KT_EXPECT_EQ(other.cpuinfo.min_freq, 0xFFFFFFFFu);
	KT_EXPECT_EQ(other.cpuinfo.max_freq, 0u);
}

KTEST(freq_table, verification_and_lookups_on_a_policy)
{
	struct cpufreq_frequency_table sparse[] = {{0, 0, 800000}, {0, 0, 1200000}, {0, 0, TABLE_END}};
	struct cpufreq_policy policy = {};
	policy.cpuinfo.min_freq = 800000;
	policy.cpuinfo.max_freq = 1200000;
	policy.min = policy.max = 1000000;
	KT_EXPECT_EQ(cpufreq_frequency_table_verify(&policy, sparse), 0);
	KT_EXPECT_EQ(policy.min, 1000000u);
	KT_EXPECT_EQ(policy.max, 1200000u);

	struct cpufreq_policy p = {};
	KT_ASSERT_EQ(cpufreq_frequency_table_cpuinfo(&p, table), 0);
	unsigned int index = 99;
	KT_EXPECT_EQ(cpufreq_frequency_table_target(&p, table, 2000000, RELATION_L, &index), 0);
	KT_EXPECT_EQ(index, 3u);
	KT_EXPECT_EQ(cpufreq_frequency_table_target(&p, table, 2000000, RELATION_H, &index), 0);
	KT_EXPECT_EQ(index, 2u);
	p.min = p.max = 1000000;
	KT_EXPECT_EQ(cpufreq_frequency_table_target(&p, table, 1000000, RELATION_L, &index), -EINVAL);
	// The index of a listed frequency; a policy without a table has none.
	KT_EXPECT_EQ(cpufreq_frequency_table_get_index(&p, 800000), -ENOENT);
	KT_EXPECT_EQ(cpufreq_generic_frequency_table_verify(&p), -ENODEV);
	p.freq_table = table;
	KT_EXPECT_EQ(cpufreq_frequency_table_get_index(&p, 1600000), 2);
	KT_EXPECT_EQ(cpufreq_frequency_table_get_index(&p, 1000000), -EINVAL);
	KT_EXPECT_EQ(cpufreq_frequency_table_get_index(&p, ENTRY_INVALID), -EINVAL);
}

KTEST(freq_table, files_list_the_ordinary_and_the_boost_frequencies)
{
	struct cpufreq_policy policy = {};
	char buf[PAGE_SIZE];
	KT_EXPECT_EQ(cpufreq_freq_attr_scaling_available_freqs.show(&policy, buf), -ENODEV);
	KT_EXPECT_EQ(cpufreq_freq_attr_scaling_boost_freqs.show(&policy, buf), -ENODEV);
	policy.freq_table = table;
	KT_EXPECT(cpufreq_freq_attr_scaling_available_freqs.show(&policy, buf) > 0);
	KT_EXPECT_STREQ(buf, "800000 1600000 2400000 \n");
	KT_EXPECT(cpufreq_freq_attr_scaling_boost_freqs.show(&policy, buf) > 0);
	KT_EXPECT_STREQ(buf, "3000000 \n");
	KT_EXPECT(cpufreq_generic_attr[0] == &cpufreq_freq_attr_scaling_available_freqs);
	KT_EXPECT(cpufreq_generic_attr[1] == nullptr);
}
