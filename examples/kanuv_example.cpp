// Prints the library's identification block.
#include <cstdio>
#include "KaNuvCore/NuvVersion.h"

int main() {
    std::printf("KaNuv %s\n%s", KaNuvCore::NuvVersion::Version(), KaNuvCore::NuvVersion::What());
    return 0;
}
