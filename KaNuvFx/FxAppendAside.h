// An append's target, moved aside into the temporary directory while its request stores the body
// and then put back under its name. The directory that holds the target is opened once, and the
// look at the target, the move aside and the put-back all go through that one descriptor: a
// directory of the name exchanged meanwhile (for a link to elsewhere) neither sends the file to
// another place nor keeps it from its own. The target moves only once its record is written
// (FxAsideRecord); one that cannot be put back stays aside with its record, which the next start
// of a server settles, and the application log names both paths (nuv-1140). An aside never
// becomes anything else (a partial upload, a removed temporary file).
#pragma once
#include <string>
#include "KaNuvFx/FxAsideRecord.h"
#include "KaPaxIo/BeneathDir_t.h"
#include "KaPaxIo/FileDescriptor_t.h"

namespace KaNuvFx {

class FxAppendAside {
public:
    // Why an append to a name is refused, for what has the name.
    static constexpr const char* LinkRefusal = "it is a symbolic link, and a link is not appended to";
    static constexpr const char* NotRegularRefusal = "it is no regular file, so it cannot be appended to";

    enum class Outcome {
        Aside,        // the target is aside, under the name given
        Missing,      // nothing to append to (nothing moved)
        Refused,      // the name is no regular file or leads out (Refusal(); nothing stays moved)
        Failed,       // the server's failure (Error(), Cause(); nothing moved)
        Undeletable,  // the new temporary file in the way cannot be deleted (nothing moved)
    };

    // `name`: the target beneath `upload`; `aside`: the new temporary file directly in `temp` that
    // the target is to replace (made empty and held locked by the caller).
    FxAppendAside(const KaPaxIo::BeneathDir_t& temp, const KaPaxIo::BeneathDir_t& upload, std::string name,
                  std::string aside);
    // Puts a target still aside back with its former length (unless a put-back failed already),
    // then drops the record (unless the target stays aside) and the target's lock.
    ~FxAppendAside();
    FxAppendAside(const FxAppendAside&) = delete;
    FxAppendAside& operator=(const FxAppendAside&) = delete;

    // Records the target and moves it aside. Once only.
    Outcome MoveAside();
    // Puts the target back under its name (never replacing what has the name meanwhile): with the
    // appended bytes, or cut to its former length when `keepAppended` is false. True when it is
    // back or never left; false when it stays aside with its record (reported, nuv-1140).
    bool PutBack(bool keepAppended);

    bool IsAside() const noexcept { return aside_; }
    const char* Refusal() const noexcept { return refusal_; }
    int Error() const noexcept { return error_; }
    const std::string& Cause() const noexcept { return cause_; }

private:
    Outcome Fail(const std::string& what, int err);

    const KaPaxIo::BeneathDir_t& temp_;
    const KaPaxIo::BeneathDir_t& upload_;
    const std::string name_;
    const std::string asideName_;
    const std::string recordName_;
    // The directory that holds the target, and the target's last segment there.
    KaPaxIo::FileDescriptor_t dir_;
    std::string last_;
    // The target held open and locked (a start meanwhile leaves it alone), and its record.
    KaPaxIo::FileDescriptor_t target_;
    KaPaxIo::FileDescriptor_t recordFd_;
    FxAsideRecord record_;
    long long formerLength_ = -1;
    bool aside_ = false;
    // A put-back failed and was reported: the target stays aside for the next start.
    bool kept_ = false;
    const char* refusal_ = nullptr;
    int error_ = 0;
    std::string cause_;
};

}  // namespace KaNuvFx
