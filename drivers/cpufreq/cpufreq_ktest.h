// Helpers of the in-kernel tests of frequency scaling and its governors.
#pragma once

#include <asm/processor.h>
#include <varno/cpumask.h>

// While it lives, every processor's TSC counts as constant, so that the
// TSC's transition listener leaves the system's clock and delay loops
// alone through a stand-in driver's fake transitions (a real TSC does not
// change its rate for them). Bits it set are cleared again at the end.
class ConstantTscWhileTesting {
public:
	ConstantTscWhileTesting()
	{
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			if (cpu < max_cpus && !cpu_has(&cpu_data(cpu), X86_FEATURE_CONSTANT_TSC)) {
				set_cpu_cap(&cpu_data(cpu), X86_FEATURE_CONSTANT_TSC);
				set_ |= 1ull << cpu;
			}
		}
	}
	~ConstantTscWhileTesting()
	{
		for (unsigned int cpu = 0; cpu < max_cpus; cpu++)
			if (set_ & (1ull << cpu))
				clear_cpu_cap(&cpu_data(cpu), X86_FEATURE_CONSTANT_TSC);
	}
	ConstantTscWhileTesting(const ConstantTscWhileTesting &) = delete;
	ConstantTscWhileTesting &operator=(const ConstantTscWhileTesting &) = delete;

private:
	static constexpr unsigned int max_cpus = 64;
	unsigned long long set_ = 0;
};
