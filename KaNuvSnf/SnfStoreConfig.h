// The settings a store facade reads once, when it is built: the buffer directory, the buffer size
// limit and the priority boundary, each looked up in the passed configuration, then in the
// extension namespace "nuv.snf.ext.<component>.<name>", then in "nuv.snf" (the first non-empty
// value wins).
#pragma once
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSnf {

class SnfStoreConfig {
public:
    // Reads the three settings; the buffer path ends with exactly one '/'. Nothing is created.
    static SnfStoreConfig Read(const KaPaxConfig::Configuration_t& cfg);

    // The buffer path for a configured value (empty: the default below the data directory) and
    // an application name, ending with exactly one '/'.
    static KaPaxStr::String_t BufferPath(const KaPaxStr::String_t& value, const KaPaxStr::String_t& appName);
    // A number as atoi reads it (leading blanks, a sign, the leading digits; no digits give 0),
    // held at the int range instead of overflowing; negative values give 0.
    static int NonNegative(const KaPaxStr::String_t& text);

    KaPaxStr::String_t bufferPath;
    int maxBufferSize = 0;
    int priorityBoundary = 0;
};

}  // namespace KaNuvSnf
