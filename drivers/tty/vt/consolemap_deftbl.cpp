// The default Unicode map, loaded at start-up: for each glyph position of
// a code page 437 font the code points it shows.
#include "consolemap_internal.h"

namespace {

// Every position with more than one code point still carries its code
// page 437 one.
constexpr bool extras_keep_the_code_page()
{
	for (const consolemap_rules::ExtraCodes &e : consolemap_rules::default_extras) {
		bool found = false;
		for (int i = 0; i < e.count; i++)
			found = found || e.ucs[i] == consolemap_rules::pc_code_point(e.pos);
		if (!found)
			return false;
	}
	return true;
}
static_assert(extras_keep_the_code_page());

} // namespace

constinit const consolemap_rules::DefaultUnimap default_unimap = consolemap_rules::make_default_unimap();
