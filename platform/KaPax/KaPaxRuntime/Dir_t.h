// The product's directories, all below one root (env "KANUV_HOME", default "/var/opt/kanuv").
#pragma once
#include "KaPaxStr/String_t.h"

namespace KaPaxRuntime {

class Dir_t {
public:
    // Longest sub-path Path takes; a longer one throws IllegalArgumentError_t.
    static constexpr size_t MaxSubPathBytes = 4096;

    enum Key { Bin = 1, Lib = 2, Data = 3, Conf = 6, ConfigDb = 7, Temp = 14 };

    // <root>/bin, lib, data, conf, conf/db or tmp, followed by "/" and `sub` when `sub` is
    // neither null nor empty (a leading '/' of `sub` is not doubled). Temp is created with
    // mode 0700 when missing (KaPaxIo::IOException_t when that fails).
    // An unknown key, or a `sub` with a ".." segment, throws KaPaxMsg::IllegalArgumentError_t.
    static KaPaxStr::String_t Path(int key, const char* sub = nullptr);
    static KaPaxStr::String_t Path(int key, const KaPaxStr::String_t& sub);

    static KaPaxStr::String_t GetRoot();
    // Overrides the root for the whole process; null or "" returns to the environment's root.
    static void SetRoot(const char* root);
};

}  // namespace KaPaxRuntime
