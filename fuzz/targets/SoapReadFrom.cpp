// Fuzz target for reading SOAP documents: the input is a document in UTF-8 bytes, read
// with SOAPElement::ReadFrom while arguments of every type are bound under the method
// element. A read ends normally or in a RuntimeException_t (the parse refused, or a
// bound argument could not take its text); a tree that was read writes itself, and that
// text reads back into a tree that writes the same text again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "KaNuvSoap/SOAPArgBool.h"
#include "KaNuvSoap/SOAPArgByteArray.h"
#include "KaNuvSoap/SOAPArgDouble.h"
#include "KaNuvSoap/SOAPArgFloat.h"
#include "KaNuvSoap/SOAPArgInt.h"
#include "KaNuvSoap/SOAPArgLong.h"
#include "KaNuvSoap/SOAPArgShort.h"
#include "KaNuvSoap/SOAPArgString.h"
#include "KaNuvSoap/SOAPArgUInt.h"
#include "KaNuvSoap/SOAPArgULong.h"
#include "KaNuvSoap/SOAPArgURI.h"
#include "KaNuvSoap/SOAPArgUnicodeString.h"
#include "KaNuvSoap/SOAPElement.h"
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "fuzz/FuzzCheck.h"

namespace FuzzSoapReadFrom_ns {

using namespace KaNuvSoap;

KaPaxArray::UTF16CharArray_t Name(int i) { return KaPaxArray::UTF16CharArray_t(("p" + std::to_string(i)).c_str()); }

// One argument of every type, bound to variables of its own, named p0 to p11.
struct Arguments {
    bool b = false;
    KaPaxArray::CharArray_t bytes;
    double d = 0;
    float f = 0;
    int i = 0;
    std::int64_t l = 0;
    short s = 0;
    char* narrow = nullptr;
    unsigned int ui = 0;
    std::uint64_t ul = 0;
    KaPaxNet::URI_t uri;
    unsigned short* wide = nullptr;
    std::vector<std::unique_ptr<SOAPElement>> owned;
    std::vector<const SOAPElement*> list;

    Arguments() {
        Add(new SOAPArgBool(Name(0).GetData(), &b));
        Add(new SOAPArgByteArray(Name(1).GetData(), &bytes));
        Add(new SOAPArgDouble(Name(2).GetData(), &d));
        Add(new SOAPArgFloat(Name(3).GetData(), &f));
        Add(new SOAPArgInt(Name(4).GetData(), &i));
        Add(new SOAPArgLong(Name(5).GetData(), &l));
        Add(new SOAPArgShort(Name(6).GetData(), &s));
        Add(new SOAPArgString(Name(7).GetData(), &narrow));
        Add(new SOAPArgUInt(Name(8).GetData(), &ui));
        Add(new SOAPArgULong(Name(9).GetData(), &ul));
        Add(new SOAPArgURI(Name(10).GetData(), &uri));
        Add(new SOAPArgUnicodeString(Name(11).GetData(), &wide));
    }
    void Add(SOAPElement* arg) {
        owned.emplace_back(arg);
        list.push_back(arg);
    }
};

std::string Written(const SOAPElement& e) { return e.ToCharArray(false).ToStdString(); }

}  // namespace FuzzSoapReadFrom_ns

int FuzzSoapReadFrom(const uint8_t* data, size_t size) {
    using namespace FuzzSoapReadFrom_ns;
    if (size > 256 * 1024) return 0;
    Arguments args;
    // The tree goes before the arguments it links.
    auto root = std::make_unique<SOAPElement>();
    try {
        root->ReadFrom(KaPaxIo::CharArrayInputStream_t(reinterpret_cast<const char*>(data), static_cast<int>(size)),
                       "UTF-8", static_cast<int>(args.list.size()), args.list.data());
    } catch (const KaPaxMsg::RuntimeException_t&) {
        return 0;
    }
    KANUV_FUZZ_CHECK(root->GetName()[0] != 0);
    if (args.narrow != nullptr) KANUV_FUZZ_CHECK(std::string(args.narrow).size() < size + 1);
    const std::string first = Written(*root);
    SOAPElement copy;
    KaPaxIo::CharArrayInputStream_t again(first.data(), static_cast<int>(first.size()));
    copy.ReadFrom(again, "UTF-8");
    KANUV_FUZZ_CHECK(Written(copy) == first);
    return 0;
}
