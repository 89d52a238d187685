// The library's version and identification texts.
#pragma once

namespace KaNuvCore {

class NuvVersion {
public:
    static const char* Version();
    static const char* ComponentVersion();
    static const char* FileVersion();
    static const char* LegalCopyright();
    static const char* CompanyName();
    static const char* ComponentName();
    static const char* BuildDate();
    static const char* Comments();
    static const char* CompilerVersion();
    // The whole "@(#)" identification block.
    static const char* What();
};

}  // namespace KaNuvCore
