// Shorthands for handle members (inside classes derived from KaNuvCore::Object):
//
//   MimeHeaderReader::MimeHeaderReader(const InputStream_t& in) {
//       NUV_CREATE_IMPL(MimeHeaderReaderImpl, Http, "MimeHeaderReader::MimeHeaderReader", in);
//   }
//   HttpHeader MimeHeaderReader::Read() { return NUV_IMPL(MimeHeaderReaderImpl, Http,
//   "MimeHeaderReader::Read()")->Read(); }
#pragma once
#include "KaNuvCore/ExceptionTracer.h"
#include "KaNuvCore/Object.h"

#define NUV_IMPL(ImplClass, component, member) \
    CheckedImpl<ImplClass>(::KaNuvCore::ExceptionTracer::component, member, __FILE__, __LINE__)

#define NUV_CREATE_IMPL(ImplClass, component, constructor, ...)                           \
    CreateImpl<ImplClass>(::KaNuvCore::ExceptionTracer::component, constructor, __FILE__, \
                          __LINE__ __VA_OPT__(, ) __VA_ARGS__)
