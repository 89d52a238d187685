#include "KaNuvSoap/SOAPArgIndex.h"
#include <gtest/gtest.h>
#include <memory>
#include <utility>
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

// The array position of what `index`, bound to `args` already, finds for each of `wanted`,
// -1 for nothing.
std::vector<int> Found(SOAPArgIndex& index, Args& args, const std::vector<std::string>& wanted) {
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

std::vector<int> Positions(Args& args, const std::vector<std::string>& wanted) {
    SOAPArgIndex index;
    index.Reset(static_cast<int>(args.list.size()), args.list.data());
    return Found(index, args, wanted);
}

// What an index kept from the read of `before` finds for `wanted` once bound to `after`.
std::vector<int> PositionsAfter(Args& before, const std::vector<std::string>& wantedBefore, Args& after,
                                const std::vector<std::string>& wanted) {
    SOAPArgIndex index;
    index.Reset(static_cast<int>(before.list.size()), before.list.data());
    Found(index, before, wantedBefore);
    index.Bind(static_cast<int>(after.list.size()), after.list.data());
    return Found(index, after, wanted);
}

// Gives `element` other names, as a read of an element under them does.
void Rename(SOAPElement& element, const char* name, const char* uri) {
    element.StartElement(U("").GetData(), U(name).GetData(), U(uri).GetData());
    element.EndElement(U("").GetData(), U(name).GetData(), U(uri).GetData());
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

// Bound again to the arguments it was built from, an index finds what a new one finds.
TEST(SOAPArgIndexTest, KeptIndexFindsTheSameForTheSameArguments) {
    Args args({"a", "a", "b", "", "c@urn:x", "d"});
    const std::vector<std::string> wanted = {"a", "b", "c@urn:x", "d", "c", "a", "e"};
    const std::vector<int> fresh = Positions(args, wanted);
    EXPECT_EQ(fresh, (std::vector<int>{0, 2, 4, 5, -1, 0, -1}));
    EXPECT_EQ(PositionsAfter(args, wanted, args, wanted), fresh);
    EXPECT_EQ(PositionsAfter(args, {"d"}, args, {"d", "a", "b"}), (std::vector<int>{5, 0, 2}));
}

// Other arguments of the same count, or the same ones renamed, reordered or replaced by
// null: the kept index finds what a new index over them finds, wherever the change is.
TEST(SOAPArgIndexTest, KeptIndexIsBuiltAgainForOtherArguments) {
    const std::vector<std::string> specs = {"a", "b", "c", "d@urn:x", "e"};
    const std::vector<std::string> wanted = {"a", "b", "c", "d@urn:x", "e", "z", "y@urn:x"};
    Args first(specs);
    Args others({"z", "y@urn:x", "a", "a", "c"});
    EXPECT_EQ(PositionsAfter(first, wanted, others, wanted), Positions(others, wanted));
    EXPECT_EQ(PositionsAfter(first, wanted, others, wanted), (std::vector<int>{2, -1, 4, -1, -1, 0, 1}));
    for (size_t at = 0; at < specs.size(); ++at) {
        // Renamed in place: the old names are gone, the new ones found.
        Args renamed(specs);
        SOAPArgIndex index;
        index.Reset(static_cast<int>(renamed.list.size()), renamed.list.data());
        EXPECT_EQ(Found(index, renamed, wanted), (std::vector<int>{0, 1, 2, 3, 4, -1, -1}));
        Rename(*renamed.owned[at], "z", "");
        index.Bind(static_cast<int>(renamed.list.size()), renamed.list.data());
        std::vector<int> expected = {0, 1, 2, 3, 4, static_cast<int>(at), -1};
        expected[at] = -1;
        EXPECT_EQ(Found(index, renamed, wanted), expected) << "renamed at " << at;
        // Renamed to the names of an earlier argument: the earlier one is still the one found.
        Rename(*renamed.owned[at], "a", "");
        index.Bind(static_cast<int>(renamed.list.size()), renamed.list.data());
        expected = {0, 1, 2, 3, 4, -1, -1};
        if (at > 0) expected[at] = -1;
        EXPECT_EQ(Found(index, renamed, wanted), expected) << "renamed at " << at;
        // Two arguments swapped, and one replaced by null.
        Args swapped(specs);
        index.Reset(static_cast<int>(swapped.list.size()), swapped.list.data());
        Found(index, swapped, wanted);
        std::swap(swapped.list[at], swapped.list[(at + 2) % specs.size()]);
        index.Bind(static_cast<int>(swapped.list.size()), swapped.list.data());
        EXPECT_EQ(Found(index, swapped, wanted), Positions(swapped, wanted)) << "swapped at " << at;
        swapped.list[at] = nullptr;
        index.Bind(static_cast<int>(swapped.list.size()), swapped.list.data());
        EXPECT_EQ(Found(index, swapped, wanted), Positions(swapped, wanted)) << "null at " << at;
    }
}

// An array of another length is indexed anew; one of arguments made where others were
// freed is told from them.
TEST(SOAPArgIndexTest, KeptIndexMeetsOtherLengthsAndNewArgumentsInOldPlaces) {
    SOAPArgIndex index;
    auto first = std::make_unique<Args>(std::vector<std::string>{"a", "b", "c"});
    index.Reset(3, first->list.data());
    EXPECT_EQ(Found(index, *first, {"a", "b", "c"}), (std::vector<int>{0, 1, 2}));
    Args longer({"c", "b", "a", "d"});
    index.Bind(4, longer.list.data());
    EXPECT_EQ(Found(index, longer, {"a", "b", "c", "d"}), (std::vector<int>{2, 1, 0, 3}));
    index.Reset(3, first->list.data());
    first.reset();
    // The allocator mostly hands the freed places out again.
    Args reborn({"c", "a", "b"});
    index.Bind(3, reborn.list.data());
    EXPECT_EQ(Found(index, reborn, {"a", "b", "c"}), (std::vector<int>{1, 2, 0}));
}

}  // namespace
