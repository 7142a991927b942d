// Copies between kernel buffers and user I/O vectors. Each walk takes what
// it can from each entry in order and stops at the first failed user copy.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/uaccess.h>
#include <varno/uio.h>

namespace {

size_t take(size_t want, size_t have)
{
	return want < have ? want : have;
}

} // namespace

extern "C" {

int memcpy_fromiovec(unsigned char *kdata, struct iovec *iov, int len)
{
	while (len > 0) {
		if (iov->iov_len) {
			size_t n = take(static_cast<size_t>(len), iov->iov_len);
			if (copy_from_user(kdata, iov->iov_base, n))
				return -EFAULT;
			len -= static_cast<int>(n);
			kdata += n;
			iov->iov_base = static_cast<char *>(iov->iov_base) + n;
			iov->iov_len -= n;
		}
		iov++;
	}
	return 0;
}
EXPORT_SYMBOL(memcpy_fromiovec);

int memcpy_toiovec(struct iovec *iov, unsigned char *kdata, int len)
{
	while (len > 0) {
		if (iov->iov_len) {
			size_t n = take(static_cast<size_t>(len), iov->iov_len);
			if (copy_to_user(iov->iov_base, kdata, n))
				return -EFAULT;
			len -= static_cast<int>(n);
			kdata += n;
			iov->iov_base = static_cast<char *>(iov->iov_base) + n;
			iov->iov_len -= n;
		}
		iov++;
	}
	return 0;
}
EXPORT_SYMBOL(memcpy_toiovec);

int memcpy_fromiovecend(unsigned char *kdata, const struct iovec *iov, int offset, int len)
{
	if (len <= 0)
		return 0;
	// Whole entries the offset passes over.
	for (; static_cast<size_t>(offset) >= iov->iov_len; iov++)
		offset -= static_cast<int>(iov->iov_len);
	while (len > 0) {
		size_t n = take(static_cast<size_t>(len), iov->iov_len - static_cast<size_t>(offset));
		if (copy_from_user(kdata, static_cast<char *>(iov->iov_base) + offset, n))
			return -EFAULT;
		offset = 0;
		kdata += n;
		len -= static_cast<int>(n);
		iov++;
	}
	return 0;
}
EXPORT_SYMBOL(memcpy_fromiovecend);

int memcpy_toiovecend(const struct iovec *iov, unsigned char *kdata, int offset, int len)
{
	if (len <= 0)
		return 0;
	for (; static_cast<size_t>(offset) >= iov->iov_len; iov++)
		offset -= static_cast<int>(iov->iov_len);
	while (len > 0) {
		size_t n = take(static_cast<size_t>(len), iov->iov_len - static_cast<size_t>(offset));
		if (copy_to_user(static_cast<char *>(iov->iov_base) + offset, kdata, n))
			return -EFAULT;
		offset = 0;
		kdata += n;
		len -= static_cast<int>(n);
		iov++;
	}
	return 0;
}
EXPORT_SYMBOL(memcpy_toiovecend);

} // extern "C"
