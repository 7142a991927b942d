// The device power state that a device's power-resource lists imply, and
// where a resource goes in a list kept by declared order. Freestanding,
// so that the host tests run the routines the kernel runs.
#pragma once

namespace acpi_power_rules {

constexpr int d0 = 0, d3hot = 3, d3cold = 4;

// What reading one list found: an error (negative errno), or whether the
// list is empty and, when not, whether every resource in it is on.
struct ListState {
	int error;
	bool empty;
	bool all_on;
};

struct InferredState {
	int error;
	int state;
};

// The shallowest of D0..D3hot whose non-empty list is all on; D3cold when
// none is. read(state) reads that state's list; an error ends the search.
template <typename Read> constexpr InferredState inferred_state(Read &&read)
{
	for (int state = d0; state <= d3hot; state++) {
		const ListState list = read(state);
		if (list.error)
			return {list.error, d3cold};
		if (!list.empty && list.all_on)
			return {0, state};
	}
	return {0, d3cold};
}

// A new entry of declared order `order` goes before the first entry of a
// higher order, so that equal orders keep the order they came in.
constexpr bool goes_before(unsigned int order, unsigned int entry_order) { return order < entry_order; }

} // namespace acpi_power_rules
