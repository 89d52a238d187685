// Fuzz target for the typed and framed reads of the store-and-forward data files. The first byte
// gives the count of script bytes that follow; the rest of the input is the file. Each script
// byte picks a read (or a move) at the current position. No read may crash, allocate beyond the
// file, or hand out bytes the file does not hold at that place; past the end every read is the end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "KaNuvSnf/RandomAccessFile.h"
#include "KaPaxIo/IOException_t.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzSupport.h"

namespace FuzzSnfDataFile_ns {

constexpr size_t MaxInput = 128 * 1024;

const std::string& ScratchFile() {
    static const KaNuvFuzz::ScratchFile_t file("snfdata");
    return file.Path();
}

bool WriteFile(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// The big-endian value of `width` bytes at `at`.
uint64_t BigEndian(const std::string& file, size_t at, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(file[at + static_cast<size_t>(i)]);
    return v;
}

void RunScript(const KaNuvSnf::RandomAccessFile& f, const std::string& script, const std::string& file) {
    const long size = static_cast<long>(file.size());
    KANUV_FUZZ_CHECK(f.Length() == size);
    for (unsigned char op : script) {
        const long at = f.GetFilePointer();
        KANUV_FUZZ_CHECK(at >= 0);
        const long left = size - at;
        const int width = op % 4 == 0 ? 1 : op % 4 == 1 ? 2 : op % 4 == 2 ? 4 : 8;
        switch (op / 4 % 6) {
            case 0: {  // a typed read
                const bool whole = left >= width;
                const uint64_t want = whole ? BigEndian(file, static_cast<size_t>(at), width) : 0;
                if (width == 8) {
                    long long v = 0;
                    KANUV_FUZZ_CHECK(f.Read(v) == (whole ? 8 : -1));
                    KANUV_FUZZ_CHECK(static_cast<uint64_t>(v) == want);
                } else if (width == 4) {
                    unsigned int v = 1;
                    KANUV_FUZZ_CHECK(f.Read(v) == (whole ? 4 : -1));
                    KANUV_FUZZ_CHECK(v == want);
                } else {
                    const unsigned int v = width == 1 ? f.ReadUInt8() : f.ReadUInt16();
                    KANUV_FUZZ_CHECK(v == want);
                }
                break;
            }
            case 1: {  // a framed byte array
                KaPaxArray::CharArray_t a;
                int n = -2;
                try {
                    n = f.Read(a);
                } catch (const KaPaxIo::IOException_t&) {
                    KANUV_FUZZ_CHECK(left >= 2 &&
                                     static_cast<int16_t>(BigEndian(file, static_cast<size_t>(at), 2)) < 0);
                    break;
                }
                if (n >= 0) {
                    KANUV_FUZZ_CHECK(left >= 2 + n);
                    KANUV_FUZZ_CHECK(n == static_cast<int16_t>(BigEndian(file, static_cast<size_t>(at), 2)));
                    KANUV_FUZZ_CHECK(a.GetLength() == n);
                    KANUV_FUZZ_CHECK(std::memcmp(a.GetData(), file.data() + at + 2, static_cast<size_t>(n)) == 0);
                } else {
                    KANUV_FUZZ_CHECK(n == -1);
                    KANUV_FUZZ_CHECK(left < 2 ||
                                     left < 2 + static_cast<int16_t>(BigEndian(file, static_cast<size_t>(at), 2)));
                }
                break;
            }
            case 2: {  // a framed string, the value form
                try {
                    const KaPaxStr::String_t s = f.ReadString();
                    KANUV_FUZZ_CHECK(s.GetLength() <= 32767 && s.GetLength() <= (left > 0 ? left : 0));
                } catch (const KaPaxIo::IOException_t&) {
                    KANUV_FUZZ_CHECK(left >= 2 &&
                                     static_cast<int16_t>(BigEndian(file, static_cast<size_t>(at), 2)) < 0);
                }
                break;
            }
            case 3: {  // raw bytes
                char buf[64];
                const int want = op % 64;
                const int r = f.Read(buf, want);
                if (want == 0) {
                    KANUV_FUZZ_CHECK(r == 0);
                } else if (left <= 0) {
                    KANUV_FUZZ_CHECK(r == -1);
                } else {
                    KANUV_FUZZ_CHECK(r == (left < want ? left : want));
                    KANUV_FUZZ_CHECK(std::memcmp(buf, file.data() + at, static_cast<size_t>(r)) == 0);
                }
                break;
            }
            case 4:  // a move anywhere, also past the end
                f.Seek(static_cast<long>(op) * 7 % (size + 16));
                break;
            default: {
                const int k = f.SkipBytes(op % 40);
                KANUV_FUZZ_CHECK(k <= op % 40 && f.GetFilePointer() <= (at > size ? at : size));
                break;
            }
        }
        KANUV_FUZZ_CHECK(f.Length() == size);
    }
}

}  // namespace FuzzSnfDataFile_ns

int FuzzSnfDataFile(const uint8_t* data, size_t size) {
    using namespace FuzzSnfDataFile_ns;
    if (size == 0 || size > MaxInput) return 0;
    const size_t scriptBytes = data[0] < size - 1 ? data[0] : size - 1;
    const std::string script(reinterpret_cast<const char*>(data) + 1, scriptBytes);
    const std::string file(reinterpret_cast<const char*>(data) + 1 + scriptBytes, size - 1 - scriptBytes);
    if (!WriteFile(ScratchFile(), file)) return 0;
    KaNuvSnf::RandomAccessFile f(ScratchFile().c_str(), "r");
    RunScript(f, script, file);
    f.Close();
    return 0;
}
