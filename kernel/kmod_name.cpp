// The checks on module request names and the request limit (see
// <varno/kmod_name.h>).
#include <varno/errno.h>
#include <varno/kmod_name.h>

namespace {

constexpr int MAX_KMOD_CONCURRENT = 50;

constexpr bool refused_in_name(unsigned char c)
{
	return c == '/' || c <= ' ' || c == 0x7f;
}

} // namespace

extern "C" int module_request_name_check(const char *name, size_t len)
{
	if (len >= MODULE_NAME_LEN)
		return -ENAMETOOLONG;
	if (len == 0 || name[0] == '-')
		return -EINVAL;
	for (size_t i = 0; i < len; i++) {
		if (refused_in_name(static_cast<unsigned char>(name[i])))
			return -EINVAL;
	}
	return 0;
}

extern "C" int module_request_limit(int max_threads)
{
	int half = max_threads / 2;
	return half < MAX_KMOD_CONCURRENT ? half : MAX_KMOD_CONCURRENT;
}
