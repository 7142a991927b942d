// Host test programs also see the C library's field macros st_atime,
// st_mtime and st_ctime. A header that declares records with fields of
// those names includes this file before them and
// <uapi/varno/stat_field_macros_back.h> after them, so that the macros are
// set aside only while the records are declared. Included once per such
// header, hence no include guard; the two files must stay a pair.
#if __STDC_HOSTED__
#pragma push_macro("st_atime")
#pragma push_macro("st_mtime")
#pragma push_macro("st_ctime")
#undef st_atime
#undef st_mtime
#undef st_ctime
#endif
