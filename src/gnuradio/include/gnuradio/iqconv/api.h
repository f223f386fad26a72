// Symbol visibility of the block's library.
#pragma once
#include <gnuradio/attributes.h>

#ifdef gnuradio_iqconv_EXPORTS
#define IQCONV_API __GR_ATTR_EXPORT
#else
#define IQCONV_API __GR_ATTR_IMPORT
#endif
