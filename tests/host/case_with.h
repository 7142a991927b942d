// A case of a table made from a base case and one change to it, so that a
// row says only how it differs: with(plain(), [](auto &c) { c.reuse = true; }).
#pragma once

template <typename Case, typename Change>
Case with(Case base, Change change)
{
	change(base);
	return base;
}
