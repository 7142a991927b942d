// The file name a persistent-store record is shown under, and the size of
// the log text a dump expects to compress into a back end's buffer.
#include <varno/kernel.h>
#include <varno/pstore_record.h>
#include <varno/sprintf.h>

extern "C" int pstore_record_name(char *buf, size_t size, enum pstore_type_id type, const char *psname, u64 id,
				  bool compressed)
{
	const long long number = static_cast<long long>(id);
	switch (type) {
	case PSTORE_TYPE_DMESG:
		return snprintf(buf, size, "dmesg-%s-%lld%s", psname, number, compressed ? ".enc.z" : "");
	case PSTORE_TYPE_MCE:
		return snprintf(buf, size, "mce-%s-%lld", psname, number);
	case PSTORE_TYPE_CONSOLE:
		return snprintf(buf, size, "console-%s-%lld", psname, number);
	case PSTORE_TYPE_FTRACE:
		return snprintf(buf, size, "ftrace-%s-%lld", psname, number);
	case PSTORE_TYPE_PPC_RTAS:
		return snprintf(buf, size, "rtas-%s-%lld", psname, number);
	case PSTORE_TYPE_PPC_OF:
		return snprintf(buf, size, "powerpc-ofw-%s-%lld", psname, number);
	case PSTORE_TYPE_PPC_COMMON:
		return snprintf(buf, size, "powerpc-common-%s-%lld", psname, number);
	case PSTORE_TYPE_UNKNOWN:
		return snprintf(buf, size, "unknown-%s-%lld", psname, number);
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
