// The root of every exception: copyable, carrying a message list.
// Exception_t ⊃ RuntimeException_t (failures of the running system) and
// Exception_t ⊃ LogicError_t (misuse by the caller); the two families are caught apart.
#pragma once
#include <exception>
#include <string>
#include "KaPaxMsg/MessageList_t.h"

namespace KaPaxMsg {

class Exception_t : public std::exception {
public:
    Exception_t() = default;
    explicit Exception_t(const Message_t& m) : list_(m) {}
    explicit Exception_t(const MessageList_t& l) : list_(l) {}
    explicit Exception_t(const char* text) : list_(Message_t(text, Severity_t::Error)) {}
    ~Exception_t() override = default;

    const MessageList_t& GetMessageList() const noexcept { return list_; }
    void AddMessage(const Message_t& m) {
        list_.Add(m);
        what_.clear();
    }
    // Replaces the whole list, for exceptions that rebuild their text after a change.
    void SetMessageList(const MessageList_t& l) {
        list_ = l;
        what_.clear();
    }
    virtual const char* GetClassName() const noexcept { return "Exception_t"; }
    const char* what() const noexcept override;

private:
    MessageList_t list_;
    mutable std::string what_;
};

#define KAPAX_DECLARE_EXCEPTION(Name, Base)                                  \
    class Name : public Base {                                               \
    public:                                                                  \
        Name() = default;                                                    \
        explicit Name(const KaPaxMsg::Message_t& m) : Base(m) {}             \
        explicit Name(const KaPaxMsg::MessageList_t& l) : Base(l) {}         \
        explicit Name(const char* text) : Base(text) {}                      \
        const char* GetClassName() const noexcept override { return #Name; } \
    }

KAPAX_DECLARE_EXCEPTION(RuntimeException_t, Exception_t);
KAPAX_DECLARE_EXCEPTION(LogicError_t, Exception_t);
KAPAX_DECLARE_EXCEPTION(IllegalStateError_t, LogicError_t);
KAPAX_DECLARE_EXCEPTION(IllegalArgumentError_t, LogicError_t);

}  // namespace KaPaxMsg
