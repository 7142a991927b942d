// Memory-type range registers: the saved boot-CPU state and the type
// lookup the PAT code asks. The registers are not read into the state
// yet, so `mtrr_state_set` stays false and every range answers 0xff
// (no MTRR information); the lookup itself is the one the host tests run.
#include <asm/mtrr.h>
#include <asm/mtrr_rules.h>
#include <varno/bug.h>

namespace {

using namespace mtrr_rules;

// Written once on the boot CPU before other CPUs run, read-only after.
constinit mtrr_state_type mtrr_state{};
constinit bool mtrr_state_set = false;
constinit u64 mtrr_tom2 = 0;
constinit unsigned num_var_ranges = 0;
constinit unsigned long size_or_mask = 0;

} // namespace

extern "C" u8 mtrr_type_lookup(u64 start, u64 end)
{
	const lookup_view v{&mtrr_state, mtrr_state_set, num_var_ranges, size_or_mask, mtrr_tom2};
	const lookup_result r = type_lookup(v, start, end);
	// A register that splits a range at or below its start is a broken
	// register set; the lookup stepped one page on so that it ends.
	WARN_ON_ONCE(r.bad_partial_end);
	return r.type;
}
