// A keyless one-byte digest for the tests of the algorithm registry, in the
// kernel and on the host: the sum of the data plus a tag, so that tests can
// tell implementations apart.
#pragma once

#include <crypto/hash.h>
#include <varno/string.h>

namespace tag_hash {

template <int Tag>
inline int init(struct shash_desc *desc)
{
	*static_cast<u8 *>(shash_desc_ctx(desc)) = Tag;
	return 0;
}

inline int update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	auto *sum = static_cast<u8 *>(shash_desc_ctx(desc));
	while (len--)
		*sum = static_cast<u8>(*sum + *data++);
	return 0;
}

inline int final(struct shash_desc *desc, u8 *out)
{
	*out = *static_cast<u8 *>(shash_desc_ctx(desc));
	return 0;
}

} // namespace tag_hash

// The digest `name` with the given driver name (none when null) and
// priority.
template <int Tag>
inline struct shash_alg tag_alg(const char *name, const char *driver, int priority)
{
	struct shash_alg a = {};
	a.init = tag_hash::init<Tag>;
	a.update = tag_hash::update;
	a.final = tag_hash::final;
	a.descsize = 1;
	a.digestsize = 1;
	a.base.cra_priority = priority;
	a.base.cra_blocksize = 1;
	strlcpy(a.base.cra_name, name, sizeof(a.base.cra_name));
	if (driver)
		strlcpy(a.base.cra_driver_name, driver, sizeof(a.base.cra_driver_name));
	return a;
}
