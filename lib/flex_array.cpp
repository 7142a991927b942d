// Flexible arrays. Small arrays keep their elements in the base block
// where the part pointers would be; larger ones keep element n in part
// n / elems_per_part, allocated when first written.
#include <varno/errno.h>
#include <varno/flex_array.h>
#include <varno/slab.h>
#include <varno/string.h>

struct flex_array_part {
	char elements[FLEX_ARRAY_PART_SIZE];
};
static_assert(sizeof(struct flex_array_part) == FLEX_ARRAY_PART_SIZE);

namespace {

bool elements_fit_in_base(const flex_array *fa)
{
	size_t data_size = static_cast<size_t>(fa->element_size) * fa->total_nr_elements;
	return data_size <= FLEX_ARRAY_BASE_BYTES_LEFT;
}

unsigned int fa_element_to_part_nr(const flex_array *fa, unsigned int element_nr)
{
	return reciprocal_divide(element_nr, fa->reciprocal_elems);
}

unsigned int index_inside_part(const flex_array *fa, unsigned int element_nr, unsigned int part_nr)
{
	unsigned int part_offset = element_nr - part_nr * fa->elems_per_part;
	return part_offset * fa->element_size;
}

flex_array_part *__fa_get_part(flex_array *fa, unsigned int part_nr, gfp_t flags)
{
	flex_array_part *part = fa->parts[part_nr];
	if (!part) {
		part = static_cast<flex_array_part *>(kmalloc(sizeof(flex_array_part), flags));
		if (!part)
			return nullptr;
		if (!(flags & GFP_ZERO))
			memset(part, FLEX_ARRAY_FREE, sizeof(flex_array_part));
		fa->parts[part_nr] = part;
	}
	return part;
}

bool part_is_free(const flex_array_part *part)
{
	for (size_t i = 0; i < sizeof(part->elements); i++)
		if (static_cast<unsigned char>(part->elements[i]) != FLEX_ARRAY_FREE)
			return false;
	return true;
}

} // namespace

extern "C" struct flex_array *flex_array_alloc(int element_size, unsigned int total, gfp_t flags)
{
	if (element_size < 0 || element_size > FLEX_ARRAY_PART_SIZE)
		return nullptr;
	unsigned int elems_per_part = element_size ? FLEX_ARRAY_PART_SIZE / element_size : 0;
	unsigned long max_size = FLEX_ARRAY_NR_BASE_PTRS * static_cast<unsigned long>(elems_per_part);
	if (total > max_size)
		return nullptr;

	auto *ret = static_cast<flex_array *>(kzalloc(sizeof(flex_array), flags));
	if (!ret)
		return nullptr;
	ret->element_size = element_size;
	ret->total_nr_elements = static_cast<int>(total);
	ret->elems_per_part = static_cast<int>(elems_per_part);
	if (elems_per_part)
		ret->reciprocal_elems = reciprocal_value(elems_per_part);
	if (elements_fit_in_base(ret) && !(flags & GFP_ZERO))
		memset(&ret->parts[0], FLEX_ARRAY_FREE, FLEX_ARRAY_BASE_BYTES_LEFT);
	return ret;
}

extern "C" void flex_array_free_parts(struct flex_array *fa)
{
	if (elements_fit_in_base(fa))
		return;
	for (unsigned int part_nr = 0; part_nr < FLEX_ARRAY_NR_BASE_PTRS; part_nr++) {
		kfree(fa->parts[part_nr]);
		fa->parts[part_nr] = nullptr;
	}
}

extern "C" void flex_array_free(struct flex_array *fa)
{
	flex_array_free_parts(fa);
	kfree(fa);
}

// Where element element_nr lives: inside the base when everything fits
// there, otherwise in the part get_part hands back (nullptr when it has
// none). Storing allocates the part; reading and clearing only look.
template <typename GetPart>
static char *element_slot(struct flex_array *fa, unsigned int element_nr, GetPart get_part)
{
	if (elements_fit_in_base(fa))
		return reinterpret_cast<char *>(&fa->parts[0]) + element_nr * fa->element_size;
	unsigned int part_nr = fa_element_to_part_nr(fa, element_nr);
	flex_array_part *part = get_part(part_nr);
	if (!part)
		return nullptr;
	return &part->elements[index_inside_part(fa, element_nr, part_nr)];
}

static auto existing_part(struct flex_array *fa)
{
	return [fa](unsigned int part_nr) { return fa->parts[part_nr]; };
}

extern "C" int flex_array_put(struct flex_array *fa, unsigned int element_nr, void *src, gfp_t flags)
{
	if (!fa->element_size)
		return 0;
	if (element_nr >= static_cast<unsigned int>(fa->total_nr_elements))
		return -ENOSPC;
	char *dst = element_slot(fa, element_nr, [&](unsigned int part_nr) {
		return __fa_get_part(fa, part_nr, flags);
	});
	if (!dst)
		return -ENOMEM;
	memcpy(dst, src, fa->element_size);
	return 0;
}

extern "C" int flex_array_clear(struct flex_array *fa, unsigned int element_nr)
{
	if (!fa->element_size)
		return 0;
	if (element_nr >= static_cast<unsigned int>(fa->total_nr_elements))
		return -ENOSPC;
	char *dst = element_slot(fa, element_nr, existing_part(fa));
	if (!dst)
		return -EINVAL;
	memset(dst, FLEX_ARRAY_FREE, fa->element_size);
	return 0;
}

extern "C" int flex_array_prealloc(struct flex_array *fa, unsigned int start,
				   unsigned int nr_elements, gfp_t flags)
{
	if (!start && !nr_elements)
		return 0;
	if (start >= static_cast<unsigned int>(fa->total_nr_elements))
		return -ENOSPC;
	if (!nr_elements)
		return 0;
	unsigned int end = start + nr_elements - 1;
	if (end < start || end >= static_cast<unsigned int>(fa->total_nr_elements))
		return -ENOSPC;
	if (!fa->element_size || elements_fit_in_base(fa))
		return 0;
	unsigned int start_part = fa_element_to_part_nr(fa, start);
	unsigned int end_part = fa_element_to_part_nr(fa, end);
	for (unsigned int part_nr = start_part; part_nr <= end_part; part_nr++)
		if (!__fa_get_part(fa, part_nr, flags))
			return -ENOMEM;
	return 0;
}

extern "C" void *flex_array_get(struct flex_array *fa, unsigned int element_nr)
{
	if (!fa->element_size)
		return nullptr;
	if (element_nr >= static_cast<unsigned int>(fa->total_nr_elements))
		return nullptr;
	return element_slot(fa, element_nr, existing_part(fa));
}

extern "C" void *flex_array_get_ptr(struct flex_array *fa, unsigned int element_nr)
{
	void **tmp = static_cast<void **>(flex_array_get(fa, element_nr));
	return tmp ? *tmp : nullptr;
}

extern "C" int flex_array_shrink(struct flex_array *fa)
{
	int ret = 0;
	if (!fa->total_nr_elements || !fa->element_size)
		return 0;
	if (elements_fit_in_base(fa))
		return 0;
	for (unsigned int part_nr = 0; part_nr < FLEX_ARRAY_NR_BASE_PTRS; part_nr++) {
		flex_array_part *part = fa->parts[part_nr];
		if (part && part_is_free(part)) {
			fa->parts[part_nr] = nullptr;
			kfree(part);
			ret++;
		}
	}
	return ret;
}
