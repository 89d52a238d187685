/*
 * Fixes the library's identification fields as macros when it is built. They are assembled into
 * one static block of "@(#)"-tagged lines, and the single fields and the whole block are returned
 * through the WhatString and NuvVersion getters. Both sets of getters read the same macros, so
 * their answers always agree.
 */
#include "KaNuvCore/WhatString.h"
#include "KaNuvCore/NuvVersion.h"

// The field values, fixed when the library is built. The block below is one
// static text so that a plain search of the file ("what") finds it.
#define NUV_W_CR "Copyright (c) 2026 KaNuv developers. All rights reserved."
#define NUV_W_NAME "KaNuv Communication Library"
// One version string serves Ver, FileV and every version getter of NuvVersion.
#define NUV_W_VER "01.00.000"
#define NUV_W_FILEN "libkanuv.so"
#define NUV_W_RTYPE "Released"
#ifndef KANUV_BUILD_DATE
// The build may pass the date in; otherwise a placeholder of the same shape is used.
#define KANUV_BUILD_DATE "00000000_0000"
#endif
#define NUV_W_CBID KANUV_BUILD_DATE
#define NUV_W_OS "Linux"
// Fixed text, not detected on the machine that runs the library.
#define NUV_W_OSV "5.10 6.1"
#if defined(__x86_64__)
// Chosen from predefined compiler macros; any other target reports "unknown".
#define NUV_W_ARCH "x86_64"
#elif defined(__aarch64__)
#define NUV_W_ARCH "aarch64"
#else
#define NUV_W_ARCH "unknown"
#endif
#if __SIZEOF_POINTER__ == 8
// Eight-byte pointers give "64"; any other size gives "32".
#define NUV_W_BITS "64"
#else
#define NUV_W_BITS "32"
#endif
#define NUV_W_DESC "HTTP/HTTPS communication library"
#define NUV_W_BUILD "0000"
#ifndef KANUV_BUILD_OS
// Like the build date, the build system can override this value.
#define KANUV_BUILD_OS "Linux"
#endif
#define NUV_W_BUILDOS KANUV_BUILD_OS
#if defined(__clang__)
// Clang is tested first because it also defines __GNUC__ and would otherwise be reported as g++.
#define NUV_W_COMPILER "clang " __clang_version__
#elif defined(__GNUC__)
#define NUV_W_COMPILER "g++ " __VERSION__
#else
#define NUV_W_COMPILER "unknown compiler"
#endif

namespace {

// Adjacent literals join into one array, with the tags padded to a common column between BegWS and
// EndWS. The unnamed namespace leaves GetWhat and What as the only ways to reach it.
const char kWhat[] =
    "@(#)BegWS    :1.0\n"
    "@(#)CR       :" NUV_W_CR
    "\n"
    "@(#)Name     :" NUV_W_NAME
    "\n"
    "@(#)Ver      :" NUV_W_VER
    "\n"
    "@(#)FileN    :" NUV_W_FILEN
    "\n"
    "@(#)FileV    :" NUV_W_VER
    "\n"
    "@(#)Rtype    :" NUV_W_RTYPE
    "\n"
    "@(#)CBID     :" NUV_W_CBID
    "\n"
    "@(#)OS       :" NUV_W_OS
    "\n"
    "@(#)OSV      :" NUV_W_OSV
    "\n"
    "@(#)Arch     :" NUV_W_ARCH
    "\n"
    "@(#)Bits     :" NUV_W_BITS
    "\n"
    "@(#)Desc     :" NUV_W_DESC
    "\n"
    "@(#)Build    :" NUV_W_BUILD
    "\n"
    "@(#)BuildOS  :" NUV_W_BUILDOS
    "\n"
    "@(#)Compiler :" NUV_W_COMPILER
    "\n"
    "@(#)EndWS    :\n";

}  // namespace

namespace KaNuvCore {

const char* WhatString::GetCR() { return NUV_W_CR; }
const char* WhatString::GetName() { return NUV_W_NAME; }
const char* WhatString::GetVer() { return NUV_W_VER; }
const char* WhatString::GetFileN() { return NUV_W_FILEN; }
const char* WhatString::GetFileV() { return NUV_W_VER; }
const char* WhatString::GetRtype() { return NUV_W_RTYPE; }
const char* WhatString::GetCBID() { return NUV_W_CBID; }
const char* WhatString::GetOS() { return NUV_W_OS; }
const char* WhatString::GetOSV() { return NUV_W_OSV; }
const char* WhatString::GetArch() { return NUV_W_ARCH; }
const char* WhatString::GetBits() { return NUV_W_BITS; }
const char* WhatString::GetDesc() { return NUV_W_DESC; }
const char* WhatString::GetBuild() { return NUV_W_BUILD; }
const char* WhatString::GetBuildOS() { return NUV_W_BUILDOS; }
const char* WhatString::GetCompiler() { return NUV_W_COMPILER; }
const char* WhatString::GetWhat() { return kWhat; }

const char* NuvVersion::Version() { return NUV_W_VER; }
const char* NuvVersion::ComponentVersion() { return NUV_W_VER; }
const char* NuvVersion::FileVersion() { return NUV_W_VER; }
const char* NuvVersion::LegalCopyright() { return NUV_W_CR; }
// The only getter whose value is a literal rather than one of the macros, so it does not appear in
// the block.
const char* NuvVersion::CompanyName() { return "KaNuv developers"; }
const char* NuvVersion::ComponentName() { return NUV_W_NAME; }
const char* NuvVersion::BuildDate() { return NUV_W_CBID; }
const char* NuvVersion::Comments() { return NUV_W_DESC; }
const char* NuvVersion::CompilerVersion() { return NUV_W_COMPILER; }
// Returns the same array as WhatString::GetWhat.
const char* NuvVersion::What() { return kWhat; }

}  // namespace KaNuvCore
