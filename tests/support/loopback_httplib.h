// The one way test code includes cpp-httplib.
//
// Debian ships httplib as a compiled library (libcpp-httplib) built with
// OpenSSL, zlib and Brotli support; those switches change the layout of
// httplib::Request, so every file that touches httplib types must see the
// same ones the library was built with. Include this instead of <httplib.h>.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT 1
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT 1
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT 1
#endif

#include <httplib.h>
