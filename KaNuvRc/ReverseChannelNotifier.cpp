#include "KaNuvRc/ReverseChannelNotifier.h"
#include "KaPaxMatch/Pattern_t.h"

namespace KaNuvRc {

ReverseChannelNotifier::ReverseChannelNotifier() = default;

ReverseChannelNotifier::~ReverseChannelNotifier() {
    server_ = KaNuvHttp::HttpServer();
    client_ = KaNuvHttp::HttpClient();
    dispatcher_ = KaNuvHttp::Dispatcher();
}

void ReverseChannelNotifier::Set(const KaNuvHttp::Dispatcher& dispatcher, const KaNuvHttp::HttpServer& server,
                                 const KaNuvHttp::HttpClient& client) {
    dispatcher_ = dispatcher;
    server_ = server;
    client_ = client;
}

void ReverseChannelNotifier::RequestProcessingFinished(unsigned int, KaNuvHttp::HttpInputResponse&,
                                                       const KaPaxNet::URI_t&) {}

void ReverseChannelNotifier::RequestProcessingFinished(unsigned int, KaNuvSnf::RequestStatus&) {}

void ReverseChannelNotifier::RequestTimedOut(unsigned int, KaNuvSnf::RequestStatus&, KaNuvSnf::SnfBufferedRequest&,
                                             const KaPaxNet::URI_t&) {}

void ReverseChannelNotifier::RequestTimedOut(unsigned int, KaNuvSnf::RequestStatus&, KaNuvSnf::SnfBufferedRequest&) {}

void ReverseChannelNotifier::SplitTargetUri(const KaPaxNet::URI_t& target, KaPaxNet::URI_t& base,
                                            KaPaxArray::CharArray_t& key) {
    const KaPaxStr::String_t& text = target.ToString();
    const int slash = text.ReverseFind('/');
    base = slash < 0 ? KaPaxNet::URI_t() : KaPaxNet::URI_t(text.Left(slash));
    const KaPaxStr::UTF8_t utf8(text.Mid(slash + 1));
    key = KaPaxArray::CharArray_t(utf8.c_str());
}

bool ReverseChannelNotifier::MatchesPattern(const KaPaxStr::String_t& pattern, const KaPaxStr::String_t& text) {
    try {
        return KaPaxMatch::Pattern_t(pattern, KaPaxMatch::Pattern_t::Options_t().CaseSensitive(true)).Matches(text);
    } catch (...) {
        return false;
    }
}

}  // namespace KaNuvRc
