// The arguments an RPC server binds are simple values: an argument element that refers to
// another element (SOAP encoding's href to a multiRef) or holds elements of its own (an array,
// a structure) has no text to bind, and binding it anyway would hand the method "" or 0.
#pragma once
#include "KaNuvSoap/SOAPElement.h"

namespace KaNuvRpc {

// Throws KaPaxMsg::IllegalArgumentError_t (a "Client" fault) naming the argument, its position
// (from 1) and the method when `argument` is not a simple value.
void CheckScalarArgument(const KaNuvSoap::SOAPElement& argument, int position, const KaNuvSoap::SOAPElement* method);

}  // namespace KaNuvRpc
