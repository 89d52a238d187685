/*
 * Defines the static trace records that the Tracer getters return, each with a trace name and a
 * kind. A name often appears twice: a MethodEntry record for entry and exit objects, and an
 * Ordinary record for trace points.
 */
#include "KaNuvCore/Tracer.h"

namespace KaNuvCore {

// One record per getter, also where name and kind repeat; constant-initialised,
// so usable from any static initialiser.
KaPaxTrc::TraceWrapper_t Tracer::nuv_{"nuv", KaPaxTrc::TraceObj_t::Ordinary, nullptr};
// Exceptions are traced under their own name, apart from "nuv".
KaPaxTrc::TraceWrapper_t Tracer::ex_{"nuv.exception", KaPaxTrc::TraceObj_t::Ordinary, nullptr};
// httpProc_ and http_ share "nuv.http" and differ only in kind.
KaPaxTrc::TraceWrapper_t Tracer::httpProc_{"nuv.http", KaPaxTrc::TraceObj_t::MethodEntry, nullptr};
KaPaxTrc::TraceWrapper_t Tracer::http_{"nuv.http", KaPaxTrc::TraceObj_t::Ordinary, nullptr};
KaPaxTrc::TraceWrapper_t Tracer::httpClient_{"nuv.http.client", KaPaxTrc::TraceObj_t::Ordinary, nullptr};
KaPaxTrc::TraceWrapper_t Tracer::httpDisp_{"nuv.http.dispatcher", KaPaxTrc::TraceObj_t::Ordinary, nullptr};
KaPaxTrc::TraceWrapper_t Tracer::httpServer_{"nuv.http.server", KaPaxTrc::TraceObj_t::Ordinary, nullptr};
// A record of its own for raw output bytes, so they can be switched on separately from the other
// HTTP traces.
KaPaxTrc::TraceWrapper_t Tracer::httpOutput_{"nuv.http.output", KaPaxTrc::TraceObj_t::Ordinary, nullptr};
// cbProc_ enters methods under "nuv.http", not under the "nuv.cb" name that cb_ uses.
KaPaxTrc::TraceWrapper_t Tracer::cbProc_{"nuv.http", KaPaxTrc::TraceObj_t::MethodEntry, nullptr};
KaPaxTrc::TraceWrapper_t Tracer::cb_{"nuv.cb", KaPaxTrc::TraceObj_t::Ordinary, nullptr};
KaPaxTrc::TraceWrapper_t Tracer::fxProc_{"nuv.fx", KaPaxTrc::TraceObj_t::MethodEntry, nullptr};
KaPaxTrc::TraceWrapper_t Tracer::fx_{"nuv.fx", KaPaxTrc::TraceObj_t::Ordinary, nullptr};
KaPaxTrc::TraceWrapper_t Tracer::fxClient_{"nuv.fx.client", KaPaxTrc::TraceObj_t::Ordinary, nullptr};
KaPaxTrc::TraceWrapper_t Tracer::fxServer_{"nuv.fx.server", KaPaxTrc::TraceObj_t::Ordinary, nullptr};
// RPC follows the same shape as HTTP: a MethodEntry and an Ordinary record on "nuv.rpc", then
// client and server records.
KaPaxTrc::TraceWrapper_t Tracer::rpcProc_{"nuv.rpc", KaPaxTrc::TraceObj_t::MethodEntry, nullptr};
KaPaxTrc::TraceWrapper_t Tracer::rpc_{"nuv.rpc", KaPaxTrc::TraceObj_t::Ordinary, nullptr};
KaPaxTrc::TraceWrapper_t Tracer::rpcClient_{"nuv.rpc.client", KaPaxTrc::TraceObj_t::Ordinary, nullptr};
KaPaxTrc::TraceWrapper_t Tracer::rpcServer_{"nuv.rpc.server", KaPaxTrc::TraceObj_t::Ordinary, nullptr};
KaPaxTrc::TraceWrapper_t Tracer::soapProc_{"nuv.soap", KaPaxTrc::TraceObj_t::MethodEntry, nullptr};
KaPaxTrc::TraceWrapper_t Tracer::soap_{"nuv.soap", KaPaxTrc::TraceObj_t::Ordinary, nullptr};
// The store-and-forward group adds records for its buffer and its delivery.
KaPaxTrc::TraceWrapper_t Tracer::snfProc_{"nuv.snf", KaPaxTrc::TraceObj_t::MethodEntry, nullptr};
KaPaxTrc::TraceWrapper_t Tracer::snf_{"nuv.snf", KaPaxTrc::TraceObj_t::Ordinary, nullptr};
KaPaxTrc::TraceWrapper_t Tracer::snfBuf_{"nuv.snf.buffer", KaPaxTrc::TraceObj_t::Ordinary, nullptr};
KaPaxTrc::TraceWrapper_t Tracer::snfDelMod_{"nuv.snf.delivery", KaPaxTrc::TraceObj_t::Ordinary, nullptr};
KaPaxTrc::TraceWrapper_t Tracer::msgProc_{"nuv.messenger", KaPaxTrc::TraceObj_t::MethodEntry, nullptr};
KaPaxTrc::TraceWrapper_t Tracer::msg_{"nuv.messenger", KaPaxTrc::TraceObj_t::Ordinary, nullptr};
// rcProc_ and rc_ sit under "nuv.http.rc" rather than at the top level as "nuv.rcp" does below.
KaPaxTrc::TraceWrapper_t Tracer::rcProc_{"nuv.http.rc", KaPaxTrc::TraceObj_t::MethodEntry, nullptr};
KaPaxTrc::TraceWrapper_t Tracer::rc_{"nuv.http.rc", KaPaxTrc::TraceObj_t::Ordinary, nullptr};
KaPaxTrc::TraceWrapper_t Tracer::rcpProc_{"nuv.rcp", KaPaxTrc::TraceObj_t::MethodEntry, nullptr};
KaPaxTrc::TraceWrapper_t Tracer::rcp_{"nuv.rcp", KaPaxTrc::TraceObj_t::Ordinary, nullptr};

}  // namespace KaNuvCore
