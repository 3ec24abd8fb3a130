// Code-page conversion on Windows through MultiByteToWideChar and
// WideCharToMultiByte, behind the three calls of the C library's iconv that
// the tool's code-page layer makes: a conversion between UTF-8 and a code
// page opened by iconv's name for it, run over a buffer with iconv's
// results (EILSEQ for a byte sequence or a character the other side cannot
// hold, EINVAL for a sequence cut off at the end of the input, E2BIG for a
// full output buffer), and closed.
#pragma once

#ifdef _WIN32

#include <cstddef>

namespace xdbtool {

using iconv_t = void*;

// (iconv_t)-1 with errno EINVAL when the system has no such code page.
iconv_t iconv_open(const char* to, const char* from);
size_t iconv(iconv_t conversion, char** in, size_t* in_left, char** out, size_t* out_left);
int iconv_close(iconv_t conversion);

}  // namespace xdbtool

#endif
