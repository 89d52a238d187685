#include "KaNuvHttp/InputStreamSequencer.h"

#include "KaNuvCore/HandleSite.h"
#include "KaNuvHttp/InputStreamSequencerImpl.h"

namespace KaNuvHttp {

InputStreamSequencer::InputStreamSequencer(const KaPaxIo::InputStream_t& stream, int closeTimeout) {
    NUV_CREATE_IMPL(InputStreamSequencerImpl, Http, "InputStreamSequencer::InputStreamSequencer", stream, closeTimeout);
}

InputStreamSequencer::~InputStreamSequencer() = default;

KaPaxIo::InputStream_t InputStreamSequencer::Create() {
    return NUV_IMPL(InputStreamSequencerImpl, Http, "InputStreamSequencer::Create()")->Create();
}

void InputStreamSequencer::Close() {
    NUV_IMPL(InputStreamSequencerImpl, Http, "InputStreamSequencer::Close()")->Close();
}

InputStreamSequencerImpl* InputStreamSequencer::operator->() const {
    return static_cast<InputStreamSequencerImpl*>(impl);
}

}  // namespace KaNuvHttp
