// Field getters of the "@(#)" identification block, for the version page.
#pragma once

namespace KaNuvCore {

// Every member is static, so each field is read as WhatString::GetVer() and the like, with no
// object to make, and each result is a read-only C string.
class WhatString {
public:
    static const char* GetCR();
    static const char* GetName();
    static const char* GetVer();
    static const char* GetFileN();
    static const char* GetFileV();
    static const char* GetRtype();
    static const char* GetCBID();
    static const char* GetOS();
    static const char* GetOSV();
    static const char* GetArch();
    static const char* GetBits();
    static const char* GetDesc();
    static const char* GetBuild();
    static const char* GetBuildOS();
    static const char* GetCompiler();
    static const char* GetWhat();
};

}  // namespace KaNuvCore
