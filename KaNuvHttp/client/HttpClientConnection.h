// One connection of the client side; the class is public (KaNuvHttp/HttpClientConnection.h).
#pragma once
#include "KaNuvHttp/HttpClientConnection.h"
