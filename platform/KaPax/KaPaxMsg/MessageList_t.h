// An ordered list of messages: what every exception and log entry carries.
#pragma once
#include <vector>
#include "KaPaxMsg/Message_t.h"

namespace KaPaxMsg {

class MessageList_t {
public:
    MessageList_t() = default;
    MessageList_t(const Message_t& m) { list_.push_back(m); }

    void Add(const Message_t& m) { list_.push_back(m); }
    void Add(const MessageList_t& l) { list_.insert(list_.end(), l.list_.begin(), l.list_.end()); }
    MessageList_t& operator<<(const Message_t& m) {
        Add(m);
        return *this;
    }
    int GetCount() const noexcept { return static_cast<int>(list_.size()); }
    bool IsEmpty() const noexcept { return list_.empty(); }
    const Message_t& Get(int i) const { return list_.at(static_cast<size_t>(i)); }
    const Message_t& operator[](int i) const { return Get(i); }

    // The messages formatted with `flags`, joined by "; ".
    KaPaxStr::String_t Format(int flags = FormatText) const;

private:
    std::vector<Message_t> list_;
};

}  // namespace KaPaxMsg
