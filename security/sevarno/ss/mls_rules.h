// The pure parts of the MLS code: how a level's categories are written as
// runs, how a computed label's range is chosen from a class's default-range
// setting, and how a login range is chosen for a user. Freestanding; the
// kernel's mls.cpp and the host tests use these.
#pragma once

#include <varno/types.h>

// Writes the category part of a level. `each(fn)` calls fn(value) for each
// category value of the level in increasing order; `name(value)` gives the
// category's primary name; `put(text)` appends text. Consecutive values are
// grouped into runs: a run of one is its name, a run of two is two items, a
// run of three or more "first.last". The first item is preceded by ":",
// later items by ",".
template <typename Each, typename Name, typename Put>
void mls_write_categories(Each &&each, Name &&name, Put &&put)
{
	bool any = false;
	bool first_item = true;
	u32 run_first = 0;
	u32 run_last = 0;
	auto item = [&](u32 value) {
		put(first_item ? ":" : ",");
		first_item = false;
		put(name(value));
	};
	auto flush = [&] {
		item(run_first);
		if (run_last == run_first)
			return;
		if (run_last == run_first + 1) {
			item(run_last);
			return;
		}
		put(".");
		put(name(run_last));
	};
	each([&](u32 value) {
		if (any && value == run_last + 1) {
			run_last = value;
			return;
		}
		if (any)
			flush();
		any = true;
		run_first = run_last = value;
	});
	if (any)
		flush();
}

// Which context and levels a class's default-range setting takes for a
// computed label. `from_target` says whether the target's range is used;
// `low` and `high` are the level indexes (0 low, 1 high) of the new low and
// high levels. Settings 1..6: source low, source high, source low-high,
// target low, target high, target low-high. Any other setting gives false.
struct mls_default_range_choice {
	bool from_target;
	int low;
	int high;
};

constexpr bool mls_default_range(unsigned int setting, mls_default_range_choice *out)
{
	switch (setting) {
	case 1: *out = {false, 0, 0}; return true;
	case 2: *out = {false, 1, 1}; return true;
	case 3: *out = {false, 0, 1}; return true;
	case 4: *out = {true, 0, 0}; return true;
	case 5: *out = {true, 1, 1}; return true;
	case 6: *out = {true, 0, 1}; return true;
	default: return false;
	}
}

// The range of a context offered to a user logging in from a context of
// range [f_low, f_high], for a user of range [u_low, u_high] and default
// level u_def. `dom(a, b)` says whether level a dominates level b. Fills
// *low and *high with pointers to the chosen levels and returns true, or
// returns false when no range fits.
template <typename Level, typename Dom>
bool mls_user_range(const Level *f_low, const Level *f_high, const Level *u_low,
		    const Level *u_high, const Level *u_def, Dom &&dom, const Level **low,
		    const Level **high)
{
	auto between = [&](const Level *l, const Level *lo, const Level *hi) {
		return dom(l, lo) && dom(hi, l);
	};
	if (between(u_def, f_low, f_high))
		*low = u_def;
	else if (between(f_low, u_def, u_high))
		*low = f_low;
	else if (between(f_high, u_low, u_def))
		*low = u_low;
	else
		return false;

	if (dom(u_high, f_high))
		*high = f_high;
	else if (dom(f_high, u_high))
		*high = u_high;
	else
		return false;
	return true;
}
