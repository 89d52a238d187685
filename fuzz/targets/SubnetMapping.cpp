// Fuzz target for the subnet mapping value parser and its lookup. The first
// line of the input is the mapping value, each further line (at most 16) a host
// to look up. Every answer is empty or one of the value's items; nothing needs
// the name service (the resolver is replaced by one that knows nothing).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include "KaNuvHttp/Resolver.h"
#include "KaNuvHttp/SubnetCfg.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxLog/Log_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "fuzz/FuzzCheck.h"

namespace FuzzSubnetMapping_ns {

constexpr size_t MaxInput = 8 * 1024;
constexpr int MaxHosts = 16;

class NoResolver : public KaNuvHttp::Resolver {
public:
    KaPaxStr::String_t GetHostAddress(const KaPaxStr::String_t&) override { throw KaPaxMsg::RuntimeException_t("no"); }
    KaPaxStr::String_t GetHostName(const KaPaxStr::String_t&) override { throw KaPaxMsg::RuntimeException_t("no"); }
    KaPaxStr::String_t GetLocalHostName() override { return KaPaxStr::String_t("fuzz"); }
};

// No name service and no log output while one input runs.
class Quiet {
public:
    Quiet() : previous_(KaNuvHttp::Resolver::Set(std::make_shared<NoResolver>())) {
        KaPaxLog::GetApplicationLog().SetSink([](const KaPaxStr::String_t&) {});
    }
    ~Quiet() {
        KaPaxLog::GetApplicationLog().SetSink({});
        KaNuvHttp::Resolver::Set(previous_);
    }

private:
    std::shared_ptr<KaNuvHttp::Resolver> previous_;
};

// An item is made of the value's characters in their order (brackets and lists between them dropped).
bool IsSubsequence(const std::string& item, const std::string& value) {
    size_t at = 0;
    for (char c : item) {
        at = value.find(c, at);
        if (at == std::string::npos) return false;
        ++at;
    }
    return true;
}

}  // namespace FuzzSubnetMapping_ns

int FuzzSubnetMapping(const uint8_t* data, size_t size) {
    using namespace FuzzSubnetMapping_ns;
    Quiet quiet;
    std::string input(reinterpret_cast<const char*>(data), size < MaxInput ? size : MaxInput);
    input = input.substr(0, input.find('\0'));
    size_t nl = input.find('\n');
    std::string value = input.substr(0, nl);
    std::string compact;
    for (char c : value) {
        if (c != ' ' && c != '\r') compact += c;
    }

    KaPaxConfig::Configuration_t configuration;
    configuration.SetAttrValue("MAP", value.c_str());
    configuration.SetAttrValue("DOMAIN", "lab");
    KaNuvHttp::SubnetCfg cfg("MAP", configuration);

    size_t start = nl == std::string::npos ? input.size() : nl + 1;
    for (int n = 0; n < MaxHosts && start < input.size(); ++n) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        std::string host = input.substr(start, end - start);
        start = end + 1;
        try {
            std::string item = cfg.GetMappedItem(KaPaxArray::CharArray_t(host)).ToStdString();
            KANUV_FUZZ_CHECK(IsSubsequence(item, compact));
            KANUV_FUZZ_CHECK(item.find_first_of(",;()") == std::string::npos);
        } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
            int m = e.GetMessageList().IsEmpty() ? 0 : e.GetMessageList()[0].GetNumber();
            KANUV_FUZZ_CHECK(m >= 105 && m <= 109);
        }
    }
    return 0;
}
