// Gives back the C library's field macros that
// <uapi/varno/stat_field_macros_aside.h> set aside. No include guard: see
// there.
#if __STDC_HOSTED__
#pragma pop_macro("st_atime")
#pragma pop_macro("st_mtime")
#pragma pop_macro("st_ctime")
#endif
