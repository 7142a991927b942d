// Frequency tables: the hardware limits a table gives a policy, limits
// checked against it, the entry that best meets a target, and the files
// that show a table. The arithmetic is in freq_table_rules.h.
#define pr_fmt(fmt) "freq_table: " fmt

#include "freq_table_rules.h"

#include <varno/cpufreq.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/sprintf.h>

namespace rules = freq_table_rules;

static_assert(rules::entry_invalid == ENTRY_INVALID && rules::table_end == TABLE_END &&
	      rules::boost_flag == BOOST_FREQ);
static_assert(rules::relation_l == RELATION_L && rules::relation_h == RELATION_H);

extern "C" int cpufreq_frequency_table_cpuinfo(struct cpufreq_policy *policy, struct cpufreq_frequency_table *table)
{
	const rules::hw_limits l = rules::table_limits(table, cpufreq_boost_enabled() != 0,
		[table](const struct cpufreq_frequency_table &e) {
			pr_debug("table entry %u: %u kHz\n", static_cast<unsigned int>(&e - table), e.frequency);
		});
	policy->min = policy->cpuinfo.min_freq = l.min_freq;
	policy->max = policy->cpuinfo.max_freq = l.max_freq;
	if (!l.any)
		return -EINVAL;
	return 0;
}
EXPORT_SYMBOL_GPL(cpufreq_frequency_table_cpuinfo);

extern "C" int cpufreq_table_validate_and_show(struct cpufreq_policy *policy, struct cpufreq_frequency_table *table)
{
	if (int ret = cpufreq_frequency_table_cpuinfo(policy, table))
		return ret;
	policy->freq_table = table;
	return 0;
}
EXPORT_SYMBOL_GPL(cpufreq_table_validate_and_show);

extern "C" int cpufreq_frequency_table_verify(struct cpufreq_policy *policy, struct cpufreq_frequency_table *table)
{
	pr_debug("request for verification of policy (%u - %u kHz) for cpu %u\n", policy->min, policy->max,
		 policy->cpu);
	rules::verify_limits(table, policy->cpuinfo.min_freq, policy->cpuinfo.max_freq, policy->min, policy->max);
	pr_debug("verification lead to (%u - %u kHz) for cpu %u\n", policy->min, policy->max, policy->cpu);
	return 0;
}
EXPORT_SYMBOL_GPL(cpufreq_frequency_table_verify);

// The policy's own table: verification runs on copies of a policy, which
// carry it along.
extern "C" int cpufreq_generic_frequency_table_verify(struct cpufreq_policy *policy)
{
	struct cpufreq_frequency_table *table = policy->freq_table;
	if (!table)
		return -ENODEV;
	return cpufreq_frequency_table_verify(policy, table);
}
EXPORT_SYMBOL_GPL(cpufreq_generic_frequency_table_verify);

extern "C" int cpufreq_frequency_table_target(struct cpufreq_policy *policy, struct cpufreq_frequency_table *table,
					      unsigned int target_freq, unsigned int relation, unsigned int *index)
{
	pr_debug("request for target %u kHz (relation: %u) for cpu %u\n", target_freq, relation, policy->cpu);
	const int found = rules::find_target(table, policy->min, policy->max, target_freq, relation);
	if (found < 0)
		return -EINVAL;
	*index = static_cast<unsigned int>(found);
	pr_debug("target index is %u, freq is:%u kHz\n", *index, table[found].frequency);
	return 0;
}
EXPORT_SYMBOL_GPL(cpufreq_frequency_table_target);

extern "C" int cpufreq_frequency_table_get_index(struct cpufreq_policy *policy, unsigned int freq)
{
	struct cpufreq_frequency_table *table = policy->freq_table;
	if (!table) {
		pr_debug("%s: Unable to find frequency table\n", __func__);
		return -ENOENT;
	}
	const int found = rules::find_index(table, freq);
	return found < 0 ? -EINVAL : found;
}
EXPORT_SYMBOL_GPL(cpufreq_frequency_table_get_index);

// The frequencies of the valid entries with (boost) or without the boost
// flag, each followed by a blank; -ENODEV without a table.
static ssize_t show_available_freqs(struct cpufreq_policy *policy, char *buf, bool boost)
{
	const struct cpufreq_frequency_table *table = policy->freq_table;
	if (!table)
		return -ENODEV;
	ssize_t count = 0;
	rules::for_each_valid_entry(table, [&](unsigned int, const struct cpufreq_frequency_table &e) {
		if (((e.flags & BOOST_FREQ) != 0) != boost)
			return;
		count += scnprintf(buf + count, PAGE_SIZE - static_cast<size_t>(count), "%d ",
				   static_cast<int>(e.frequency));
	});
	count += scnprintf(buf + count, PAGE_SIZE - static_cast<size_t>(count), "\n");
	return count;
}

static ssize_t show_scaling_available_frequencies(struct cpufreq_policy *policy, char *buf)
{
	return show_available_freqs(policy, buf, false);
}

static ssize_t show_scaling_boost_frequencies(struct cpufreq_policy *policy, char *buf)
{
	return show_available_freqs(policy, buf, true);
}

extern "C" {
struct freq_attr cpufreq_freq_attr_scaling_available_freqs = {
	.attr = {.name = "scaling_available_frequencies", .mode = 0444},
	.show = show_scaling_available_frequencies,
	.store = nullptr,
};
struct freq_attr cpufreq_freq_attr_scaling_boost_freqs = {
	.attr = {.name = "scaling_boost_frequencies", .mode = 0444},
	.show = show_scaling_boost_frequencies,
	.store = nullptr,
};
struct freq_attr *cpufreq_generic_attr[] = {
	&cpufreq_freq_attr_scaling_available_freqs,
	nullptr,
};
}
EXPORT_SYMBOL_GPL(cpufreq_freq_attr_scaling_available_freqs);
EXPORT_SYMBOL_GPL(cpufreq_freq_attr_scaling_boost_freqs);
EXPORT_SYMBOL_GPL(cpufreq_generic_attr);
