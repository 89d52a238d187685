/*
 * Handle over OutputStreamSequencerImpl: the constructor creates the implementation with the
 * shared stream and close timeout, and Create and Close forward to it through NUV_IMPL, each
 * passing its own call-site label.
 */
#include "KaNuvHttp/OutputStreamSequencer.h"

#include "KaNuvCore/HandleSite.h"
#include "KaNuvHttp/OutputStreamSequencerImpl.h"

namespace KaNuvHttp {

OutputStreamSequencer::OutputStreamSequencer(const KaPaxIo::OutputStream_t& stream, int closeTimeout) {
    NUV_CREATE_IMPL(OutputStreamSequencerImpl, Http, "OutputStreamSequencer::OutputStreamSequencer", stream,
                    closeTimeout);
}

OutputStreamSequencer::~OutputStreamSequencer() = default;

KaPaxIo::OutputStream_t OutputStreamSequencer::Create() {
    return NUV_IMPL(OutputStreamSequencerImpl, Http, "OutputStreamSequencer::Create()")->Create();
}

void OutputStreamSequencer::Close() {
    NUV_IMPL(OutputStreamSequencerImpl, Http, "OutputStreamSequencer::Close()")->Close();
}

// Casts the stored impl pointer back to the implementation type, which holds because the
// constructor is what creates it.
OutputStreamSequencerImpl* OutputStreamSequencer::operator->() const {
    return static_cast<OutputStreamSequencerImpl*>(impl);
}

}  // namespace KaNuvHttp
