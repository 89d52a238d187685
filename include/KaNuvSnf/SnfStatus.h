// The delivery state of one target of a buffered request, and the summary state of a request.
// Stored as a signed 32-bit number in the request store: the numbers never change.
#pragma once

namespace KaNuvSnf {

class SnfStatus {
public:
    enum Type : int {
        SNF_DELIVERED = 0,
        SNF_PENDING = 1,
        SNF_REJECTED = 2,
        SNF_TARGET_INVALID = 3,
        SNF_TIMED_OUT = 4,
        SNF_RESERVED = 5,
        SNF_REMOVED_BY_LIMIT = 6,
        SNF_PARTLY_DELIVERED = 7,
        SNF_UNKNOWN = 8,
        SNF_FAILED = 9,
        SNF_TARGET_ID_MISMATCH = 10,
        SNF_CANCELED = 11,
    };

    SnfStatus() noexcept = default;
    SnfStatus(Type value) noexcept : value_(value) {}
    // A number outside 0 to 11 (negative ones too) never becomes a state: it gives SNF_UNKNOWN.
    SnfStatus(int value) noexcept : value_(FromInt(value)) {}
    SnfStatus& operator=(Type value) noexcept {
        value_ = value;
        return *this;
    }
    SnfStatus& operator=(int value) noexcept {
        value_ = FromInt(value);
        return *this;
    }
    operator Type() const noexcept { return value_; }

private:
    static Type FromInt(int value) noexcept {
        return static_cast<unsigned int>(value) <= SNF_CANCELED ? static_cast<Type>(value) : SNF_UNKNOWN;
    }

    Type value_ = SNF_UNKNOWN;
};

}  // namespace KaNuvSnf
