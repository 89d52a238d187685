// One SOAP document: the Envelope element and the Header, Body, method element and fault
// that this document created, which it owns and the tree only links. The base of every
// RPC document: all its operations are open to derived implementations.
#pragma once
#include <memory>
#include "KaNuvSoap/SOAPArg.h"
#include "KaNuvSoap/SOAPElement.h"
#include "KaNuvSoap/SoapFaultException.h"
#include "KaPaxIo/InputStream_t.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxIo/Reader_t.h"
#include "KaPaxIo/Writer_t.h"
#include "KaPaxRef/RefCounted_t.h"

namespace KaNuvHttp {
class MemoryBody;
}  // namespace KaNuvHttp

namespace KaNuvSoap {

class SOAPEnvelopeImpl : public KaPaxRef::RefCounted_t {
public:
    SOAPEnvelopeImpl();
    // Frees the Header, Body, method and fault it created, in that order, then the Envelope.
    ~SOAPEnvelopeImpl() override;
    void DestroyThis() override;

    void SetSOAPHeader(SOAPElement* entry);
    void SetMethod(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri);
    void SetArgs(int count, const SOAPArg** args);
    void SetSOAPFault(const SoapFaultException& fault);
    void SetFaultDetail(const unsigned short* text);
    SOAPElement* GetSOAPEnvelope() const;
    SOAPElement* GetSOAPHeaders() const;
    SOAPElement* GetSOAPBody() const;
    SOAPElement* GetSOAPMethod() const;
    SOAPElement* GetSOAPFault() const;
    void ReadFrom(const KaPaxIo::Reader_t& reader, int count, const SOAPArg** args);
    void ReadFrom(const KaPaxIo::InputStream_t& in, const char* encoding, int count, const SOAPArg** args);
    void WriteTo(const KaPaxIo::Writer_t& out, bool indent) const;
    void WriteTo(const KaPaxIo::OutputStream_t& out, const char* encoding, bool indent) const;
    KaPaxArray::CharArray_t ToCharArray(bool indent) const;
    // From here on the tree of each read counts in the process-wide total of memory held for
    // bodies (KaNuvHttp::MemoryBody) until it is read again or the envelope goes, within
    // `limitBytes` of that total (negative: no bound): a read past it ends with message 1170, or
    // 1171 when the document alone would take more than the whole limit.
    void ChargeTrees(long long limitBytes);
    // The tree read last, and what it counts, go now: for a document refused for its size, so
    // that a call sent again at once finds the room it held. The envelope is then unnamed and
    // empty, and the elements a read bound in are left empty.
    void DropTree() noexcept;

protected:
    // Reads into the envelope element, counting the tree in the charge when there is one.
    void Read(const KaPaxIo::Reader_t& reader, int count, const SOAPArg** args);
    // A new SOAP-ENV element of the envelope namespace.
    static std::unique_ptr<SOAPElement> NewPart(const unsigned short* name, const char* member);
    // The checks of a document just read; throws what they find.
    void Check() const;

    // mutable: the getters hand out pointers into the tree, which callers change.
    mutable SOAPElement envelope_;
    std::unique_ptr<SOAPElement> header_;
    std::unique_ptr<SOAPElement> body_;
    std::unique_ptr<SOAPElement> method_;
    std::unique_ptr<SoapFaultException> fault_;
    // What the tree read last counts in the process-wide total; made by ChargeTrees only, so
    // that an envelope that is not charged costs nothing for it.
    std::unique_ptr<KaNuvHttp::MemoryBody> treeCharge_;
    long long treeLimitBytes_ = -1;
};

}  // namespace KaNuvSoap
