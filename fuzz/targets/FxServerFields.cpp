// Fuzz target for the file-transfer server's readers of a request: the "Range" reader on
// files of several lengths, the name check and the "Filename" decoder. A range never starts
// before the file or counts below "to the end", a start past the end sends nothing, and a
// value that does not name the unit "bytes" selects the whole file; a name that passes the
// check has no NUL and no ".." segment, and a decoded name passes the check. The record an
// append leaves beside its target's aside, read at start: one that is read names a safe name
// that stays beneath its directory, and is written back byte for byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <strings.h>

#include "KaNuvFx/FxAsideRecord.h"
#include "KaNuvFx/FxServerFields.h"
#include "KaPaxIo/BeneathDir_t.h"
#include "fuzz/FuzzCheck.h"

namespace FuzzFxServerFields_ns {

bool HasParentSegment(std::string_view name) {
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

void CheckRange(const std::string& value, long long length) {
    const KaNuvFx::FxByteRange r = KaNuvFx::ReadRange(value.c_str(), length);
    KANUV_FUZZ_CHECK(r.skip >= 0);
    KANUV_FUZZ_CHECK(r.count >= -1);
    if (r.skip > 0 && r.skip >= length) KANUV_FUZZ_CHECK(r.count == 0);
    if (value.size() < 5 || strncasecmp(value.c_str(), "bytes", 5) != 0) KANUV_FUZZ_CHECK(r.skip == 0 && r.count == -1);
}

}  // namespace FuzzFxServerFields_ns

int FuzzFxServerFields(const uint8_t* data, size_t size) {
    using namespace FuzzFxServerFields_ns;
    if (size > 16 * 1024) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = bytes.substr(0, bytes.find('\0'));

    for (long long length : {0LL, 1LL, 100LL, 5000LL, 2147483647LL, 2147483657LL}) CheckRange(text, length);

    if (KaNuvFx::IsSafeFileName(bytes)) {
        KANUV_FUZZ_CHECK(bytes.find('\0') == std::string::npos);
        KANUV_FUZZ_CHECK(!HasParentSegment(bytes));
    }
    KaNuvFx::FxAsideRecord record;
    if (KaNuvFx::ParseAsideRecord(bytes, record)) {
        KANUV_FUZZ_CHECK(KaNuvFx::FormatAsideRecord(record) == bytes);
        KANUV_FUZZ_CHECK(KaNuvFx::IsSafeFileName(record.name) && !HasParentSegment(record.name));
        KANUV_FUZZ_CHECK(!record.name.empty() && record.name.front() != '/');
        KANUV_FUZZ_CHECK(record.name.size() <= KaPaxIo::BeneathDir_t::MaxNameBytes);
    }
    std::string name;
    if (KaNuvFx::DecodeFileName(text.c_str(), name)) {
        KANUV_FUZZ_CHECK(KaNuvFx::IsSafeFileName(name));
        KANUV_FUZZ_CHECK(!HasParentSegment(name) && name.find('\0') == std::string::npos);
    }
    return 0;
}
