// The file name a persistent-store record is shown under, and the size of
// the log text a dump expects to compress into a back end's buffer.
#include <varno/kernel.h>
#include <varno/pstore_record.h>
#include <varno/sprintf.h>

namespace {

struct record_kind {
	enum pstore_type_id type;
	const char *prefix;
};

// The name a record of each kind starts with; only a compressed dump
// record ends in ".enc.z".
constexpr record_kind record_kinds[] = {
	{PSTORE_TYPE_DMESG, "dmesg"},
	{PSTORE_TYPE_MCE, "mce"},
	{PSTORE_TYPE_CONSOLE, "console"},
	{PSTORE_TYPE_FTRACE, "ftrace"},
	{PSTORE_TYPE_PPC_RTAS, "rtas"},
	{PSTORE_TYPE_PPC_OF, "powerpc-ofw"},
	{PSTORE_TYPE_PPC_COMMON, "powerpc-common"},
	{PSTORE_TYPE_UNKNOWN, "unknown"},
};

} // namespace

extern "C" int pstore_record_name(char *buf, size_t size, enum pstore_type_id type, const char *psname, u64 id,
				  bool compressed)
{
	const long long number = static_cast<long long>(id);
	for (const record_kind &kind : record_kinds) {
		if (kind.type == type) {
			const bool zipped = compressed && type == PSTORE_TYPE_DMESG;
			return snprintf(buf, size, "%s-%s-%lld%s", kind.prefix, psname, number, zipped ? ".enc.z" : "");
		}
	}
	return snprintf(buf, size, "type%d-%s-%lld", static_cast<int>(type), psname, number);
}

extern "C" size_t pstore_uncompressed_size(size_t bufsize)
{
	unsigned long divisor;
	if (bufsize >= 1000 && bufsize <= 2000)
		divisor = 56;
	else if (bufsize > 2000 && bufsize <= 3000)
		divisor = 54;
	else if (bufsize > 3000 && bufsize < 4000)
		divisor = 52;
	else if (bufsize >= 4000 && bufsize <= 10000)
		divisor = 45;
	else
		divisor = 60;
	return bufsize * 100 / divisor;
}
