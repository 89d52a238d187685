// Reads an XML document into a tree of SOAPElements: the content handler of the
// platform's SAX parser, passing each event to the innermost open element, and binding
// the caller's arguments to the children of the SOAP method element. One parser reads
// one document, on one thread; it owns none of the elements.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "KaNuvSoap/SOAPArgIndex.h"
#include "KaNuvSoap/SOAPElement.h"
#include "KaNuvSoap/SOAPElementImpl.h"
#include "KaPaxIo/Reader_t.h"
#include "KaPaxXml/SAX/DefaultHandler_t.h"

namespace KaNuvHttp {
class MemoryBody;
}  // namespace KaNuvHttp

namespace KaNuvSoap {

class SOAPParser : public KaPaxXml::SAX::DefaultHandler_t {
public:
    // From this many bound arguments on, they are found through an index by (name,
    // namespace URI) instead of a scan: a method with n arguments costs n look-ups, not n².
    static constexpr int IndexedArgumentCount = 16;
    // The index of a read of up to this many bound arguments is kept by its thread for the next
    // read (a server thread reads the same method's arguments again and again), and used again
    // while the arguments are the same; a larger one is dropped with its parser, so that a
    // thread holds at most some hundred bytes per argument of this count.
    static constexpr int MaxReusedIndexArguments = 16384;
    // The most memory the elements of one document may take: names, attributes with their
    // values, namespace declarations and the elements themselves, counted at each start tag, and
    // character data in the form each element keeps it, with the room its storage has taken,
    // counted as it comes. An element costs some hundred bytes against a few in the document,
    // and text kept as UTF-16 twice its UTF-8 size, so without this bound a document within the
    // XML parser's caps could take many times its size. Past it the parse ends with message 980.
    static constexpr size_t MaxTreeBytes = 64u << 20;
    // A tree read with a charge (SetCharge) is counted in the process-wide total of memory held
    // for bodies ahead of its growth, in steps of its own size, at least MinChargeStepBytes and
    // at most MaxChargeStepBytes: a small document takes one step, a large one a step a MiB.
    static constexpr size_t MinChargeStepBytes = 16u << 10;
    static constexpr size_t MaxChargeStepBytes = 1u << 20;
    // The longest token the XML parser holds whole before it hands it on (a start tag with its
    // attribute values), in UTF-8: its values, widened to UTF-16, would not fit in MaxTreeBytes.
    // The parser's buffer never grows much past it.
    static constexpr size_t MaxTokenBytes = MaxTreeBytes / sizeof(unsigned short);
    // A read with a charge also counts what the XML parser holds for the document (its buffer
    // with the token it waits to see end, its tables, the texts it widens), in the same steps,
    // beyond this much: every reading thread keeps as much between small documents anyway.
    // Past the charge's limit the parse ends with message 1170, as for the tree. Counted for the parse only.
    static constexpr size_t UnchargedReaderBytes = 128u << 10;

    SOAPParser();
    ~SOAPParser() override;
    SOAPParser(const SOAPParser&) = delete;
    SOAPParser& operator=(const SOAPParser&) = delete;

    // Binds `count` elements (which must outlive the parse); a count of 0 or a null array
    // leaves the binding as it was.
    void SetArgs(int count, const SOAPElement** args);
    // Reads the document into `root`. A document the SAX parser refuses gives
    // SoapParseException (message 17); every other runtime failure is passed on as a
    // plain KaPaxMsg::RuntimeException_t with the same messages. After a failure the tree
    // keeps what was built, and no element is left started.
    void Parse(SOAPElement* root, const KaPaxIo::Reader_t& reader);
    // Counts the tree of the next parse in `charge` (which must outlive the parse), within
    // `limitBytes` of the process-wide total of memory bodies (negative: no bound); past it the
    // parse ends with message 1170, or 1171 when the document alone would take more than the
    // limit. What is counted stays in `charge` until the caller lets it
    // go, with the tree. Null: no charge.
    void SetCharge(KaNuvHttp::MemoryBody* charge, long long limitBytes);
    // SetArgs, SetCharge and Parse on a parser of its own.
    static void Read(SOAPElement* root, const KaPaxIo::Reader_t& reader, int argc, const SOAPElement** args,
                     KaNuvHttp::MemoryBody* charge = nullptr, long long limitBytes = -1);

    void StartPrefixMapping(const unsigned short* prefix, const unsigned short* uri) override;
    void StartElement(const unsigned short* uri, const unsigned short* localName, const unsigned short* qName,
                      const KaPaxXml::SAX::Attributes_i& attributes) override;
    void EndElement(const unsigned short* uri, const unsigned short* localName, const unsigned short* qName) override;
    void Characters(const unsigned short* ch, int start, int length) override;
    bool CharactersUtf8(const char* text, size_t bytes) override;
    size_t ReaderHolds(size_t bytes) override;

private:
    void InsertNamespaces(SOAPElement* element);
    // The argument that takes the place of the next child of the current element, or null.
    // The views end at the terminator of zero-terminated texts.
    const SOAPElement* BoundArgument(std::u16string_view uri, std::u16string_view localName);
    // Back to idle; the elements still open end without their own EndElement, so that a
    // typed argument takes no value from a broken document.
    void Reset();
    // Counts the storage of the element a start tag makes against MaxTreeBytes.
    // The lengths are in UTF-16 units.
    void CountElement(size_t uriLength, size_t localNameLength, size_t qNameLength,
                      const KaPaxXml::SAX::Attributes_i& attributes);
    // Counts the character data the current element now holds: the growth of its storage, or
    // what was delivered to it (`bytes` more, in the form given) when that is more, as for an
    // element that keeps its text elsewhere.
    void CountText(size_t bytes);
    // Adds to the tree's count; past MaxTreeBytes or past the charge's limit the parse ends.
    void AddTreeBytes(size_t bytes);
    void Charge();
    // Ends a parse whose charge found no room: with message 1171 when `ownBytes`, what the tree
    // and the reading of this document take at the least, are more than the whole limit (no
    // later try can fit), otherwise with message 1170 (room may come when other bodies go).
    [[noreturn]] void RefuseCharge(size_t ownBytes) const;

    // The character data counted for an open element.
    struct OpenText {
        size_t counted = 0;
        size_t delivered = 0;
    };

    SOAPElement* current_ = nullptr;
    int argCount_ = 0;
    const SOAPElement** args_ = nullptr;
    // From IndexedArgumentCount arguments on.
    SOAPArgIndex index_;
    bool indexed_ = false;
    bool indexTaken_ = false;           // index_ was taken from its thread's kept one
    std::u16string prefix_;             // the prefix of the tag or attribute at hand
    std::vector<SOAPElement*> open_;    // started and not yet ended, innermost last
    std::vector<OpenText> openText_;    // one for each of open_
    SOAPElementImpl::TextMap pending_;  // prefix to URI, for the next start tag
    size_t treeBytes_ = 0;              // counted in this parse
    KaNuvHttp::MemoryBody* charge_ = nullptr;
    long long chargeLimit_ = -1;
    size_t chargedBytes_ = 0;  // of treeBytes_, counted in charge_ ahead
    // What the XML parser holds, counted while a parse with a charge runs; made when first needed.
    std::unique_ptr<KaNuvHttp::MemoryBody> readerCharge_;
    // The element last found to take bound arguments, with its parent then: its children are
    // checked against it without comparing four names each. Forgotten when either restarts.
    const SOAPElement* method_ = nullptr;
    const SOAPElement* methodParent_ = nullptr;
};

}  // namespace KaNuvSoap
