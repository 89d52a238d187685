/*
 * Builds the SnfListAtEnd warning with `where` appended and throws it as a KaPaxMsg::Exception_t
 * traced under Snf, with the caller's file and line.
 */
#include "KaNuvSnf/CursorList.h"
#include "KaNuvCore/Messages.h"

namespace KaNuvSnf::CursorList_LNS {

void ThrowAtEnd(const char* where, const char* file, int line) {
    const KaPaxMsg::Message_t message = KaNuvCore::Messages::Warn(KaNuvCore::Messages::SnfListAtEnd) << where;
    KaNuvCore::Messages::Throw<KaPaxMsg::Exception_t>(KaNuvCore::ExceptionTracer::Snf, "KaPaxMsg::Exception_t", message,
                                                      file, line);
}

}  // namespace KaNuvSnf::CursorList_LNS
