#include "KaNuvSoap/SOAPArgIndex.h"
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "KaNuvSoap/SoapTestSupport.h"
#include "KaPaxStr/Utf.h"

namespace {

using KaNuvSoap::SOAPArgIndex;
using KaNuvSoap::SOAPElement;
using KaNuvSoapTest::U;

// Arguments named by "name" or "name@uri", in array order; "" is a null entry.
struct Args {
    explicit Args(const std::vector<std::string>& specs) {
        for (const std::string& spec : specs) {
            if (spec.empty()) {
                list.push_back(nullptr);
                continue;
            }
            const size_t at = spec.find('@');
            const std::string name = spec.substr(0, at), uri = at == std::string::npos ? "" : spec.substr(at + 1);
            owned.push_back(
                std::make_unique<SOAPElement>(U("").GetData(), U(name.c_str()).GetData(), U(uri.c_str()).GetData()));
            list.push_back(owned.back().get());
        }
    }
    std::vector<std::unique_ptr<SOAPElement>> owned;
    std::vector<const SOAPElement*> list;
};

// The array position of what the index finds for each of `wanted`, -1 for nothing.
std::vector<int> Positions(Args& args, const std::vector<std::string>& wanted) {
    SOAPArgIndex index;
    index.Reset(static_cast<int>(args.list.size()), args.list.data());
    std::vector<int> got;
    for (const std::string& spec : wanted) {
        const size_t at = spec.find('@');
        const std::u16string name = KaPaxStr::Utf8ToUtf16(spec.substr(0, at));
        const std::u16string uri = KaPaxStr::Utf8ToUtf16(at == std::string::npos ? "" : spec.substr(at + 1));
        const SOAPElement* found = index.Find(name, uri);
        int position = -1;
        for (size_t p = 0; p < args.list.size(); ++p)
            if (found != nullptr && args.list[p] == found) position = static_cast<int>(p);
        got.push_back(position);
    }
    return got;
}

TEST(SOAPArgIndexTest, InOrderOutOfOrderAndMissing) {
    Args args({"a", "b", "c@urn:x", "d"});
    EXPECT_EQ(Positions(args, {"a", "b", "c@urn:x", "d"}), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(Positions(args, {"d", "a", "c@urn:x", "b", "b"}), (std::vector<int>{3, 0, 2, 1, 1}));
    EXPECT_EQ(Positions(args, {"c", "c@urn:y", "e", "a@urn:x", "a"}), (std::vector<int>{-1, -1, -1, -1, 0}));
}

// The next argument in array order is taken only when no earlier one has its names.
TEST(SOAPArgIndexTest, TheFirstOfArgumentsWithTheSameNamesIsFound) {
    Args args({"a", "a", "b", "", "b", "c"});
    EXPECT_EQ(Positions(args, {"a", "a", "b", "b", "c"}), (std::vector<int>{0, 0, 2, 2, 5}));
}

TEST(SOAPArgIndexTest, ManyArgumentsAndEmptyArrays) {
    std::vector<std::string> specs, wanted;
    std::vector<int> expected;
    for (int i = 0; i < 3000; ++i) specs.push_back("p" + std::to_string(i) + (i % 3 == 0 ? "@urn:n" : ""));
    for (int i = 2999; i >= 0; i -= 7) {
        wanted.push_back(specs[static_cast<size_t>(i)]);
        expected.push_back(i);
    }
    Args many(specs);
    EXPECT_EQ(Positions(many, wanted), expected);
    Args none({});
    EXPECT_EQ(Positions(none, {"a"}), (std::vector<int>{-1}));
    Args nulls({"", ""});
    EXPECT_EQ(Positions(nulls, {"", "a"}), (std::vector<int>{-1, -1}));
}

}  // namespace
