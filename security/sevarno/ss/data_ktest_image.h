// A small little-endian byte image for the security server's data tests:
// crafted policy-file fragments for the readers, and a cursor over them.
#pragma once

#include <varno/types.h>

#include "policydb_rules.h"

struct data_ktest_image {
	unsigned char bytes[512] = {};
	size_t len = 0;
	bool overflow = false;

	data_ktest_image &u8s(u64 v, unsigned n)
	{
		if (len + n > sizeof(bytes)) {
			overflow = true;
			return *this;
		}
		for (unsigned i = 0; i < n; i++)
			bytes[len++] = u8(v >> (8 * i));
		return *this;
	}
	data_ktest_image &le16(u16 v) { return u8s(v, 2); }
	data_ktest_image &le32(u32 v) { return u8s(v, 4); }
	data_ktest_image &le64(u64 v) { return u8s(v, 8); }
	// A new-form access vector rule.
	data_ktest_image &rule(u16 source, u16 target, u16 tclass, u16 specified, u32 data)
	{
		return le16(source).le16(target).le16(tclass).le16(specified).le32(data);
	}

	// A cursor over the bytes written so far.
	struct policy_file cursor() { return {reinterpret_cast<char *>(bytes), len}; }
};
